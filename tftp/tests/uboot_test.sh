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
# installed) into CACHE_DIR once.
# Usage: uboot_test.sh PATH-TO-orbeline-tftpd CACHE_DIR [CASE...]
set -uo pipefail
tftpd=$(readlink -f "$1")
cache=$2
shift 2
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(described full window8 window16 loss1 loss1w8)

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

if [ "${ORB_IN_NAMESPACE:-}" != 1 ]; then
  command -v qemu-system-i386 > /dev/null || skip "qemu-system-i386 is not installed (scripts/setup.sh installs qemu-system-x86)"
  if [ "$(id -u)" != 0 ] || ! unshare -n true 2> /dev/null; then
    skip "needs root (a network namespace and nftables rules)"
  fi
  command -v nft > /dev/null || skip "needs nft (Debian package nftables)"
  mkdir -p "$cache"
  cache=$(cd "$cache" && pwd)
  rom=$cache/u-boot-qemu-x86.rom
  if [ ! -s "$rom" ]; then
    tmp=$(mktemp -d "$cache/fetch.XXXXXX")
    if (cd "$tmp" && apt-get download -qq u-boot-qemu > /dev/null 2>&1) &&
      dpkg-deb -x "$tmp"/u-boot-qemu_*.deb "$tmp/x" &&
      cp "$tmp/x/usr/lib/u-boot/qemu-x86/u-boot.rom" "$rom.new"; then
      mv "$rom.new" "$rom"
    fi
    rm -rf "$tmp"
    [ -s "$rom" ] || fail "cannot get Debian's u-boot-qemu package (apt-get download failed)"
  fi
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
# CRC-32 (the one U-Boot's crc32 prints) from gzip's trailer, which holds it
# least significant byte first.
crc=$(gzip -c "$work/served/u-boot.dat" | tail -c 8 | head -c 4 | od -An -tx4 | tr -d ' \n')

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
  local drop="" at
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

coproc QEMU {
  exec timeout -k 5 900 qemu-system-i386 -accel tcg -m 256 -nodefaults -no-user-config \
    -display none -no-reboot -bios "$ORB_UBOOT_ROM" \
    -netdev user,id=net0,net=10.0.2.0/24 -device e1000,netdev=net0 \
    -serial stdio 2> "$work/qemu.err"
}
qin=${QEMU[1]}
qout=${QEMU[0]}

console=""
# Reads the console until PATTERN has been seen since the last command, for
# at most SECONDS.
wait_for() {  # PATTERN SECONDS
  local deadline=$((SECONDS + $2)) chunk status
  while [[ "$console" != *"$1"* ]]; do
    [ "$SECONDS" -lt "$deadline" ] || { echo; echo "FAIL: no \"$1\" on U-Boot's console within $2 s"; return 1; }
    chunk=""
    IFS= read -r -t 0.2 -N 4096 chunk <&"$qout"
    status=$?
    console+=$chunk
    printf '%s' "$chunk" | tr -d '\r'
    if [ "$status" -ne 0 ] && [ "$status" -le 128 ] && [ -z "$chunk" ]; then
      echo; echo "FAIL: QEMU ended: $(cat "$work/qemu.err")"
      return 1
    fi
  done
}
type_line() {  # LINE SECONDS: types LINE and waits for the next prompt
  console=""
  printf '%s\r' "$1" >&"$qin"
  wait_for $'\n=> ' "$2"
}

started=$SECONDS
if ! wait_for "Hit any key to stop autoboot" 60; then
  grep -q "Could not access KVM\|failed to initialize\|Could not open" "$work/qemu.err" &&
    skip "QEMU cannot run here: $(cat "$work/qemu.err")"
  exit 1
fi
printf ' ' >&"$qin"
console=""
wait_for "=> " 20 || exit 1
echo
echo "== U-Boot at its prompt after $((SECONDS - started)) s"
type_line "setenv ipaddr 10.0.2.15; setenv gatewayip 10.0.2.2; setenv netmask 255.255.255.0; setenv serverip 192.0.2.1" 10 || exit 1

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
  type_line "setenv tftpwindowsize $window; mw.b 1000000 0 $(printf '%x' "$size")" 10 || exit 1
  t0=$(date +%s%N)
  type_line "tftpboot 1000000 u-boot.dat" 240 || { failed=1; summary+=("$c: FAIL (no end)"); break; }
  t1=$(date +%s%N)
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", (b - a) / 1e9}')
  transferred=$(sed -n 's/.*Bytes transferred = \([0-9]*\).*/\1/p' <<< "$console" | tail -n 1)
  rate=$(tr -d '\r' <<< "$console" | sed -n 's/^[[:space:]]*\([0-9.]* [KM]iB\/s\)$/\1/p' | tail -n 1)
  type_line "crc32 1000000 \${filesize}" 20 || exit 1
  got=$(sed -n 's/.*==> \([0-9a-f]*\).*/\1/p' <<< "$console" | tail -n 1)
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
