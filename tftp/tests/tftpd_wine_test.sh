#!/usr/bin/env bash
# orbeline-tftpd.exe under wine on UDP port 69, in a network namespace of
# its own, serving the Linux TFTP clients:
#   serve  - tftp-hpa, atftp, curl and busybox fetch files byte-exact at 512
#            and negotiated block sizes (an empty file, an exact multiple of
#            512 bytes, 100 kB); with --writable an upload of a new file
#            arrives byte-exact and one over an existing file gets code 6;
#            device names (nul.dat, CON) and a link leading out of the folder
#            are refused with code 2 and nothing is created; Ctrl-C ends it
#            with 0.
#   wrap   - a 33 MiB file at 512-byte blocks: the block number passes 65535.
# Usage: tftpd_wine_test.sh CASE PATH-TO-orbeline-tftpd.exe WINE-RUN-SCRIPT
# The wine prefix is a copy of $WINEPREFIX (or a new one): its wineserver,
# which makes the sockets, must run inside the namespace.
set -euo pipefail
case_name=$1
tftpd=$(readlink -f "$2")
wine_run=$(readlink -f "$3")

. "$(dirname "$(readlink -f "$0")")/../../scripts/netns-lib.sh"
netns_enter "$0" "$@"
work=$(mktemp -d)
prefix="$work/prefix"
if [ -n "${WINEPREFIX:-}" ] && [ -f "$WINEPREFIX/system.reg" ]; then
  cp -a "$WINEPREFIX" "$prefix"
fi
cleanup() {
  WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/served" "$work/out"
fail() { echo "FAIL: $*"; cat "$work/log" 2>/dev/null; exit 1; }

start_server() {
  WINEPREFIX=$prefix "$wine_run" "$prefix" "$tftpd" "$@" "$work/served" > "$work/log" 2>&1 &
  pid=$!
  for _ in $(seq 600); do
    grep -q "Listening on UDP port 69" "$work/log" && return 0
    kill -0 "$pid" 2>/dev/null || fail "server ended at start"
    sleep 0.1
  done
  fail "server did not start"
}

# get CLIENT NAME: fetches NAME with CLIENT into out/CLIENT-NAME.
get() {
  local out="$work/out/$1-$2"
  case $1 in
  tftp-hpa) (cd "$work/out" && tftp -m binary 127.0.0.1 -c get "$2" "$out") ;;
  atftp) atftp --option "blksize 1428" -g -r "$2" -l "$out" 127.0.0.1 >/dev/null ;;
  curl) curl -sS --tftp-blksize 8192 -o "$out" "tftp://127.0.0.1/$2" ;;
  busybox) busybox tftp -g -r "$2" -l "$out" -b 1468 127.0.0.1 ;;
  esac
  cmp "$work/served/$2" "$out" || fail "$1: $2 differs"
  echo "$1: $2 ($(stat -c %s "$out") bytes) byte-exact"
}

# refused NAME GET|PUT: the server answers code 2 and creates nothing.
refused() {
  local before out
  before=$(ls -A "$work/served" | sort)
  if [ "$2" = GET ]; then
    out=$(cd "$work/out" && tftp -m binary 127.0.0.1 -c get "$1" refused.dat 2>&1 || true)
  else
    out=$(cd "$work/out" && tftp -m binary 127.0.0.1 -c put up.dat "$1" 2>&1 || true)
  fi
  echo "$out" | grep -q "Error code 2: Access to $1 denied" || fail "$2 $1: $out"
  [ "$(ls -A "$work/served" | sort)" = "$before" ] || fail "$2 $1 created a file"
  echo "$2 $1: $out"
}

case "$case_name" in
serve)
  : > "$work/served/empty.dat"
  head -c 1024 /dev/urandom > "$work/served/two-blocks.dat"
  head -c 100000 /dev/urandom > "$work/served/1.dat"
  echo secret > "$work/outside.dat"
  ln -s "$work/outside.dat" "$work/served/out.dat"
  start_server --writable
  for client in tftp-hpa atftp curl busybox; do
    for name in empty.dat two-blocks.dat 1.dat; do
      get "$client" "$name"
    done
  done
  head -c 200000 /dev/urandom > "$work/out/up.dat"
  (cd "$work/out" && tftp -m binary 127.0.0.1 -c put up.dat 2.dat)
  cmp "$work/out/up.dat" "$work/served/2.dat" || fail "upload differs"
  echo "tftp-hpa: upload of 200000 bytes byte-exact"
  out=$(cd "$work/out" && tftp -m binary 127.0.0.1 -c put up.dat 1.dat 2>&1 || true)
  [ "$out" = "Error code 6: File already exists" ] || fail "put over 1.dat: $out"
  cmp "$work/served/1.dat" "$work/out/tftp-hpa-1.dat" || fail "put over 1.dat changed it"
  echo "tftp-hpa: put over 1.dat: $out"
  refused nul.dat GET
  refused CON GET
  refused out.dat GET
  refused nul.dat PUT
  refused out.dat PUT
  [ "$(cat "$work/outside.dat")" = secret ] || fail "the file outside was changed"
  # Ctrl-C reaches the console handler: the server stops with status 0.
  kill -INT "$pid"
  status=0
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && fail "Ctrl-C did not stop it"
  wait "$pid" || status=$?
  [ "$status" = 0 ] || fail "exit status $status after Ctrl-C"
  # Said after the server was shut down in order, not by the process dying.
  tr -d '\r' < "$work/log" | grep -qx Stopped || fail "no orderly stop"
  echo "Ctrl-C: stopped in order with status 0"
  ;;
wrap)
  head -c 34603008 /dev/urandom > "$work/served/big.dat"
  start_server
  start=$SECONDS
  get tftp-hpa big.dat
  echo "67584 blocks of 512 bytes in $((SECONDS - start)) s"
  ;;
*)
  fail "unknown case $case_name"
  ;;
esac
echo PASS
