#!/usr/bin/env bash
# Runs the serial tests on real kernel drivers: a QEMU guest with Debian's
# kernel, a 16550 UART as ttyS1 (8250 driver) and an emulated FTDI adapter as
# ttyUSB0 (ftdi_sio), the two joined back to back on this host. The guest's
# /init runs the test list (guest-tests.sh) and reports on its console, which
# this script shows and reads; the guest may ask for the adapter to be
# unplugged and plugged again, which this script does through the QEMU
# monitor.
#
#   vm_test.sh BIN_DIR [WORK_DIR]
#
# BIN_DIR holds the test programs (build/bin). The kernel and busybox come
# from Debian's packages, fetched once with apt-get download into
# $ORB_VM_CACHE (default WORK_DIR/cache). Exits 77 when QEMU cannot run here.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:?usage: vm_test.sh BIN_DIR [WORK_DIR]}" && pwd)
work=${2:-$bin/../vm}
mkdir -p "$work"
work=$(cd "$work" && pwd)
cache=${ORB_VM_CACHE:-$work/cache}
started=$(date +%s)

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }

for tool in qemu-system-x86_64 socat cpio; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup.sh installs it)"
done

# --- kernel, modules and busybox from Debian's packages ------------------
modules=(usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio)
fetch_guest_parts() {
    local kpkg
    kpkg=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/.*Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -1)
    [ -n "$kpkg" ] || return 1
    local release=${kpkg#linux-image-}
    [ -f "$cache/$release/vmlinuz" ] && [ -x "$cache/busybox" ] && { echo "$release"; return 0; }
    local tmp
    tmp=$(mktemp -d "$cache/fetch.XXXXXX") || return 1
    (cd "$tmp" && apt-get download "$kpkg" busybox-static >/dev/null 2>&1) || { rm -rf "$tmp"; return 1; }
    mkdir -p "$tmp/k" "$tmp/bb" "$cache/$release"
    dpkg-deb -x "$tmp"/busybox-static_*.deb "$tmp/bb" || { rm -rf "$tmp"; return 1; }
    dpkg-deb --fsys-tarfile "$tmp/$kpkg"_*.deb | tar -x -C "$tmp/k" ./boot ./lib/modules/"$release"/kernel/drivers/usb \
        || { rm -rf "$tmp"; return 1; }
    for m in "${modules[@]}"; do
        find "$tmp/k/lib/modules" -name "$m.ko" -exec cp {} "$cache/$release/" \;
    done
    cp "$tmp/bb/bin/busybox" "$cache/busybox"
    cp "$tmp/k/boot/vmlinuz-$release" "$cache/$release/vmlinuz"
    rm -rf "$tmp"
    echo "$release"
}
mkdir -p "$cache"
release=$(fetch_guest_parts) || {
    # No package index or no network: use what an earlier run left, if any.
    release=$(cd "$cache" && ls -d */ 2>/dev/null | tr -d / | sort -V | tail -1)
    [ -n "$release" ] && [ -f "$cache/$release/vmlinuz" ] && [ -x "$cache/busybox" ] \
        || skip "cannot get Debian's kernel and busybox-static packages (apt-get download failed)"
}

# --- the initramfs: busybox, modules, the test programs with their libraries
root=$work/root
rm -rf "$root"
mkdir -p "$root"/{bin,modules,tests,proc,sys,dev,tmp,etc}
cp "$cache/busybox" "$root/bin/busybox"
for m in "${modules[@]}"; do cp "$cache/$release/$m.ko" "$root/modules/"; done
cp "$here/guest-init.sh" "$root/init"
cp "$here/guest-tests.sh" "$root/tests/run.sh"
chmod +x "$root/init"

add_libraries() {  # FILE: copies what ldd names, each to the same path
    local lib
    for lib in $(ldd "$1" 2>/dev/null | grep -o '/[^ ]*'); do
        [ -e "$root$lib" ] && continue
        mkdir -p "$root${lib%/*}"
        cp -L "$lib" "$root$lib"
    done
}
[ -x "$bin/vm_cable" ] || fail "$bin/vm_cable is not built"
for p in serial_tests sysinfo_tests update_tests; do
    [ -x "$bin/$p" ] || fail "$bin/$p is not built"
    strip --strip-debug -o "$root/tests/$p" "$bin/$p" || cp "$bin/$p" "$root/tests/$p"
    add_libraries "$bin/$p"
