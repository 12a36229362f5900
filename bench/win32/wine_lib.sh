# Sourced by the Windows benchmarks' scripts; $work is the run's folder.

# An Xvfb of the run's own; its process id in $xvfb, DISPLAY set.
bench_start_display() {
  exec 3>"$work/display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  export DISPLAY=:$(cat "$work/display")
}

# A fresh wine prefix in $work/prefix, quiet and without installer prompts.
bench_start_wine() {
  export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  wineboot -i >/dev/null 2>&1
}
