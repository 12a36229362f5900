#!/usr/bin/env bash
# orbeline-tftpd against tftpd-hpa, atftpd and dnsmasq on loopback, same
# clients, same run. Needs root: it runs in network namespaces of its own
# (dnsmasq serves port 69 only) and sets nftables rules for the lossy cases.
# Usage: tftp_bench.sh ORBELINE_TFTPD TFTP_PROBE [RUNS [LOSSY_RUNS]]
# Prints, on a clean loopback with busybox tftp (which sends blksize as its
# first option): median MB/s (10^6 bytes/s) per case, the median time from a
# read request to its first DATA, and each server's memory per waiting
# transfer. Then per client and condition (clean, 1% and 10% random loss,
# 5% random duplication, one packet lost): transfers completed of
# LOSSY_RUNS and their median seconds, and under duplication the DATA
# packets sent per block in gets.
# Every transfer of the lossy part runs in a namespace of its own with a
# server of its own; the lossy conditions run all their transfers at once
# (their time is mostly waiting), the clean and duplicated ones one by one.
# Then U-Boot in QEMU fetching 4 KiB and 4 MiB from each server, with its
# defaults and with tftpwindowsize 8 (BENCH_UBOOT_RUNS rounds, default 3).
# BENCH_PARTS=speed, lossy or uboot runs one part only;
# BENCH_CONDITIONS="clean lostdata ..." some of the lossy part's conditions
# (also: exactly one DATA or one ACK lost, which shows what one loss costs);
# BENCH_RAW=FILE keeps the lossy part's raw results; BENCH_CASES="first" (of
# 512 1468 8192 65464 w1 w8 conc up first mem) some of the speed part's cases,
# "first" the request to first DATA alone, with every round's median shown.
set -euo pipefail
ours=$(readlink -f "$1")
probe=$(readlink -f "$2")
runs=${3:-5}
lossy_runs=${4:-3}
parts=${BENCH_PARTS:-speed lossy uboot}
uboot_runs=${BENCH_UBOOT_RUNS:-3}
conditions_run=${BENCH_CONDITIONS:-clean loss1 loss10 dup5 lostdata lostack}

servers=(orbeline tftpd-hpa atftpd dnsmasq)
# atftp-w8: atftp's client with windowsize 8, the only client here that
# has the option (busybox, curl and tftp-hpa have none).
transfers=(tftp-hpa:get atftp:get atftp-w8:get curl:get busybox:get tftp-hpa:put atftp:put)
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../tftp/tests/uboot_console.sh
. "$here/../tftp/tests/uboot_console.sh"

# Runs server NAME on PORT serving DIR in the background; sets server_pid.
# The references come unpacked from Debian's packages (below), not
# installed: Debian will not have them all at once, and installing them
# would start services on port 69.
# atftpd and dnsmasq listen on $bind_address (tftpd-hpa and ours on all).
bind_address=127.0.0.1
start_server() {  # name port dir log
  local refs=$work/root
  case "$1" in
  orbeline) "$ours" --port "$2" --writable "$3" > "$4" 2>&1 & ;;
  # With only lo up it cannot resolve an address to bind to (loopback does
  # not count for its lookup), so it takes the namespace's all: lo alone.
  tftpd-hpa) LD_LIBRARY_PATH=$refs/usr/lib/x86_64-linux-gnu "$refs/usr/sbin/in.tftpd" -4 -L \
               -a ":$2" -c -p -u root -s "$3" > "$4" 2>&1 & ;;
  atftpd) LD_LIBRARY_PATH=$refs/usr/lib/x86_64-linux-gnu "$refs/usr/sbin/atftpd" --daemon \
            --no-fork --port "$2" --bind-address "$bind_address" --user root.root --maxthread 200 \
            --logfile /dev/null "$3" > "$4" 2>&1 & ;;
  # Port 69 only; read requests only.
  dnsmasq) LD_LIBRARY_PATH=$refs/usr/lib/x86_64-linux-gnu "$refs/usr/sbin/dnsmasq" \
             --conf-file=/dev/null --pid-file= --port=0 --enable-tftp --tftp-root="$3" \
             --listen-address="$bind_address" --bind-interfaces --keep-in-foreground \
             --user=root --log-facility=- --tftp-max=1000 > "$4" 2>&1 & ;;
  esac
  server_pid=$!
  local _
  for _ in $(seq 200); do
    [ -n "$(ss -Hlun "sport = :$2")" ] && return 0
    kill -0 "$server_pid" 2> /dev/null || break
    sleep 0.02
  done
  echo "$1 did not start: $(cat "$4")" >&2
  return 1
}

