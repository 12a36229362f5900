#!/usr/bin/env bash
# Installs what building and testing need (Debian 12), then configures and
# builds one build tree. Quick when everything is already there.
#   scripts/setup.sh                 the normal tree in build/
#   scripts/setup.sh DIR [CMAKE_ARG...]   another tree
#   scripts/setup.sh --packages-only      the packages alone
set -euo pipefail
cd "$(dirname "$0")/.."

# Every package the build and the tests use, recommendations included: the
# install below takes no recommended packages, so nothing comes by chance.
packages=(
  # build
  cmake ninja-build g++ pkg-config
  qt6-base-dev libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev
  # fonts of the window and its stand-ins
  fonts-dejavu-core fonts-urw-base35
  # programs under a real X server
  xvfb xauth xdotool xclip x11-apps x11-utils imagemagick openbox
  # TFTP peers; a terminal for the command-line tool's screen
  tftp-hpa atftp busybox curl tmux
  # reading the command-line tool's JSON report
  jq
  # namespaces, addresses, capabilities, processes, mounts, the loss rig
  iproute2 util-linux mount procps libcap2-bin nftables
  # libFuzzer
  clang libclang-rt-14-dev
  # the virtual machine rig, and U-Boot as a TFTP client (its ROM is
  # downloaded by the test, not installed)
  qemu-system-x86 socat cpio
  # the Debian package: manuals, icon, dependencies, checks, a clean root
  help2man librsvg2-bin dpkg-dev file lintian desktop-file-utils debootstrap
  # the Windows tree: cross compiler, GoogleTest's sources, wine, the zip
  g++-mingw-w64-x86-64-posix googletest wine wine64 zip
  # the Windows window: its installer, wine's own fonts and a metric twin of
  # Times New Roman, the shortcut's texts (strings)
  nsis fonts-wine fonts-liberation binutils
)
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

[ "${1:-}" != --packages-only ] || exit 0

dir="${1:-build}"
shift || true
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
elif [ $# -gt 0 ]; then
  # The tree's own settings win over what an earlier configure left.
  cmake -S . -B "$dir" "$@" >/dev/null
fi
cmake --build "$dir"
