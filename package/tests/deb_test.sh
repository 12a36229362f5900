#!/usr/bin/env bash
# The Debian package as a technician gets it. Makes the package from the
# build tree (CPack), holds lintian to no error and no warning, then installs
# it with apt into a clean Debian 12 root (debootstrap --variant=minbase) and
# checks there what a user meets: the dependencies resolved, the programs
# binding port 69 as a normal user (root_checks.sh), the manuals, the menu
# entry, and a removal that leaves nothing behind in /usr/bin. In the same
# root, setting up to run the tool from a clone (scripts/setup.sh --run)
# would install no package of the test set.
#
#   deb_test.sh BUILD_DIR
#
# The root is made once and kept in BUILD_DIR/deb/cache; each run works on
# an overlay over it, and the packages apt fetches are kept beside it, so a
# second run downloads nothing. Everything runs in a mount namespace of its
# own (the mounts end with the script) and the programs in a network
# namespace with only loopback. ORB_DEB_MIRROR names a Debian mirror (default:
# the first one this machine's apt uses). Exits 77 when not root, or when no
# root is cached and the mirror cannot be reached.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: deb_test.sh BUILD_DIR}" && pwd)
cache=$build/deb/cache
work=$build/deb/test
base=$cache/bookworm-minbase

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap, chroot, mounts, network namespaces)"
for tool in cpack dpkg-deb lintian debootstrap desktop-file-validate unshare ip file; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup.sh installs it)"
done

# Mounts made below vanish with this namespace, whatever ends the script.
if [ -z "${ORB_DEB_TEST_NAMESPACE:-}" ]; then
    ORB_DEB_TEST_NAMESPACE=1 exec unshare --mount --propagation private "$0" "$@"
fi
started=$SECONDS
mkdir -p "$cache"

# --- the package ----------------------------------------------------------
rm -f "$build"/deb/orbeline-update_*.deb
cpack --config "$build/CPackConfig.cmake" >"$build/deb/cpack.log" 2>&1 ||
    { cat "$build/deb/cpack.log"; fail "cpack could not make the package"; }
deb=$(ls "$build"/deb/orbeline-update_*.deb 2>/dev/null)
[ -f "$deb" ] || fail "cpack made no orbeline-update_*.deb in $build/deb"
version=$(dpkg-deb -f "$deb" Version)
echo "== package: $deb"
dpkg-deb -f "$deb" Depends

# What is in it: the three programs and no test tool.
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/bin/orbeline-update ./usr/bin/orbeline-flash ./usr/bin/orbeline-tftpd \
    ./usr/share/man/man1/orbeline-update.1.gz ./usr/share/man/man1/orbeline-flash.1.gz \
    ./usr/share/man/man1/orbeline-tftpd.1.gz ./usr/share/applications/orbeline-update.desktop \
    ./usr/share/icons/hicolor/scalable/apps/orbeline-update.svg \
    ./usr/share/icons/hicolor/48x48/apps/orbeline-update.png \
    ./usr/share/doc/orbeline-update/copyright ./usr/share/doc/orbeline-update/README.md; do
    grep -qxF "$path" <<<"$contents" || fail "the package lacks $path"
done
! grep -q devsim <<<"$contents" || fail "the package holds the simulated device"
# Read from the binaries: the C library, Qt and libcrypto (the images' SHA-256)
# are there without a hand list.
depends=$(dpkg-deb -f "$deb" Depends)
names=$(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends")
for name in libc6 libqt6widgets6 libstdc++6 libssl3 libcap2-bin; do
    grep -qxF "$name" <<<"$names" || fail "Depends lacks $name: $depends"
done

# --- lintian ----------------------------------------------------------------
echo "== lintian"
lintian --fail-on error,warning --display-info "$deb" || fail "lintian found errors or warnings (above)"

# --- a clean Debian 12 root, made once ------------------------------------
mirror=${ORB_DEB_MIRROR:-$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
    grep -v '^[[:space:]]*#' | grep -oE 'https?://[^ ]*/debian/?( |$)' | grep -v security | head -1)}
