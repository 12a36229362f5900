#!/usr/bin/env bash
# A real boot loader as the client: U-Boot (Debian's u-boot-qemu, the
# qemu-x86 ROM) in QEMU fetches 1 MiB from orbeline-tftpd and checks it
# with its own crc32 against the file's:
#   described  the described policy: U-Boot's blksize comes after its
#              timeout option, so 512-byte blocks
#   full       the full policy: 1468-byte blocks
#   window8    the full policy with tftpwindowsize 8
#   window16   the same with 16
#   loss1      the full policy through the loss rig's 1% loss
#   loss1w8    the same with tftpwindowsize 8
# One boot serves every case; the server is started again when the policy
# changes. QEMU's user network (e1000) carries U-Boot's packets to
# 192.0.2.1, an address on the loopback of a network namespace of the
# script's own, where the server listens on port 69; nftables counts the
# DATA packets the server sends (and drops packets in the loss cases), so
# the block size in use shows in the count. Console through QEMU's serial
# on a pipe; every wait is bounded.
# The ROM comes from `apt-get download u-boot-qemu`, unpacked (not
# installed) into CACHE_DIR once (uboot_console.sh).
# Usage: uboot_test.sh PATH-TO-orbeline-tftpd CACHE_DIR [CASE...]
set -uo pipefail
tftpd=$(readlink -f "$1")
cache=$2
shift 2
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(described full window8 window16 loss1 loss1w8)

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=uboot_console.sh
. "$here/uboot_console.sh"

if [ "${ORB_IN_NAMESPACE:-}" != 1 ]; then
  command -v qemu-system-i386 > /dev/null || skip "qemu-system-i386 is not installed (scripts/setup.sh installs qemu-system-x86)"
  if [ "$(id -u)" != 0 ] || ! unshare -n true 2> /dev/null; then
    skip "needs root (a network namespace and nftables rules)"
  fi
  command -v nft > /dev/null || skip "needs nft (Debian package nftables)"
  rom=$(uboot_rom "$cache") || fail "cannot get Debian's u-boot-qemu package (apt-get download failed)"
  ORB_IN_NAMESPACE=1 ORB_UBOOT_ROM=$rom exec unshare -n "$0" "$tftpd" "$cache" "${cases[@]}"
fi

ip link set lo up
ip addr add 192.0.2.1/32 dev lo
work=$(mktemp -d /tmp/uboot-test-XXXXXX)
server=""
cleanup() {
  [ -z "$server" ] || kill "$server" 2> /dev/null
  [ -z "${QEMU_PID:-}" ] || kill "$QEMU_PID" 2> /dev/null
  wait 2> /dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/served"
size=$((1 << 20))
head -c "$size" /dev/urandom > "$work/served/u-boot.dat"
crc=$(uboot_file_crc "$work/served/u-boot.dat")

policy_now=""
start_server() {  # POLICY
  [ "$policy_now" = "$1" ] && return 0
  if [ -n "$server" ]; then
    kill "$server"
    wait "$server" 2> /dev/null
  fi
  "$tftpd" --options "$1" "$work/served" > "$work/server.log" 2>&1 &
  server=$!
  for _ in $(seq 100); do
    grep -q "Listening on UDP port 69" "$work/server.log" && { policy_now=$1; return 0; }
    sleep 0.05
  done
  fail "server did not start: $(cat "$work/server.log")"
}

# The loss rig's pattern of 1.2%: every 100th packet of a kind, and every
# 1000th the two after it as well; ACKs half a period later than DATA.
rules() {  # loss|clean
  local at
  at="$(seq -s, 99 100 899),997,998,999"
  echo "table ip uboot {"
  echo "  counter data_out {"
  echo "  }"
  echo "  chain in {"
  echo "    type filter hook input priority 0;"
  if [ "$1" = loss ]; then
    echo "    meta l4proto udp @th,64,16 3 numgen inc mod 1000 { $at } drop"
    echo "    meta l4proto udp @th,64,16 4 numgen inc mod 1000 { $(seq -s, 49 100 949),547,548,549 } drop"
  fi
  echo "  }"
  echo "  chain out {"
  echo "    type filter hook output priority 0;"
  echo "    meta l4proto udp @th,64,16 3 counter name data_out"
  echo "  }"
  echo "}"
}

started=$SECONDS
uboot_boot "$ORB_UBOOT_ROM" "$work"
case $? in
0) ;;
77) skip "QEMU cannot run here: $(cat "$work/qemu.err")" ;;
*) exit 1 ;;
esac
echo
echo "== U-Boot at its prompt after $((SECONDS - started)) s"

failed=0
summary=()
for c in "${cases[@]}"; do
  case "$c" in
  described) policy=described window=1 loss=clean blocks=$((size / 512 + 1)) ;;
  full) policy=full window=1 loss=clean blocks=$((size / 1468 + 1)) ;;
  window8) policy=full window=8 loss=clean blocks=$((size / 1468 + 1)) ;;
  window16) policy=full window=16 loss=clean blocks=$((size / 1468 + 1)) ;;
  loss1) policy=full window=1 loss=loss blocks=$((size / 1468 + 1)) ;;
  loss1w8) policy=full window=8 loss=loss blocks=$((size / 1468 + 1)) ;;
  *) fail "unknown case $c" ;;
  esac
  echo
  echo "== $c: $policy policy, tftpwindowsize $window, $loss"
  start_server "$policy"
  nft delete table ip uboot 2> /dev/null
  rules "$loss" | nft -f - || fail "nft rules"
  uboot_line "setenv tftpwindowsize $window" 10 || exit 1
  uboot_fetch u-boot.dat "$size" || { failed=1; summary+=("$c: FAIL (no end)"); break; }
  secs=$uboot_seconds rate=$uboot_rate transferred=$uboot_bytes got=$uboot_crc
  sent=$(nft list counter ip uboot data_out | awk '/packets/ {print $2}')
  line="$c: $secs s${rate:+ (U-Boot: $rate)}, $sent DATA for $blocks blocks"
  if [ "$transferred" != "$size" ]; then
    line+=": FAIL, ${transferred:-no} bytes transferred"
    failed=1
  elif [ "$got" != "$crc" ]; then
    line+=": FAIL, crc32 $got, the file's is $crc"
    failed=1
  elif [ "$sent" -lt "$blocks" ]; then
    line+=": FAIL, fewer DATA than blocks of that size"
    failed=1
  elif [ "$loss" = clean ] && [ "$window" = 1 ] && [ "$sent" -gt $((blocks * 11 / 10)) ]; then
    # (A window may lose blocks inside QEMU, which takes few at a time.)
    line+=": FAIL, more than 1.1 DATA per block in lock-step on a clean path"
    failed=1
  else
    line+=", crc32 $got: ok"
  fi
  summary+=("$line")
done
echo
printf '%s\n' "${summary[@]}"
echo "U-Boot test run took $((SECONDS - started)) s"
[ "$failed" = 0 ] || exit 1
echo PASS
