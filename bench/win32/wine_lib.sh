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

# The run's folder $work (named after NAME), removed at exit with the
# prefix's wine server and the display; an Xvfb and a fresh prefix in it,
# and the shell in it.
bench_begin() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  xvfb=""
  trap bench_end EXIT
  bench_start_display
  bench_start_wine
  cd "$work"
}

bench_end() {
  WINEPREFIX=$work/prefix wineserver -k 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
