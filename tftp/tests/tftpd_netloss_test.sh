#!/usr/bin/env bash
# orbeline-tftpd with real clients over a loopback that loses or duplicates
# packets (nftables on the input hook; this kernel has no netem).
#   loss1   every 100th packet lost, and every 1000th also the two after it,
#           1 MiB (1.2%)
#   loss10  the same with every 10th and every 100th, 64 KiB (12%)
#   dup5    every 20th packet delivered twice, 1 MiB; a get may send at most
#           1.1 DATA packets per block (a duplicate ACK must not double them)
# Each case fetches with tftp-hpa, atftp, curl and busybox and stores with
# tftp-hpa and atftp, every copy compared byte for byte and bounded in time.
# Packets are counted per kind (DATA, ACK, the rest), so the server's and the
# client's packets are both lost; three in a row of one kind are one packet
# sent three times, which a server that gives up after three sends fails.
# Every transfer runs in a network namespace of its own with a server of its
# own, all at once: each sees the drop pattern from its first packet on, so
# runs repeat, and the case takes as long as its slowest transfer.
# Usage: tftpd_netloss_test.sh CASE PATH-TO-orbeline-tftpd
set -euo pipefail
case_name=$1
tftpd=$(readlink -f "$2")

transfers=(tftp-hpa:get atftp:get curl:get busybox:get tftp-hpa:put atftp:put)
# Limits: tftp-hpa's put is the slowest, as it resends a lost DATA only
# after 5 s without any packet (a repeated ACK starts those 5 s again): about
# 250 s at 1% and 170 s at 10%; the gets take 60-100 s.
case "$case_name" in
loss1) size=$((1 << 20)) limit=360 ;;
loss10) size=$((64 << 10)) limit=240 ;;
dup5) size=$((1 << 20)) limit=60 ;;
*) echo "unknown case $case_name"; exit 2 ;;
esac

rules() {  # PERIOD POSITIONS ACTION: the packets of a kind at POSITIONS
  local period=$1 at=$2 action=$3  # (counted from 0 modulo PERIOD) get ACTION
  # ACKs half a period later, so that one block does not lose its DATA and
  # then its ACK.
  local ack_at
  ack_at=$(tr , '\n' <<< "$at" | awk -v p="$period" '{printf "%s%d", (NR > 1 ? ", " : ""), ($1 + p / 2) % p}')
  cat <<EOF
table ip loss {
  counter data_out {
  }
  chain in {
    type filter hook input priority 0;
    meta l4proto udp @th,64,16 3 numgen inc mod $period { $at } $action
    meta l4proto udp @th,64,16 4 numgen inc mod $period { $ack_at } $action
    meta l4proto udp @th,64,16 != 3-4 numgen inc mod $period { $at } $action
  }
  chain out {
    type filter hook output priority 0;
    meta mark 0 meta l4proto udp @th,64,16 3 counter name data_out
  }
}
EOF
}