# nftables rules of a condition on the input hook of lo. DATA packets sent
# (a duplicate's copy is marked and left out) are counted on the output hook.
rules() {  # condition
  local action=""
  case "$1" in
  clean) ;;
  loss1) action="numgen random mod 1000 < 10 drop" ;;
  loss10) action="numgen random mod 1000 < 100 drop" ;;
  dup5) action="numgen random mod 1000 < 50 meta mark set 1 dup to 127.0.0.1" ;;
  # Exactly one packet of a kind lost, the 200th: the time above the clean
  # one is what a lost packet costs with this server and client.
  lostdata) action="@th,64,16 3 numgen inc mod 100000 { 200 } drop" ;;
  lostack) action="@th,64,16 4 numgen inc mod 100000 { 200 } drop" ;;
  esac
  echo "table ip bench {"
  echo "  counter data_out {"
  echo "  }"
  echo "  chain in {"
  echo "    type filter hook input priority 0;"
  [ -n "$action" ] && echo "    meta l4proto udp $action"
  echo "  }"
  echo "  chain out {"
  echo "    type filter hook output priority 0;"
  echo "    meta mark 0 meta l4proto udp @th,64,16 3 counter name data_out"
  echo "  }"
  echo "}"
}

# One transfer in the namespace it runs in, with a server of its own.
# Prints: STATUS SECONDS DATA_SENT BLOCKS [MESSAGE], STATUS ok, crawl (still
# going at LIMIT) or fail.
one_transfer() {  # condition server client op file limit dir
  local cond=$1 server=$2 client=$3 op=$4 source=$5 limit=$6 dir=$7
  ip link set lo up
  rules "$cond" | nft -f -
  mkdir -p "$dir/served" "$dir/out"
  local copy name=file.dat
  if [ "$op" = get ]; then
    ln "$source" "$dir/served/$name"
    copy=$dir/out/$name
  else
    copy=$dir/served/$name
  fi
  start_server "$server" 69 "$dir/served" "$dir/server.log" || { echo "fail 0 0 0 no server"; return; }
  trap 'kill "$server_pid" 2> /dev/null || true' EXIT
  trap 'exit 1' TERM INT
  local run=(timeout -k 2 "$limit") status=0 out t0 t1
  t0=$(date +%s%N)
  case "$client:$op" in
  tftp-hpa:get) out=$(cd "$dir/out" && "${run[@]}" tftp -m binary 127.0.0.1 -c get "$name" 2>&1) || status=$? ;;
  tftp-hpa:put) out=$(cd "$dir/out" && "${run[@]}" tftp -m binary 127.0.0.1 -c put "$source" "$name" 2>&1) || status=$? ;;
  atftp:get) out=$("${run[@]}" atftp -g -r "$name" -l "$copy" 127.0.0.1 2>&1) || status=$? ;;
  atftp-w8:get) out=$("${run[@]}" atftp --option "windowsize 8" -g -r "$name" -l "$copy" 127.0.0.1 2>&1) || status=$? ;;
  atftp:put) out=$("${run[@]}" atftp -p -l "$source" -r "$name" 127.0.0.1 2>&1) || status=$? ;;
  curl:get) out=$("${run[@]}" curl -sS -o "$copy" "tftp://127.0.0.1/$name" 2>&1) || status=$? ;;
  busybox:get) out=$("${run[@]}" busybox tftp -g -r "$name" -l "$copy" 127.0.0.1 2>&1) || status=$? ;;
  esac
  t1=$(date +%s%N)
  local secs sent blocks result=ok message=""
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", (b - a) / 1e9}')
  sent=$(nft list counter ip bench data_out | awk '/packets/ {print $2}')
  blocks=$(($(stat -c %s "$source") / 512 + 1))
  if [ "$status" = 124 ] || [ "$status" = 137 ]; then
    result=crawl
  elif [ "$status" != 0 ] || { [ "$client" = tftp-hpa ] && [ -n "$out" ]; }; then
    result=fail message=$(tail -n 1 <<< "$out")
  elif ! cmp -s "$source" "$copy"; then
    result=fail message="copy differs"
  fi
  echo "$result $secs $sent $blocks $message"
}

