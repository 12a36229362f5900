#!/usr/bin/env bash
# orbeline-tftpd end to end, in namespaces of its own:
#   port69     - a port 69 taken by socat is refused naming it; then serves
#                port 69 inside a fresh network namespace; tftp-hpa and
#                busybox fetch a file; SIGTERM ends it with status 0 at once,
#                even with a transfer still waiting for its peer.
#   fulldisk   - a 64 KiB tmpfs as the served directory: an upload of 1 MiB
#                gets ERROR 3 with the bytes stored; the server goes on.
#   writes     - tftp-hpa's put, row by row: without --writable every write
#                is refused with code 2 and nothing is created; with it a new
#                file arrives byte-exact with 0666 less the umask, an existing
#                one gets code 6 and keeps its bytes, and a name or a link
#                leading out gets code 2. Reads are served either way.
# Usage: tftpd_test.sh CASE PATH-TO-orbeline-tftpd
set -euo pipefail
case_name=$1
tftpd=$(readlink -f "$2")

. "$(dirname "$(readlink -f "$0")")/../../scripts/netns-lib.sh"
netns_enter "$0" "$@"
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; umount "$work/served" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir "$work/served" "$work/out"
fail() { echo "FAIL: $*"; exit 1; }

start_server() {
  "$tftpd" "$@" "$work/served" > "$work/log" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    grep -q "Listening on UDP port" "$work/log" && return 0
    sleep 0.05
  done
  cat "$work/log"; fail "server did not start"
}

stop_server_expect_quick_exit() {
  local start=$(date +%s%N)
  kill -TERM "$pid"
  local status=0
  wait "$pid" || status=$?
  local ms=$(( ($(date +%s%N) - start) / 1000000 ))
  [ "$status" = 0 ] || fail "exit status $status after SIGTERM"
  [ "$ms" -lt 3000 ] || fail "took $ms ms to stop"
  echo "stopped with status 0 after $ms ms"
}

case "$case_name" in
port69)
  head -c 100000 /dev/urandom > "$work/served/1.dat"
  # Taken by another program first: the message names it.
  socat -u UDP4-RECV:69 /dev/null &
  holder=$!
  for _ in $(seq 100); do [ -n "$(ss -Hlun 'sport = :69')" ] && break; sleep 0.05; done
  status=0
  "$tftpd" "$work/served" > "$work/log" 2>&1 || status=$?
  kill "$holder"; wait "$holder" 2>/dev/null || true
  [ "$status" = 1 ] || fail "started on a taken port (status $status)"
  grep -qx "orbeline-tftpd: Could not bind socket. Address and port are already in use. UDP port 69 is in use by socat (pid $holder)." "$work/log" \
    || fail "no word about the holder: $(cat "$work/log")"
  start_server
  grep -qx "Listening on UDP port 69" "$work/log" || fail "$(cat "$work/log")"
  (cd "$work/out" && tftp -m binary 127.0.0.1 -c get 1.dat a.dat)
  cmp "$work/served/1.dat" "$work/out/a.dat" || fail "tftp-hpa copy differs"
  busybox tftp -g -r 1.dat -l "$work/out/b.dat" -b 1468 127.0.0.1
  cmp "$work/served/1.dat" "$work/out/b.dat" || fail "busybox copy differs"
  # A read whose peer never answers: the transfer waits for its ACK while
  # the server is told to stop.
  printf '\0\0011.dat\0octet\0' > /dev/udp/127.0.0.1/69
  sleep 0.3
  [ "$(ss -uanp | grep -c "pid=$pid,")" -ge 2 ] || fail "no transfer socket open"
  stop_server_expect_quick_exit
  ;;
fulldisk)
  mount -t tmpfs -o size=64k tmpfs "$work/served"
  head -c 1048576 /dev/urandom > "$work/big.dat"
  start_server --port 6969 --writable
  out=$(cd "$work/out" && tftp -m binary 127.0.0.1 6969 -c put ../big.dat big.dat 2>&1 || true)
  echo "$out"
  echo "$out" | grep -Eq "Error code 3: Unable to complete write request, progress halted at [0-9]+ bytes" \
    || fail "no code 3 error"
  stored=$(echo "$out" | sed -n 's/.*progress halted at \([0-9]*\) bytes.*/\1/p')
  size=$(stat -c %s "$work/served/big.dat")
  [ "$stored" = "$size" ] || fail "message says $stored bytes, file has $size"
  rm "$work/served/big.dat"
  echo small > "$work/small.dat"
  (cd "$work/out" && tftp -m binary 127.0.0.1 6969 -c put ../small.dat small.dat)
  cmp "$work/small.dat" "$work/served/small.dat" || fail "server did not go on"
  stop_server_expect_quick_exit
  ;;
writes)
  head -c 3000 /dev/urandom > "$work/up.dat"
  head -c 700 /dev/urandom > "$work/served/1.dat"
  cp "$work/served/1.dat" "$work/1.orig"
  echo secret > "$work/outside.dat"
  ln -s "$work/outside.dat" "$work/served/out.dat"
  umask 022
  # flags | name to put | expected client output (empty: stored) | expected mode
  rows=(
    "|new.dat|Error code 2: Access to new.dat denied|"
    "|1.dat|Error code 2: Access to 1.dat denied|"
    "--writable|new.dat||644"
    "--writable|1.dat|Error code 6: File already exists|"
    "--writable|new.dat|Error code 6: File already exists|"
    "--writable|../escape.dat|Error code 2: Access to ../escape.dat denied|"
    "--writable|out.dat|Error code 2: Access to out.dat denied|"
  )
  flags_now=unset
  for row in "${rows[@]}"; do
    IFS='|' read -r flags name expected mode <<< "$row"
    if [ "$flags" != "$flags_now" ]; then
      [ "$flags_now" = unset ] || stop_server_expect_quick_exit
      rm -f "$work/served/new.dat"
      start_server --port 6969 $flags
      flags_now=$flags
      (cd "$work/out" && tftp -m binary 127.0.0.1 6969 -c get 1.dat got.dat)
      cmp "$work/1.orig" "$work/out/got.dat" || fail "[$flags] a read was not served"
    fi
    before=$(ls -A "$work/served" "$work" | sort)
    out=$(cd "$work" && tftp -m binary 127.0.0.1 6969 -c put up.dat "$name" 2>&1 || true)
    echo "[$flags] put $name: ${out:-stored}"
    [ "$out" = "$expected" ] || fail "[$flags] put $name: '$out', expected '$expected'"
    if [ -n "$mode" ]; then
      cmp "$work/up.dat" "$work/served/$name" || fail "[$flags] $name differs"
      [ "$(stat -c %a "$work/served/$name")" = "$mode" ] || fail "[$flags] $name has mode $(stat -c %a "$work/served/$name")"
    else
      [ "$(ls -A "$work/served" "$work" | sort)" = "$before" ] || fail "[$flags] put $name created a file"
    fi
    cmp "$work/1.orig" "$work/served/1.dat" || fail "[$flags] put $name changed 1.dat"
    [ "$(cat "$work/outside.dat")" = secret ] || fail "[$flags] put $name changed the file outside"
  done
  stop_server_expect_quick_exit
  ;;
*)
  fail "unknown case $case_name"
  ;;
esac
echo PASS
