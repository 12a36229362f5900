#!/usr/bin/env bash
# Builds the fuzz targets with clang in BUILD_DIR and runs one of them for a
# bounded time on a copy of its seed corpus. Exit 77 (skipped) without
# clang's libFuzzer runtime.
# Usage: run.sh request|datagram BUILD_DIR [SECONDS]
set -euo pipefail
target=$1
build=$2
seconds=${3:-60}
here=$(cd "$(dirname "$0")" && pwd)

cxx=$(command -v clang++ || command -v clang++-14 || true)
if [ -z "$cxx" ]; then
  echo "SKIPPED: clang++ is not installed (Debian package clang)"
  exit 77
fi
mkdir -p "$build"
probe="$build/probe"
if ! echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
    "$cxx" -x c++ -fsanitize=fuzzer - -o "$probe" 2> "$build/probe.log"; then
  cat "$build/probe.log"
  echo "SKIPPED: clang's libFuzzer runtime is missing (Debian package libclang-rt-14-dev)"
  exit 77
fi

# Both targets share the tree: one builds at a time.
(
  flock 9
  [ -f "$build/build.ninja" ] ||
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Debug > /dev/null
  cmake --build "$build" --target "fuzz_$target"
) 9> "$build/.lock"

# The corpus grows in a scratch copy; the datagram target serves files
# from the scratch folder it starts in.
work=$(mktemp -d /tmp/tftp-fuzz-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus" "$work/served"
cp "$here/corpus/$target"/* "$work/corpus"/
cd "$work/served"
# A finding fails the test: libFuzzer's own error status, 77, would read as
# "skipped".
"$build/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -error_exitcode=1 \
  -print_final_stats=1 -artifact_prefix="$build/crash-$target-" "$work/corpus"
