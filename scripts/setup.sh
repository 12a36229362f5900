#!/usr/bin/env bash
# Installs what building and testing need (Debian 12), then configures and
# builds one build tree. Quick when everything is already there.
#   scripts/setup.sh                      the normal tree in build/, with every test
#   scripts/setup.sh DIR [CMAKE_ARG...]   another tree
#   scripts/setup.sh --run [DIR]          only what building and running the window
#                                         needs, and only the window and the
#                                         simulated device built (scripts/run-tool.sh)
#   scripts/setup.sh --packages-only      the packages alone (--run first for the run set)
#   scripts/setup.sh --configure-only [--run] [DIR [CMAKE_ARG...]]   packages and configure, no build
#   scripts/setup.sh --list run|test      the package set, one a line
set -euo pipefail
cd "$(dirname "$0")/.."

# Every package the build and the tests use, recommendations included: the
# install below takes no recommended packages, so nothing comes by chance.
# Building and running the window: a newcomer's first call installs these
# alone.
run_packages=(
  cmake ninja-build g++ pkg-config
  # the configure step looks for GoogleTest even when no test is built
  qt6-base-dev libgtest-dev libgmock-dev libcli11-dev nlohmann-json3-dev libssl-dev
  # the window's font
  fonts-dejavu-core
  # run-tool.sh: who holds port 69 (ss), the right to bind it (getcap, setcap)
  iproute2 libcap2-bin
  # brought by the above all the same (g++, libgtest-dev, cmake); named here
  # so that the test set holds nothing a run set-up installs
  binutils googletest procps
)
# Testing, benchmarking and packaging: the rest.
test_packages=(
  libbenchmark-dev
  # the stand-ins' fonts
  fonts-urw-base35
  # programs under a real X server
  xvfb xauth xdotool xclip x11-apps x11-utils imagemagick openbox
  # TFTP peers; a terminal for the command-line tool's screen
  tftp-hpa atftp busybox curl tmux
  # reading the command-line tool's JSON report
  jq
  # namespaces, mounts, the loss rig
  util-linux mount nftables
  # libFuzzer
  clang libclang-rt-14-dev
  # the virtual machine rig, and U-Boot as a TFTP client (its ROM is
  # downloaded by the test, not installed)
  qemu-system-x86 socat cpio
  # the Debian package: manuals, icon, dependencies, checks, a clean root
  help2man librsvg2-bin dpkg-dev file lintian desktop-file-utils debootstrap
  # the Windows tree: cross compiler, wine, the zip (GoogleTest's sources
  # are in the run set)
  g++-mingw-w64-x86-64-posix wine wine64 zip
  # the Windows window: its installer, wine's own fonts and a metric twin of
  # Times New Roman (the shortcut's texts are read with binutils' strings)
  nsis fonts-wine fonts-liberation
)

mode=test
configure_only=0
packages_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --run) mode=run ;;
    --configure-only) configure_only=1 ;;
    --packages-only) packages_only=1 ;;
    --list)
      case "${2:-}" in
        run) printf '%s\n' "${run_packages[@]}" ;;
        test) printf '%s\n' "${test_packages[@]}" ;;
        *) echo "setup.sh: --list takes run or test" >&2; exit 2 ;;
      esac
      exit 0
      ;;
    *) break ;;
  esac
  shift
done

packages=("${run_packages[@]}")
[ "$mode" = run ] || packages+=("${test_packages[@]}")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  as_root="apt-get update && apt-get install --no-install-recommends ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || {
      echo "setup.sh: packages are missing and there is no sudo. As root, run: $as_root" >&2
      exit 1
    }
    sudo="sudo"
  fi
  echo "Installing: ${missing[*]}"
  # Through env: sudo drops the caller's environment.
  if ! { $sudo apt-get update -qq &&
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null; }; then
    echo "setup.sh: the packages could not be installed. As root, run: $as_root" >&2
    exit 1
  fi
fi

[ "$packages_only" = 0 ] || exit 0

dir="${1:-build}"
shift || true
# A tree configured in another folder (a clone copied or moved elsewhere)
# points CMake at that folder's sources and would build them, or fail on
# every call: its cache goes, the objects stay for the build to reuse.
cache="$dir/CMakeCache.txt"
if [ -f "$cache" ]; then
  was=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$cache")
  was_tree=$(sed -n 's/^CMAKE_CACHEFILE_DIR:INTERNAL=//p' "$cache")
  # -ef: the same folder also through a symbolic link
  if ! [ "$was" -ef . ] || ! [ "$was_tree" -ef "$dir" ]; then
    echo "setup.sh: $dir was configured for the sources in ${was:-an unknown folder}, not $(pwd): configuring it afresh"
    rm -rf "$cache" "$dir/CMakeFiles" "$dir/build.ninja"
  fi
fi
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
elif [ $# -gt 0 ]; then
  # The tree's own settings win over what an earlier configure left.
  cmake -S . -B "$dir" "$@" >/dev/null
fi
[ "$configure_only" = 0 ] || exit 0
if [ "$mode" = run ]; then
  cmake --build "$dir" --target orbeline-update orbeline-devsim
else
  cmake --build "$dir"
fi
