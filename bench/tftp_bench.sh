#!/usr/bin/env bash
# orbeline-tftpd against tftpd-hpa and atftpd on loopback, same client
# (busybox tftp, which sends blksize as its first option), same run.
# Usage: tftp_bench.sh ORBELINE_TFTPD TFTP_PROBE [RUNS]
# Prints median MB/s (10^6 bytes/s) per case, the median time from a read
# request to its first DATA, and each server's memory per waiting transfer.
set -euo pipefail
ours=$(readlink -f "$1")
probe=$(readlink -f "$2")
runs=${3:-5}

work=$(mktemp -d /tmp/tftp-bench-XXXXXX)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The other two servers are unpacked, not installed: Debian will not have
# both at once, and installing them would start services on port 69.
(cd "$work" && apt-get download -qq tftpd-hpa atftpd libwrap0 2>/dev/null) ||
  { echo "apt-get download failed (run apt-get update first)"; exit 1; }
for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$work/root"; done
export LD_LIBRARY_PATH="$work/root/usr/lib/x86_64-linux-gnu"

served="$work/served"
mkdir -p "$served" "$work/client"
chmod 777 "$served"
head -c $((32 << 20)) /dev/urandom > "$served/big.dat"
head -c $((4 << 20)) /dev/urandom > "$served/mid.dat"
head -c $((32 << 20)) /dev/urandom > "$work/upload.dat"
echo x > "$served/tiny.dat"

port=16900
start_server() {  # name
  port=$((port + 1))
  case "$1" in
    orbeline) "$ours" --port "$port" "$served" > "$work/server.log" 2>&1 & ;;
    tftpd-hpa) "$work/root/usr/sbin/in.tftpd" -L -a "127.0.0.1:$port" -c -p -u root -s "$served" \
                 > "$work/server.log" 2>&1 & ;;
    atftpd) "$work/root/usr/sbin/atftpd" --daemon --no-fork --port "$port" --bind-address 127.0.0.1 \
              --user root.root --maxthread 200 --logfile /dev/null "$served" > "$work/server.log" 2>&1 & ;;
  esac
  pid=$!
  sleep 0.5
  kill -0 "$pid" || { cat "$work/server.log"; exit 1; }
}
stop_server() { kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""; }

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
mbps() { awk -v b="$1" -v t0="$2" -v t1="$3" 'BEGIN {printf "%.1f", b / (t1 - t0) / 1e6}'; }

get() {  # file blksize dest
  local opt=()
  [ "$2" != 0 ] && opt=(-b "$2")
  busybox tftp -g -r "$1" -l "$3" "${opt[@]}" 127.0.0.1 "$port" 2>/dev/null
}

download_rate() {  # blksize
  local t0 t1
  for _ in $(seq "$runs"); do
    t0=$(now); get big.dat "$1" "$work/client/big.dat"; t1=$(now)
    cmp -s "$served/big.dat" "$work/client/big.dat" || { echo "copy differs" >&2; exit 1; }
    mbps $((32 << 20)) "$t0" "$t1"; echo
  done | median
}

concurrent_rate() {  # 20 clients at once on 4 MiB
  local t0 t1
  for _ in $(seq "$runs"); do
    t0=$(now)
    for i in $(seq 20); do get mid.dat 0 "$work/client/mid$i.dat" & done
    wait $(jobs -p | grep -v "^$pid$") 2>/dev/null || true
    t1=$(now)
    for i in $(seq 20); do
      cmp -s "$served/mid.dat" "$work/client/mid$i.dat" || { echo "copy $i differs" >&2; exit 1; }
    done
    mbps $((20 * (4 << 20))) "$t0" "$t1"; echo
  done | median
}

upload_rate() {
  local t0 t1
  for _ in $(seq "$runs"); do
    rm -f "$served/up.dat"
    t0=$(now)
    busybox tftp -p -l "$work/upload.dat" -r up.dat 127.0.0.1 "$port" 2>/dev/null
    t1=$(now)
    cmp -s "$work/upload.dat" "$served/up.dat" || { echo "upload differs" >&2; exit 1; }
    mbps $((32 << 20)) "$t0" "$t1"; echo
  done | median
}

rss_kib() {  # the server and all its children
  local total=0 p
  for p in $pid $(pgrep -P "$pid" || true); do
    total=$((total + $(awk '/^VmRSS/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

memory_per_transfer() {  # KiB per waiting transfer, 50 of them
  local before after
  before=$(rss_kib)
  "$probe" hold "$port" tiny.dat 50 1.5 > "$work/hold.out" &
  local holder=$!
  for _ in $(seq 100); do grep -q held "$work/hold.out" 2>/dev/null && break; sleep 0.05; done
  sleep 0.2
  after=$(rss_kib)
  wait "$holder"
  awk -v a="$after" -v b="$before" 'BEGIN {printf "%.0f", (a - b) / 50}'
}

declare -A result
servers=(orbeline tftpd-hpa atftpd)
for s in "${servers[@]}"; do
  echo "== $s" >&2
  start_server "$s"
  result[$s,512]=$(download_rate 0)
  result[$s,1468]=$(download_rate 1468)
  result[$s,8192]=$(download_rate 8192)
  result[$s,65464]=$(download_rate 65464)
  result[$s,conc]=$(concurrent_rate)
  result[$s,up]=$(upload_rate)
  result[$s,first]=$("$probe" first-data "$port" tiny.dat 200)
  result[$s,mem]=$(memory_per_transfer)
  stop_server
done

printf '\n%-42s %12s %12s %12s\n' "case (median of $runs)" "${servers[@]}"
row() { printf '%-42s %12s %12s %12s\n' "$1" "${result[orbeline,$2]}" "${result[tftpd-hpa,$2]}" "${result[atftpd,$2]}"; }
row "32 MiB, no option (512), MB/s" 512
row "32 MiB, blksize 1468, MB/s" 1468
row "32 MiB, blksize 8192, MB/s" 8192
row "32 MiB, blksize 65464, MB/s" 65464
row "20 clients x 4 MiB at once, MB/s total" conc
row "upload 32 MiB (512), MB/s" up
row "request to first DATA, us (200 runs)" first
row "RSS per waiting transfer, KiB (50)" mem
