#!/bin/bash
# A whole update through the Windows window under wine, measured per thread:
# the simulated device on a pseudo-terminal that wine offers as COM5, the
# window on an Xvfb of the script's own, in a network namespace of its own
# (the window serves TFTP on port 69). From the click on Start to the
# outcome box, thread_times.py samples the processor time of every thread
# of the window's process, of wineserver and of wine's other processes in
# the prefix (explorer.exe, services.exe...); perf counts the threads the
# window's process created. "ours" is the window's first thread (the UI
# thread) with the threads the program names "orb ...": the serial monitor
# (orb comm), the run (orb run), TFTP (orb udp, orb tftp) and the log
# (orb log); the rest of the process is wine's. A Linux thread takes its
# creator's name, so wine's threads started from ours count as ours: ours
# are at most that; "long-lived" leaves out the named threads seen in less
# than half of the samples (wine's thread per serial wait among them).
#
#   window_run_bench.sh PROGRAM.exe DEVSIM [RUNS [failure|success]]
#
# RUNS default 3 (the medians are printed at the end); failure (default) is
# a run of about 80 s that the device fails after the first image, success
# the whole update of about 440 s. BENCH_CONSOLE=0 leaves "Console Monitor"
# unticked (by default it is ticked a second after Start, as a technician
# watching the device does).
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
. "$here/../../app/qt/tests/x11_lib.sh"
. "$here/../../testsupport/device_rig.sh"
. "$here/wine_lib.sh"
program=$(readlink -f "$1")
devsim=$(readlink -f "$2")
runs=${3:-3}
outcome=${4:-failure}
x11_enter_netns "$0" "$@"
work=$x11_work

case $outcome in
  failure) device_options=(--fail) box='^ERROR$' limit=200 ;;
  success) device_options=() box='^Infomation$' limit=560 ;;
  *) fail "the outcome is failure or success, not $outcome" ;;
esac
command -v wine >/dev/null || skip "wine is missing"
x11_start_display
x11_start_wm
export HOME=$work/home
mkdir -p "$HOME"
bench_start_wine
trap 'wineserver -k 2>/dev/null || true; x11_cleanup' EXIT

# The prefix's processes other than the window and wineserver.
wine_helpers() {
  local p comm
  for p in /proc/[0-9]*; do
    [ "${p#/proc/}" = "$1" ] || [ "${p#/proc/}" = "$2" ] && continue
    { comm=$(<"$p/comm"); } 2>/dev/null || continue
    case $comm in *.exe) ;; *) continue ;; esac
    tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qx "WINEPREFIX=$WINEPREFIX" || continue
    echo "$comm=${p#/proc/}"
  done
}

summaries=()
for run in $(seq "$runs"); do
  dir=$work/run$run
  mkdir -p "$dir"
  head -c 307200 /dev/urandom >"$dir/1.dat"
  head -c 204801 /dev/urandom >"$dir/2.dat"
  device_start "$dir" "$dir" "$devsim" --user technician --source-address 127.0.0.2 "${device_options[@]}"
  x11_track "$device_pid"
  # A port mapped while wineserver runs is seen only after it restarts.
  wine reg add 'HKLM\Software\Wine\Ports' /v COM5 /d "$device_port" /f >/dev/null 2>&1
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  # In the foreground, so that its process is known.
  wineserver -p -f >/dev/null 2>&1 &
  server=$!
  (cd "$dir" && exec wine "$program" >"$dir/program.log" 2>&1) &
  pid=$!
  wid=$(x11_wait_window "^Orbeline Update Tool [0-9]{6}$" 60) || fail "no window: $(cat "$dir/program.log")"
  sleep 0.5
  x11_activate "$wid"
  xdotool mousemove --window "$wid" 140 26 click 1 key ctrl+a type --delay 30 COM5
  xdotool mousemove --window "$wid" 180 58 click 1 key ctrl+a type --delay 30 technician

  rm -f "$dir/stop"
  mapfile -t helpers < <(wine_helpers "$pid" "$server")
  python3 "$here/thread_times.py" "$dir/stop" 0.25 window="$pid" wineserver="$server" "${helpers[@]}" \
    >"$dir/times" &
  sampler=$!
  for _ in $(seq 100); do [ -s "$dir/times" ] && break; sleep 0.05; done
  perf stat -x, -e syscalls:sys_enter_clone,syscalls:sys_enter_clone3 -p "$pid" -o "$dir/perf" \
    -- sh -c 'while [ ! -e "$1" ]; do sleep 0.2; done' - "$dir/stop" >/dev/null 2>&1 &
  perf=$!
  x11_click_start "$wid"
  started=$EPOCHREALTIME
  # Where wine lists COM5 as one of the machine's own ports, Start warns
  # that the device cannot reach the loopback address; the run goes on.
  if warning=$(x11_wait_window '^orbeline-update$' 3); then
    x11_dismiss_box "$warning" '^orbeline-update$'
  fi
  if [ "${BENCH_CONSOLE:-1}" = 1 ]; then
    sleep 1
    x11_click_console_monitor "$wid"
  fi
  x11_wait_window "$box" "$limit" >/dev/null || fail "no outcome box within $limit s: $(tail -5 "$dir/devsim.log")"
  elapsed=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
  touch "$dir/stop"
  wait "$sampler"
  wait "$perf" 2>/dev/null || true
  clones=$(awk -F, '/sys_enter_clone/ { n += $1 } END { print n + 0 }' "$dir/perf" 2>/dev/null || echo 0)
  echo "run $run: the outcome box after $elapsed s; the window's process created $(awk -v c="$clones" \
    -v e="$elapsed" 'BEGIN { printf "%.1f", c / e }') threads a second"
  grep -v '^summary\|^sampling$' "$dir/times" | sed 's/^/  /'
  summaries+=("$(awk '/^summary window / { w = $3; o = $4; l = $5 } /^summary wineserver / { s = $3 }
    /^summary / && $2 != "window" && $2 != "wineserver" { h += $3 }
    END { printf "%.2f %.2f %.2f %.2f %.2f %.2f\n", o, w - o, s, h + 0, l, w }' "$dir/times")")
  echo "  run $run, % of a core: ours at most, wine's in the window's process at least, wineserver," \
    "wine's other processes, ours long-lived, the window's process: ${summaries[-1]}"
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  kill "$device_pid" 2>/dev/null || true
  wait "$device_pid" 2>/dev/null || true
done

# Medians over the runs, each a share of one core.
printf '%s\n' "${summaries[@]}" | awk '
  function median(column,   i, j, t, v, n) {
    n = 0
    for (i = 1; i <= NR; i++) v[++n] = row[i, column]
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  { for (c = 1; c <= 6; c++) row[NR, c] = $c }
  END {
    printf "median of %d runs, %% of a core: the window'"'"'s process %.2f: ours at most %.2f (long-lived %.2f), wine'"'"'s at least %.2f; wineserver %.2f; wine'"'"'s other processes %.2f\n",
      NR, median(6), median(1), median(5), median(2), median(3), median(4)
  }'
