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
  [ -n "$pid" ] && kill $pid 2>/dev/null && wait $pid 2>/dev/null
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

# All three run at once on their own ports; every case measures them in
# turn, round after round, so a change in the machine's load hits each alike.
servers=(orbeline tftpd-hpa atftpd)
declare -A portof pidof
next_port=16900
start_server() {  # name
  local p=$((next_port += 1))
  case "$1" in
    orbeline) "$ours" --port "$p" "$served" > "$work/$1.log" 2>&1 & ;;
    tftpd-hpa) "$work/root/usr/sbin/in.tftpd" -L -a "127.0.0.1:$p" -c -p -u root -s "$served" \
                 > "$work/$1.log" 2>&1 & ;;
    atftpd) "$work/root/usr/sbin/atftpd" --daemon --no-fork --port "$p" --bind-address 127.0.0.1 \
              --user root.root --maxthread 200 --logfile /dev/null "$served" > "$work/$1.log" 2>&1 & ;;
  esac
  pidof[$1]=$!
  portof[$1]=$p
}
for s in "${servers[@]}"; do start_server "$s"; done
pid="${pidof[*]}"
sleep 0.5
for s in "${servers[@]}"; do kill -0 "${pidof[$s]}" || { cat "$work/$s.log"; exit 1; }; done

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
rate() { awk -v b="$1" -v t0="$2" -v t1="$3" 'BEGIN {printf "%.1f\n", b / (t1 - t0) / 1e6}'; }

get() {  # port file blksize dest
  local opt=()
  [ "$3" != 0 ] && opt=(-b "$3")
  busybox tftp -g -r "$2" -l "$4" "${opt[@]}" 127.0.0.1 "$1" 2>/dev/null
}

download() {  # port blksize
  local t0 t1
  rm -f "$work/client/big.dat"
  t0=$(now); get "$1" big.dat "$2" "$work/client/big.dat"; t1=$(now)
  cmp -s "$served/big.dat" "$work/client/big.dat" || { echo "copy differs" >&2; exit 1; }
  rate $((32 << 20)) "$t0" "$t1"
}

concurrent() {  # port: 20 clients at once on 4 MiB
  local t0 t1 i kids=()
  t0=$(now)
  for i in $(seq 20); do get "$1" mid.dat 0 "$work/client/mid$i.dat" & kids+=($!); done
  wait "${kids[@]}"
  t1=$(now)
  for i in $(seq 20); do
    cmp -s "$served/mid.dat" "$work/client/mid$i.dat" || { echo "copy $i differs" >&2; exit 1; }
    rm -f "$work/client/mid$i.dat"
  done
  rate $((20 * (4 << 20))) "$t0" "$t1"
}

upload() {  # port
  local t0 t1
  rm -f "$served/up.dat"
  t0=$(now)
  busybox tftp -p -l "$work/upload.dat" -r up.dat 127.0.0.1 "$1" 2>/dev/null
  t1=$(now)
  cmp -s "$work/upload.dat" "$served/up.dat" || { echo "upload differs" >&2; exit 1; }
  rate $((32 << 20)) "$t0" "$t1"
}

first_data() { "$probe" first-data "$1" tiny.dat 50; }

rss_kib() {  # a server and all its children
  local total=0 p
  for p in $1 $(pgrep -P "$1" || true); do
    total=$((total + $(awk '/^VmRSS/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

memory_per_transfer() {  # server: KiB per waiting transfer, 50 of them
  local before after holder
  before=$(rss_kib "${pidof[$1]}")
  "$probe" hold "${portof[$1]}" tiny.dat 50 1.5 > "$work/hold.out" &
  holder=$!
  for _ in $(seq 100); do grep -q held "$work/hold.out" 2>/dev/null && break; sleep 0.05; done
  sleep 0.2
  after=$(rss_kib "${pidof[$1]}")
  wait "$holder"
  awk -v a="$after" -v b="$before" 'BEGIN {printf "%.0f", (a - b) / 50}'
}

declare -A result
measure() {  # key command...
  local key=$1 s r
  shift
  echo "== $key" >&2
  for s in "${servers[@]}"; do : > "$work/$s.$key"; done
  for r in $(seq "$runs"); do
    for s in "${servers[@]}"; do "$@" "${portof[$s]}" >> "$work/$s.$key"; done
  done
  for s in "${servers[@]}"; do result[$s,$key]=$(median < "$work/$s.$key"); done
}
with_blksize() { download "$2" "$1"; }  # blksize port

measure 512 with_blksize 0
measure 1468 with_blksize 1468
measure 8192 with_blksize 8192
measure 65464 with_blksize 65464
measure conc concurrent
measure up upload
measure first first_data
for s in "${servers[@]}"; do result[$s,mem]=$(memory_per_transfer "$s"); done

printf '\n%-42s %12s %12s %12s\n' "case (median of $runs rounds)" "${servers[@]}"
row() { printf '%-42s %12s %12s %12s\n' "$1" "${result[orbeline,$2]}" "${result[tftpd-hpa,$2]}" "${result[atftpd,$2]}"; }
row "32 MiB, no option (512), MB/s" 512
row "32 MiB, blksize 1468, MB/s" 1468
row "32 MiB, blksize 8192, MB/s" 8192
row "32 MiB, blksize 65464, MB/s" 65464
row "20 clients x 4 MiB at once, MB/s total" conc
row "upload 32 MiB (512), MB/s" up
row "request to first DATA, us (median of 50)" first
row "RSS per waiting transfer, KiB (50 held)" mem