# One transfer, inside its own namespace: CLIENT OP DIR
one_transfer() {
  local client=$1 op=$2 dir=$3
  ip link set lo up
  case "$case_name" in
  loss1) rules 1000 "$(seq -s, 99 100 899),997,998,999" drop ;;
  loss10) rules 100 "$(seq -s, 9 10 89),97,98,99" drop ;;
  # The copy is marked so that the DATA count leaves it out.
  dup5) rules 20 19 "meta mark set 1 dup to 127.0.0.1" ;;
  esac > "$dir/rules.nft"
  nft -f "$dir/rules.nft"

  mkdir "$dir/served" "$dir/out"
  "$tftpd" --writable "$dir/served" > "$dir/server.log" 2>&1 &
  server=$!
  trap 'kill "$server" 2>/dev/null || true' EXIT
  trap 'exit 1' TERM INT
  local ready=""
  for _ in $(seq 100); do
    grep -q "Listening on UDP port" "$dir/server.log" && { ready=1; break; }
    sleep 0.05
  done
  [ -n "$ready" ] || { echo "server did not start: $(cat "$dir/server.log")"; return 1; }

  local source=$dir/../file.dat copy name=file.dat
  if [ "$op" = get ]; then
    cp "$source" "$dir/served/$name"
    copy=$dir/out/$name
  else
    copy=$dir/served/$name
  fi
  local status=0 out t0 t1
  t0=$(date +%s%N)
  # In the background, so that a TERM to this shell ends the transfer at
  # once (the traps run between commands, not inside one).
  local cmd
  case "$client:$op" in
  tftp-hpa:get) cmd=(tftp -m binary 127.0.0.1 -c get "$name") ;;
  tftp-hpa:put) cmd=(tftp -m binary 127.0.0.1 -c put "$source" "$name") ;;
  atftp:get) cmd=(atftp -g -r "$name" -l "$copy" 127.0.0.1) ;;
  atftp:put) cmd=(atftp -p -l "$source" -r "$name" 127.0.0.1) ;;
  curl:get) cmd=(curl -sS -o "$copy" "tftp://127.0.0.1/$name") ;;
  busybox:get) cmd=(busybox tftp -g -r "$name" -l "$copy" 127.0.0.1) ;;
  esac
  (cd "$dir/out" && exec "${cmd[@]}") > "$dir/client.out" 2>&1 &
  client_pid=$!
  trap 'kill "$server" "$client_pid" 2>/dev/null || true' EXIT
  local waited=0
  while kill -0 "$client_pid" 2>/dev/null && [ "$waited" -lt $((limit * 10)) ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  if kill -0 "$client_pid" 2>/dev/null; then
    kill -9 "$client_pid" 2>/dev/null || true
    status=124
  fi
  wait "$client_pid" 2>/dev/null || { [ "$status" = 124 ] || status=$?; }
  out=$(cat "$dir/client.out")
  t1=$(date +%s%N)
  local secs
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", (b - a) / 1e9}')
  local what="$client $op, $secs s"
  [ "$status" != 124 ] || { echo "FAIL: $what: still going after $limit s"; return 1; }
  [ "$status" = 0 ] || { echo "FAIL: $what: exit status $status: $(tail -n 3 <<< "$out")"; return 1; }
  # tftp-hpa reports a server's ERROR and its own time-out with status 0
  # (atftp's chatter about stray blocks is no failure).
  [ "$client" != tftp-hpa ] || [ -z "$out" ] || { echo "FAIL: $what: $out"; return 1; }
  cmp -s "$source" "$copy" || { echo "FAIL: $what: the copy differs from the original"; return 1; }

  if [ "$op" = get ]; then
    local sent blocks per_block
    sent=$(nft list counter ip loss data_out | awk '/packets/ {print $2}')
    blocks=$((size / 512 + 1))
    per_block=$(awk -v s="$sent" -v b="$blocks" 'BEGIN {printf "%.3f", s / b}')
    what="$what, $sent DATA for $blocks blocks ($per_block per block)"
    if [ "$case_name" = dup5 ] && awk -v p="$per_block" 'BEGIN {exit !(p > 1.1)}'; then
      echo "FAIL: $what: more than 1.1 DATA per block"
      return 1
    fi
  fi
  echo "ok: $what"
}

if [ "${ORB_NETLOSS_ONE:-}" = 1 ]; then
  one_transfer "$3" "$4" "$5"
  exit
fi

if [ "$(id -u)" != 0 ] || ! unshare -n true 2>/dev/null; then
  echo "needs root (network namespace and nftables rules); skipped"
  exit 77
fi
if ! command -v nft > /dev/null; then
  echo "needs nft (Debian package nftables); skipped"
  exit 77
fi
if ! unshare -n nft add table ip probe 2>/dev/null; then
  echo "the kernel refuses nftables rules; skipped"
  exit 77
fi
for c in tftp atftp curl busybox; do
  command -v "$c" > /dev/null || { echo "FAIL: client $c missing (scripts/setup.sh installs it)"; exit 1; }
done

work=$(mktemp -d)
kids=()
cleanup() {
  for k in "${kids[@]}"; do kill "$k" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' TERM INT
head -c "$size" /dev/urandom > "$work/file.dat"

for t in "${transfers[@]}"; do
  dir=$work/${t/:/-}
  mkdir "$dir"
  ORB_NETLOSS_ONE=1 unshare -n "$0" "$case_name" "$tftpd" "${t%:*}" "${t#*:}" "$dir" \
    > "$dir/result" 2>&1 &
  kids+=($!)
done
failed=0
for i in "${!transfers[@]}"; do
  wait "${kids[$i]}" || failed=1
  dir=$work/${transfers[$i]/:/-}
  cat "$dir/result"
  if ! grep -q '^ok:' "$dir/result"; then
    failed=1
    echo "--- server log:"
    cat "$dir/server.log" 2>/dev/null || true
  fi
done
kids=()
[ "$failed" = 0 ] || exit 1
echo PASS