if [ "${ORB_BENCH_ONE:-}" = 1 ]; then
  work=$ORB_BENCH_WORK
  one_transfer "${@:3}"
  exit
fi

if [ "${ORB_BENCH_NS:-}" != 1 ]; then
  if [ "$(id -u)" != 0 ] || ! unshare -n true 2> /dev/null; then
    echo "needs root: runs in network namespaces of its own with nftables rules"
    exit 1
  fi
  work=$(mktemp -d /tmp/tftp-bench-XXXXXX)
  trap 'rm -rf "$work"' EXIT
  # Fetched here: the namespaces have no way out.
  (cd "$work" && apt-get download -qq tftpd-hpa atftpd libwrap0 dnsmasq-base \
     libnetfilter-conntrack3 libnfnetlink0 u-boot-qemu 2> /dev/null) ||
    { echo "apt-get download failed (run apt-get update first)"; exit 1; }
  for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$work/root"; done
  for b in in.tftpd atftpd dnsmasq; do
    missing=$(LD_LIBRARY_PATH=$work/root/usr/lib/x86_64-linux-gnu ldd "$work/root/usr/sbin/$b" | grep 'not found' || true)
    [ -z "$missing" ] || { echo "$b lacks libraries: $missing"; exit 1; }
  done
  status=0
  ORB_BENCH_NS=1 ORB_BENCH_WORK=$work unshare -n "$0" "$@" || status=$?
  exit $status
fi
ip link set lo up
work=$ORB_BENCH_WORK
pid=""
cleanup() {
  [ -z "$pid" ] || { kill $pid 2> /dev/null; wait $pid 2> /dev/null; } || true
}
trap cleanup EXIT

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
rate() { awk -v b="$1" -v t0="$2" -v t1="$3" 'BEGIN {printf "%.1f\n", b / (t1 - t0) / 1e6}'; }

