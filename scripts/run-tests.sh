#!/usr/bin/env bash
# Builds everything and runs every test, in four trees:
#   build        normal build: every test but fuzzing, the slow end-to-end runs included
#   build-asan   AddressSanitizer and UndefinedBehaviorSanitizer; fuzz targets run here
#   build-tsan   ThreadSanitizer, the window's headless tests included
#   build-win    the Windows programs (mingw-w64) and their tests under wine,
#                in a fresh wine prefix; leaves build-win/orbeline-windows-x64.zip
# Set ORB_SKIP_SLOW=1 to leave out the tests labelled "slow".
#
# Runs as root (as CI does) or as a normal user, who needs sudo only if
# packages are missing. Tests that need root or a missing facility skip
# themselves (exit 77); the closing lines list every skipped test per tree.
set -uo pipefail
cd "$(dirname "$0")/.." || exit

# What each tree leaves out, by ctest label. A tree does not even build a test
# program all of whose labels it leaves out (ORB_SKIP_LABELS). A new label
# that belongs to one tree only goes into the other trees' lists here.
#   slow     long end-to-end runs                  normal tree only
#   x11      programs under a real X server (Xvfb) not under ThreadSanitizer
#   vm       the QEMU rig                           normal tree only
#   netloss  the nftables loss rig                  normal tree only
#   uboot    U-Boot in QEMU as a TFTP client        normal tree only
#   fuzz     libFuzzer targets                      address tree only
#   deb      the Debian package in a clean root     normal tree only
#   win      Windows programs under wine            Windows tree only (all of it)
#   bench    a benchmark's short smoke run          normal tree only (ORB_WITH_BENCH)
# ORB_TREES="build-tsan" runs one tree (or several) alone.
read -ra trees <<<"${ORB_TREES:-build build-asan build-tsan build-win}"
declare -A skip=(
  [build]="fuzz;win"
  [build-asan]="slow;vm;netloss;uboot;deb;win;bench"
  [build-tsan]="slow;x11;vm;netloss;uboot;fuzz;deb;win;bench"
  [build-win]="bench"
)
declare -A settings=(
  [build]=""
  [build-asan]="-DORB_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug -DORB_WITH_BENCH=OFF"
  [build-tsan]="-DORB_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -DORB_WITH_BENCH=OFF"
  [build-win]="-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DORB_WITH_BENCH=OFF"
)
# Wine now and then keeps a program that has finished its tests from
# exiting (its output complete, its status never given): such a case runs
# once more there.
declare -A repeat=(
  [build]=""
  [build-asan]=""
  [build-tsan]=""
  [build-win]="--repeat until-pass:2"
)
declare -A environment=(
  [build]=""
  [build-asan]="UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
  # Qt's libraries are not instrumented, and their locks (futexes) are
  # invisible to ThreadSanitizer: what the sanitizer's interceptors see them
  # do inside themselves (their thread pool's allocations and copies) is not
  # checked. Our own accesses to memory Qt hands over still are.
  [build-tsan]="TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1"
  [build-win]=""
)
if [ "${ORB_SKIP_SLOW:-0}" = 1 ]; then
  skip[build]="${skip[build]};slow"
fi

# Why test $2 of tree $1 skipped itself, from ctest's log of every test's
# output: the message of a skipped Google Test case, else the first line
# that speaks of skipping, else the last line.
skip_reason() {
  awk -v name="$2" '
    /^[0-9]+\/[0-9]+ Test: / {
      header = $0
      sub(/^[0-9]+\/[0-9]+ Test: /, "", header)
      inside = header == name
      next
    }
    !inside { next }
    /^<end of output>$/ { exit }
    next_is_reason { gtest = $0; next_is_reason = 0 }
    /: Skipped$/ && gtest == "" { next_is_reason = 1; next }
    /^SKIP: |^\[  SKIPPED \] |[Ss]kip/ && !/^Note: |^\[ RUN / && other == "" { other = $0 }
    NF { last = $0 }
    END {
      reason = gtest != "" ? gtest : other != "" ? other : last
      sub(/^(SKIP: |\[  SKIPPED \] )/, "", reason)
      print reason == "" ? "(no reason given)" : reason
    }' "$1/Testing/Temporary/LastTest.log" 2>/dev/null || echo "(no log of its output)"
}

jobs=$(nproc)
status=0
summary=()
skipped_count=0
started=$SECONDS
for tree in "${trees[@]}"; do
  excluded=${skip[$tree]}
  built=$SECONDS
  if [ "$tree" = build-win ]; then
    # setup.sh installs the cross compiler and wine; where apt cannot, the
    # tree is skipped with the reason rather than failed.
    scripts/setup.sh --packages-only >/dev/null 2>&1 || true
    missing=""
    command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=" g++-mingw-w64-x86-64-posix"
    command -v wine >/dev/null || missing+=" wine"
    [ -f /usr/src/googletest/CMakeLists.txt ] || missing+=" googletest"
    if [ -n "$missing" ]; then
      echo "== $tree: skipped: could not install$missing"
      summary+=("$tree: skipped: could not install$missing")
      continue
    fi
    # A fresh wine prefix per run, made before the tests start.
    wineprefix=$(mktemp -d /tmp/orb-wineprefix.XXXXXX)
    environment[$tree]="WINEPREFIX=$wineprefix"
    WINEPREFIX=$wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1
  fi
  # shellcheck disable=SC2086  # the settings are words on purpose
  if ! scripts/setup.sh "$tree" ${settings[$tree]} "-DORB_SKIP_LABELS=$excluded"; then
    echo "== $tree: the build failed"
    status=1
    summary+=("$tree: build FAILED")
    continue
  fi
  tested=$SECONDS
  echo "== tests in $tree (leaving out: ${excluded//;/, })"
  log="$tree/Testing/run-tests.log"
  mkdir -p "$tree/Testing"
  # shellcheck disable=SC2086
  (cd "$tree" && env ${environment[$tree]} \
    ctest -j"$jobs" --output-on-failure ${repeat[$tree]} -LE "^(${excluded//;/|})\$") 2>&1 | tee "$log"
  result=${PIPESTATUS[0]}
  if [ "$tree" = build-win ]; then
    WINEPREFIX=$wineprefix wineserver -k 2>/dev/null || true
    rm -rf "$wineprefix"
  fi
  [ "$result" -eq 0 ] || status=1
  mapfile -t skipped < <(sed -nE 's/^[[:space:]]*[0-9]+ - (.*) \(Skipped\)$/\1/p' "$log")
  line="$tree: $([ "$result" -eq 0 ] && echo passed || echo FAILED)"
  line+=", build $((tested - built)) s, tests $((SECONDS - tested)) s"
  [ ${#skipped[@]} -eq 0 ] || line+=", ${#skipped[@]} skipped:"
  summary+=("$line")
  for name in "${skipped[@]}"; do
    summary+=("  $name: $(skip_reason "$tree" "$name")")
  done
  skipped_count=$((skipped_count + ${#skipped[@]}))
done

echo
echo "== Summary ($((SECONDS - started)) s in all)"
printf '%s\n' "${summary[@]}"
if [ $status -eq 0 ]; then
  echo -n "All test runs passed (${trees[*]})"
else
  echo -n "Some tests FAILED; see the output above"
fi
if [ $skipped_count -gt 0 ]; then
  echo "; $skipped_count skipped tests did not run (root or a missing facility: the reasons above)."
else
  echo "."
fi
exit $status