done
# Qt's offscreen platform for the window tests, with what it loads itself.
qtplugin=$(find /usr/lib -path '*qt6/plugins/platforms/libqoffscreen.so' 2>/dev/null | head -1)
if [ -n "$qtplugin" ]; then
    mkdir -p "$root${qtplugin%/*}"
    cp "$qtplugin" "$root$qtplugin"
    add_libraries "$qtplugin"
fi
(cd "$root" && find . | cpio -o -H newc --quiet) > "$work/initramfs.cpio" || fail "cpio"

# --- boot: ttyS0 the console, ttyS1 and the adapter joined on the host --------
rm -f "$work"/*.sock "$work/status"
usb="usb-serial,id=ftdi,chardev=ftdi,bus=xhci.0"
qemu_args=(
    -accel tcg -m 1024 -smp 1 -nodefaults -no-user-config -display none -no-reboot
    -kernel "$cache/$release/vmlinuz" -initrd "$work/initramfs.cpio"
    -append "console=ttyS0 quiet loglevel=1 panic=-1"
    -chardev stdio,id=con,signal=off -serial chardev:con
    -chardev "socket,id=uart,path=$work/uart.sock,server=on,wait=off,telnet=on" -serial chardev:uart
    -device qemu-xhci,id=xhci
    -chardev "socket,id=ftdi,path=$work/ftdi.sock,server=on,wait=off,telnet=on" -device "$usb"
    -monitor "unix:$work/monitor.sock,server=on,wait=off"
)
monitor() { printf '%s\n' "$1" | socat -t 2 - "UNIX-CONNECT:$work/monitor.sock" >/dev/null; }

cleanup() {
    [ -n "${joiner:-}" ] && kill "$joiner" 2>/dev/null
    [ -n "${qemu_pid:-}" ] && kill "$qemu_pid" 2>/dev/null
    wait 2>/dev/null
}
trap cleanup EXIT

exec 3< <(timeout -k 5 "${ORB_VM_TIMEOUT:-600}" qemu-system-x86_64 "${qemu_args[@]}" </dev/null 2>"$work/qemu.err"
          echo "ORB-VM: qemu ended $?")
qemu_pid=$!
for _ in $(seq 100); do
    [ -S "$work/uart.sock" ] && [ -S "$work/ftdi.sock" ] && [ -S "$work/monitor.sock" ] && break
    sleep 0.1
done
[ -S "$work/ftdi.sock" ] || { cat "$work/qemu.err"; skip "QEMU did not start here"; }
# The cable: whatever one port sends, the other receives, and a break when
# the guest asks for one (the back ends are in telnet mode, where QEMU turns
# a telnet break into a break of the port). It never keeps QEMU's FTDI
# adapter waiting, whose blocking writes would freeze the whole machine
# while the UART's side takes nothing (see cable.cpp).
"$bin/vm_cable" "$work/uart.sock" "$work/ftdi.sock" 2>"$work/cable.err" &
joiner=$!

status=""
ready=""
while IFS= read -r line <&3; do
    line=${line%$'\r'}
    printf '%s\n' "$line"
    case "$line" in
    "ORB-VM: ready"*) ready=1 ;;
    "ORB-VM: unplug"*) monitor "device_del ftdi" ;;
    "ORB-VM: plug"*) monitor "device_add $usb" ;;
    "ORB-VM: break /dev/ttyS1"*) kill -USR1 "$joiner" ;;
    "ORB-VM: break /dev/ttyUSB0"*) kill -USR2 "$joiner" ;;
    "ORB-VM: exit "*) status=${line#ORB-VM: exit } ;;
    "ORB-VM: qemu ended"*) break ;;
    esac
done
took=$(( $(date +%s) - started ))
if [ -z "$ready" ]; then
    cat "$work/qemu.err"
    grep -q 'Could not access KVM\|failed to initialize' "$work/qemu.err" && skip "QEMU cannot run here"
    fail "the guest never came up (${took} s)"
fi
[ -n "$status" ] || fail "the guest ended without a result (${took} s)"
echo "VM test run took ${took} s (guest result $status)"
[ "$status" = 0 ] || exit 1
exit 0
