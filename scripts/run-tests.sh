#!/usr/bin/env bash
# Builds everything and runs every test: a normal build (all tests, the slow
# end-to-end runs included), a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, and one with ThreadSanitizer for the threaded
# components. Set ORB_SKIP_SLOW=1 to leave out the tests labelled "slow".
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
slow=()
[ "${ORB_SKIP_SLOW:-0}" = 1 ] && slow=(-LE slow)
status=0
run() {
  local dir=$1; shift
  echo "== tests in $dir"
  (cd "$dir" && ctest -j"$jobs" --output-on-failure "$@") || status=1
}

scripts/setup.sh build || exit 1
run build "${slow[@]}"

scripts/setup.sh build-asan -DORB_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug || exit 1
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run build-asan -LE slow

scripts/setup.sh build-tsan -DORB_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -DORB_WITH_APP=OFF || exit 1
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run build-tsan -LE slow

if [ $status -eq 0 ]; then
  echo "All test runs passed (normal, address+undefined, thread)."
else
  echo "Some tests FAILED; see the output above."
fi
exit $status