mirror=${mirror:-http://deb.debian.org/debian}
mirror=${mirror% }
if [ ! -f "$base/.complete" ]; then
    echo "== making the clean root from $mirror (once; kept in $base)"
    rm -rf "$base" "$base.new"
    # man-db and busybox (its TFTP client) are the test's, not the package's.
    if ! debootstrap --variant=minbase --include=man-db,busybox bookworm "$base.new" "$mirror" \
        >"$cache/debootstrap.log" 2>&1; then
        tail -20 "$cache/debootstrap.log"
        rm -rf "$base.new"
        skip "debootstrap could not make a Debian 12 root from $mirror (log above)"
    fi
    chroot "$base.new" useradd --create-home --shell /bin/bash technician || fail "useradd failed"
    chroot "$base.new" apt-get update -qq || fail "apt-get update in the new root failed"
    touch "$base.new/.complete"
    mv "$base.new" "$base"
fi
echo "== the root is ready after $((SECONDS - started)) s"

# --- this run's root: an overlay, so the cached one stays clean ------------
rm -rf "$work"
mkdir -p "$work"/{upper,scratch,root} "$cache/archives/partial"
root=$work/root
mount -t overlay overlay -o "lowerdir=$base,upperdir=$work/upper,workdir=$work/scratch" "$root" ||
    fail "cannot mount an overlay on $root"
mount -t proc proc "$root/proc" || fail "cannot mount /proc in the root"
mount --bind "$cache/archives" "$root/var/cache/apt/archives" || fail "cannot mount the package cache"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/"
cp "$here/root_checks.sh" "$root/tmp/"

in_root() {
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "$@"
}

# What scripts/run-tool.sh has installed on a fresh machine: its set-up's
# run set with every dependency, and not one package of the test set.
echo "== the packages scripts/setup.sh --run installs"
setup=$here/../../scripts/setup.sh
in_root apt-get install -s -q --no-install-recommends $("$setup" --list run) >"$work/run-set.log" 2>&1 ||
    { cat "$work/run-set.log"; fail "apt-get cannot install the run set in a clean root"; }
sed -n 's/^Inst \([^ ]*\) .*/\1/p' "$work/run-set.log" >"$work/run-set"
grep -qx qt6-base-dev "$work/run-set" || fail "the run set would not install qt6-base-dev: $(cat "$work/run-set.log")"
test_tools=$("$setup" --list test | grep -xFf - "$work/run-set" | tr '\n' ' ')
[ -z "$test_tools" ] || fail "setting up for a run would install test packages: $test_tools"
echo "$(wc -l <"$work/run-set") packages, none of the test set"

# Without these the install below would not show apt resolving anything.
for name in libcap2-bin libqt6widgets6; do
    ! in_root dpkg -s "$name" >/dev/null 2>&1 || fail "the clean root already holds $name"
done
in_root ls /usr/bin >"$work/bin-before"

# Recommends left out: the Depends alone must be enough.
echo "== apt-get install ./${deb##*/}"
install() { in_root apt-get install -y -q --no-install-recommends "/tmp/${deb##*/}" >"$work/install.log" 2>&1; }
if ! install; then
    # The cached package lists may have gone stale on the mirror.
    if ! in_root apt-get update -qq || ! install; then
        cat "$work/install.log"
        fail "apt-get could not install the package"
    fi
fi
grep -E '^(Setting up orbeline|[0-9]+ upgraded)|could not give' "$work/install.log"
for name in libcap2-bin libqt6widgets6; do
    in_root dpkg -s "$name" >/dev/null 2>&1 || fail "apt did not install the dependency $name"
done
in_root ls /usr/bin >"$work/bin-installed"
[ "$(grep -cxE 'orbeline-(update|flash|tftpd)' "$work/bin-installed")" = 3 ] ||
    fail "the three programs are not all in /usr/bin"

echo "== desktop entry and icons"
desktop-file-validate "$root/usr/share/applications/orbeline-update.desktop" || fail "the desktop entry is not valid"
file "$root/usr/share/icons/hicolor/48x48/apps/orbeline-update.png" | grep -q 'PNG image data, 48 x 48' ||
    fail "the 48 px icon is not a 48 by 48 PNG"

echo "== as a normal user, on loopback in a network namespace"
# A PID namespace too: whatever the checks leave running ends with them.
# shellcheck disable=SC2016  # expanded by the inner shell
unshare --net --pid --fork --mount -- \
    sh -c 'ip link set lo up && mount -t proc proc "$0/proc" && exec "$@"' "$root" \
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
    sh /tmp/root_checks.sh technician "$version" || fail "the checks in the root failed (above)"

echo "== apt-get remove"
in_root apt-get remove -y -q orbeline-update >"$work/remove.log" 2>&1 ||
    { cat "$work/remove.log"; fail "apt-get remove failed"; }
in_root ls /usr/bin >"$work/bin-after"
# Exactly the three programs gone; what the dependencies brought stays.
grep -vxE 'orbeline-(update|flash|tftpd)' "$work/bin-installed" | diff -u - "$work/bin-after" ||
    fail "apt-get remove left /usr/bin other than before it (diff above)"
[ ! -e "$root/usr/share/applications/orbeline-update.desktop" ] || fail "the menu entry outlived the package"

echo "PASSED in $((SECONDS - started)) s"
