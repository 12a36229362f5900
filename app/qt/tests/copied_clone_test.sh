#!/usr/bin/env bash
# A clone copied to another folder with its build tree: the set-up that
# scripts/run-tool.sh runs finds the tree configured for the first folder's
# sources, says so, and configures it afresh for its own, instead of
# printing CMake's cache error and going on.
#   copied_clone_test.sh SOURCE_DIR
set -euo pipefail

source_dir=$(readlink -f "$1")
work=$(mktemp -d /tmp/orb-copied-clone.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAILED: $*"
  exit 1
}

mkdir "$work/first"
tar -C "$source_dir" --exclude='./build*' --exclude=./.git --exclude=./demo --exclude=./logs -cf - . |
  tar -C "$work/first" -xf -
"$work/first/scripts/setup.sh" --configure-only --run >"$work/first.log" 2>&1 ||
  fail "the first set-up failed: $(cat "$work/first.log")"
cp -a "$work/first" "$work/copy"

status=0
"$work/copy/scripts/setup.sh" --configure-only --run >"$work/copy.log" 2>&1 || status=$?
[ "$status" = 0 ] || fail "the set-up in the copy ended with $status: $(cat "$work/copy.log")"
grep -qF "build was configured for the sources in $work/first, not $work/copy: configuring it afresh" "$work/copy.log" ||
  fail "no word about the stale tree: $(cat "$work/copy.log")"
! grep -q "CMake Error" "$work/copy.log" || fail "CMake's error came all the same: $(cat "$work/copy.log")"
grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$work/copy" "$work/copy/build/CMakeCache.txt" ||
  fail "the copy's tree still names other sources: $(grep CMAKE_HOME_DIRECTORY "$work/copy/build/CMakeCache.txt")"
grep -q "$work/first" "$work/copy/build/build.ninja" && fail "the copy's build file still builds the first folder's sources"

# Set up again in the copy: nothing stale now, nothing said.
"$work/copy/scripts/setup.sh" --configure-only --run >"$work/again.log" 2>&1 || fail "the second set-up failed"
grep -q "configuring it afresh" "$work/again.log" && fail "a fresh tree was taken for a stale one: $(cat "$work/again.log")"
echo "a copied clone's stale tree is named and configured afresh; a fresh one is left alone"