speed_part() {
served="$work/served"
mkdir -p "$served" "$work/client"
chmod 777 "$served"
head -c $((32 << 20)) /dev/urandom > "$served/big.dat"
head -c $((4 << 20)) /dev/urandom > "$served/mid.dat"
head -c $((32 << 20)) /dev/urandom > "$work/upload.dat"
echo x > "$served/tiny.dat"

# All four run at once on their own ports (dnsmasq on 69); every case
# measures them in turn, round after round, so a change in the machine's
# load hits each alike.
declare -gA portof pidof
local next_port=16900 s
for s in "${servers[@]}"; do
  if [ "$s" = dnsmasq ]; then portof[$s]=69; else portof[$s]=$((next_port += 1)); fi
  start_server "$s" "${portof[$s]}" "$served" "$work/$s.log"
  pidof[$s]=$server_pid
done
pid="${pidof[*]}"

get() {  # port file blksize dest
  local opt=()
  [ "$3" != 0 ] && opt=(-b "$3")
  busybox tftp -g -r "$2" -l "$4" "${opt[@]}" 127.0.0.1 "$1" 2> /dev/null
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

# atftp's client (busybox has no windowsize): 1468-byte blocks, WINDOW.
atftp_download() {  # window port
  local t0 t1
  rm -f "$work/client/big.dat"
  t0=$(now)
  atftp --option "blksize 1468" --option "windowsize $1" -g -r big.dat -l "$work/client/big.dat" \
    127.0.0.1 "$2" > /dev/null 2>&1
  t1=$(now)
  cmp -s "$served/big.dat" "$work/client/big.dat" || { echo "atftp copy differs" >&2; echo fail; return; }
  rate $((32 << 20)) "$t0" "$t1"
}

upload() {  # port
  local t0 t1
  if [ "$1" = 69 ]; then echo -; return; fi  # dnsmasq takes no write request
  rm -f "$served/up.dat"
  t0=$(now)
  busybox tftp -p -l "$work/upload.dat" -r up.dat 127.0.0.1 "$1" 2> /dev/null
  t1=$(now)
  cmp -s "$work/upload.dat" "$served/up.dat" || { echo "upload differs" >&2; exit 1; }
  rate $((32 << 20)) "$t0" "$t1"
}

first_data() { "$probe" first-data "$1" tiny.dat 50; }

rss_kib() {  # a server and all its children
  local total=0 p
  for p in $1 $(pgrep -P "$1" || true); do
    total=$((total + $(awk '/^VmRSS/ {print $2}' "/proc/$p/status" 2> /dev/null || echo 0)))
  done
  echo "$total"
}

memory_per_transfer() {  # server: KiB per waiting transfer, 50 of them
  local before after holder
  before=$(rss_kib "${pidof[$1]}")
  "$probe" hold "${portof[$1]}" tiny.dat 50 1.5 > "$work/hold.out" &
  holder=$!
  for _ in $(seq 100); do grep -q held "$work/hold.out" 2> /dev/null && break; sleep 0.05; done
  sleep 0.2
  after=$(rss_kib "${pidof[$1]}")
  wait "$holder"
  awk -v a="$after" -v b="$before" 'BEGIN {printf "%.0f", (a - b) / 50}'
}

declare -A result
# BENCH_CASES (default all): the speed part's cases to measure, by key.
cases=${BENCH_CASES:-512 1468 8192 65464 w1 w8 conc up first mem}
wanted() { [[ " $cases " == *" $1 "* ]]; }
measure() {  # key command...
  local key=$1 s r
  shift
  wanted "$key" || return 0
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
measure w1 atftp_download 1
measure w8 atftp_download 8
measure conc concurrent
measure up upload
measure first first_data
if wanted mem; then
  for s in "${servers[@]}"; do result[$s,mem]=$(memory_per_transfer "$s"); done
fi

for s in "${servers[@]}"; do kill "${pidof[$s]}"; wait "${pidof[$s]}" 2> /dev/null || true; done
pid=""
rm -rf "$served" "$work/client" "$work/upload.dat"

printf '\n%-42s %10s %10s %10s %10s\n' "case (median of $runs rounds)" "${servers[@]}"
row() {
  wanted "$2" || return 0
  printf '%-42s %10s %10s %10s %10s\n' "$1" "${result[orbeline,$2]}" "${result[tftpd-hpa,$2]}" \
    "${result[atftpd,$2]}" "${result[dnsmasq,$2]}"
}
row "32 MiB, no option (512), MB/s" 512
row "32 MiB, blksize 1468, MB/s" 1468
row "32 MiB, blksize 8192, MB/s" 8192
row "32 MiB, blksize 65464, MB/s" 65464
row "32 MiB, atftp blksize 1468, MB/s" w1
row "32 MiB, atftp 1468 windowsize 8, MB/s" w8
row "20 clients x 4 MiB at once, MB/s total" conc
row "upload 32 MiB (512), MB/s" up
row "request to first DATA, us (median of 50)" first
if wanted first; then
  printf '(request to first DATA, every round: %s)\n' "$(for s in "${servers[@]}"; do
    printf '%s: %s; ' "$s" "$(tr '\n' ' ' < "$work/$s.first")"; done)"
fi
row "RSS per waiting transfer, KiB (50 held)" mem
}

lossy_part() {
local files=$work/files
mkdir -p "$files"
head -c $((1 << 20)) /dev/urandom > "$files/1m.dat"
head -c $((64 << 10)) /dev/urandom > "$files/64k.dat"
head -c $((4 << 20)) /dev/urandom > "$files/4m.dat"
local results=$work/lossy.txt
: > "$results"

# condition  file  limit (s)  all at once. The limits let tftp-hpa's put
# through, which resends a lost DATA only after 5 s of silence.
local conditions=(
  "clean 1m 30 no"
  "loss1 1m 400 yes"
  "loss10 64k 300 yes"
  "dup5 4m 30 no"
  "lostdata 1m 60 no"
  "lostack 1m 60 no"
)
local c cond file limit together r s t dir kids
for c in "${conditions[@]}"; do
  read -r cond file limit together <<< "$c"
  [[ " $conditions_run " == *" $cond "* ]] || continue
  echo "== $cond" >&2
  kids=()
  for r in $(seq "$lossy_runs"); do
    for s in "${servers[@]}"; do
      for t in "${transfers[@]}"; do
        [ "$s" = dnsmasq ] && [ "${t#*:}" = put ] && continue
        dir=$work/lossy/$cond/$s/${t/:/-}/$r
        mkdir -p "$dir"
        ORB_BENCH_ONE=1 ORB_BENCH_WORK=$work unshare -n "$0" "$ours" "$probe" \
          "$cond" "$s" "${t%:*}" "${t#*:}" "$files/$file.dat" "$limit" "$dir" > "$dir/result" 2>&1 &
        if [ "$together" = yes ]; then kids+=($!); else wait $!; fi
      done
    done
  done
  [ ${#kids[@]} -eq 0 ] || wait "${kids[@]}"
  for dir in "$work/lossy/$cond"/*/*/*; do
    IFS=/ read -r s t r <<< "${dir#"$work/lossy/$cond/"}"
    echo "$cond $s $t $r $(head -n 1 "$dir/result")" >> "$results"
  done
done

echo
echo "Per client and condition: transfers completed of $lossy_runs, median seconds of those"
echo "(crawl: still going at the limit; fail: ended with an error or a wrong copy)"
local titles=(
  "clean 1 MiB, limit 30 s|clean"
  "1% loss (random), 1 MiB, limit 400 s, all at once|loss1"
  "10% loss (random), 64 KiB, limit 300 s, all at once|loss10"
  "5% duplication (random), 4 MiB, limit 30 s|dup5"
  "the 200th DATA lost, 1 MiB, limit 60 s|lostdata"
  "the 200th ACK lost, 1 MiB, limit 60 s|lostack"
)
local title
for title in "${titles[@]}"; do
  cond=${title#*|}
  [[ " $conditions_run " == *" $cond "* ]] || continue
  printf '\n%s\n' "${title%|*}"
  printf '%-14s %-22s %-22s %-22s %-22s\n' client "${servers[@]}"
  for t in "${transfers[@]}"; do
    printf '%-14s' "${t/:/ }"
    for s in "${servers[@]}"; do
      printf ' %-22s' "$(awk -v c="$cond" -v s="$s" -v t="${t/:/-}" '
        $1 == c && $2 == s && $3 == t {
          n++
          if ($5 == "ok") ok[++k] = $6; else bad[$5]++
        }
        END {
          if (n == 0) { printf "-"; exit }
          for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (ok[j] < ok[i]) { x = ok[i]; ok[i] = ok[j]; ok[j] = x }
          cell = (k + 0) "/" n
          if (k > 0) cell = cell " " sprintf("%.1f", ok[int((k + 1) / 2)])
          for (b in bad) cell = cell " " bad[b] b
          printf "%s", cell
        }' "$results")"
    done
    echo
  done
done

if [[ " $conditions_run " == *" dup5 "* ]]; then
echo
echo "5% duplication: DATA packets sent per block in gets (median of the completed ones)"
printf '%-14s %-12s %-12s %-12s %-12s\n' client "${servers[@]}"
for t in "${transfers[@]}"; do
  [ "${t#*:}" = get ] || continue
  printf '%-14s' "${t/:/ }"
  for s in "${servers[@]}"; do
    printf ' %-12s' "$(awk -v s="$s" -v t="${t/:/-}" '
      $1 == "dup5" && $2 == s && $3 == t && $5 == "ok" { v[++k] = $7 / $8 }
      END {
        if (k == 0) { printf "-"; exit }
        for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (v[j] < v[i]) { x = v[i]; v[i] = v[j]; v[j] = x }
        printf "%.3f", v[int((k + 1) / 2)]
      }' "$results")"
  done
  echo
done
fi
# One line per transfer: condition server client-op round status seconds
# DATA-sent blocks [message].
[ -z "${BENCH_RAW:-}" ] || cp "$results" "$BENCH_RAW"
}

# U-Boot (Debian's u-boot-qemu ROM, QEMU TCG, e1000 on QEMU's user network)
# fetching from each server at 192.0.2.1 on this namespace's loopback, as a
# boot loader fetches from the tool: 4 KiB, then 4 MiB, with U-Boot's
# defaults and with tftpwindowsize 8; the 4 MiB fetch less the 4 KiB one
# (ARP, command, polling) per server and round, servers taken in turn in
# each round, every copy checked with U-Boot's crc32.
uboot_part() {
local files=$work/uboot
mkdir -p "$files"
head -c 4096 /dev/urandom > "$files/small.dat"
head -c $((4 << 20)) /dev/urandom > "$files/big.dat"
local small_crc big_crc
small_crc=$(uboot_file_crc "$files/small.dat")
big_crc=$(uboot_file_crc "$files/big.dat")
ip addr add 192.0.2.1/32 dev lo
bind_address=192.0.2.1
local rom=$work/root/usr/lib/u-boot/qemu-x86/u-boot.rom
UBOOT_QUIET=1 uboot_boot "$rom" "$work" || { echo "U-Boot did not come up: $(cat "$work/qemu.err")"; return 1; }
pid=$QEMU_PID
declare -A took
local r s w small big
for r in $(seq "$uboot_runs"); do
  for s in "${servers[@]}"; do
    echo "== U-Boot round $r: $s" >&2
    start_server "$s" 69 "$files" "$work/uboot-$s.log" || return 1
    pid="$QEMU_PID $server_pid"
    for w in 1 8; do
      UBOOT_QUIET=1 uboot_line "setenv tftpwindowsize $w" 10 || return 1
      UBOOT_QUIET=1 uboot_fetch small.dat 4096 60 || return 1
      small=$uboot_seconds
      [ "$uboot_crc" = "$small_crc" ] || small=fail
      UBOOT_QUIET=1 uboot_fetch big.dat $((4 << 20)) 120
      big=$uboot_seconds
      [ "$uboot_crc" = "$big_crc" ] && [ "$uboot_bytes" = $((4 << 20)) ] || big=fail
      if [ "$small" = fail ] || [ "$big" = fail ]; then
        took[$s,$w]+="fail "
      else
        took[$s,$w]+="$(awk -v a="$big" -v b="$small" 'BEGIN {printf "%.3f", a - b}') "
      fi
    done
    kill "$server_pid"
    wait "$server_pid" 2> /dev/null
    pid=$QEMU_PID
  done
done
kill "$QEMU_PID"
pid=""
bind_address=127.0.0.1
ip addr del 192.0.2.1/32 dev lo

cell() {  # values: median of the numbers, and how many failed
  local numbers fails
  numbers=$(tr ' ' '\n' <<< "$1" | grep -E '^[0-9.]+$' | median)
  fails=$(tr ' ' '\n' <<< "$1" | grep -c fail)
  echo "${numbers:--}$([ "$fails" = 0 ] || echo " ${fails}fail")"
}
printf '\nU-Boot fetching 4 MiB less 4 KiB, seconds (median of %s rounds)\n' "$uboot_runs"
printf '%-30s %10s %10s %10s %10s\n' "" "${servers[@]}"
printf '%-30s %10s %10s %10s %10s\n' "defaults (blksize 1468)" "$(cell "${took[orbeline,1]}")" \
  "$(cell "${took[tftpd-hpa,1]}")" "$(cell "${took[atftpd,1]}")" "$(cell "${took[dnsmasq,1]}")"
printf '%-30s %10s %10s %10s %10s\n' "tftpwindowsize 8" "$(cell "${took[orbeline,8]}")" \
  "$(cell "${took[tftpd-hpa,8]}")" "$(cell "${took[atftpd,8]}")" "$(cell "${took[dnsmasq,8]}")"
printf '(all rounds: %s)\n' "$(for s in "${servers[@]}"; do printf '%s: %s/ %s; ' "$s" "${took[$s,1]}" "${took[$s,8]}"; done)"
}

for part in $parts; do
  case "$part" in
  speed) speed_part ;;
  lossy) lossy_part ;;
  uboot) uboot_part ;;
  esac
done
