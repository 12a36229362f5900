#!/usr/bin/env bash
# Installs what running needs and is missing, builds, and starts the Orbeline Update Tool in
# demo/ with sample images "1.dat" and "2.dat", beside a simulated device on
# a pseudo-terminal whose port name it prints. The simulated device runs as
# long as the tool does. A real device is used by picking its port in the
# tool instead; the serial ports found are printed too.
#   scripts/run-tool.sh                  with a simulated device
#   scripts/run-tool.sh --no-simulator   the tool alone, for a real device
# For tests: ORB_BUILD_DIR (default build), ORB_DEMO_DIR (default demo),
# ORB_TTY_CLASS_DIR (default /sys/class/tty).
set -euo pipefail
cd "$(dirname "$0")/.."

simulate=1
case "${1:-}" in
  "") ;;
  --no-simulator) simulate=0 ;;
  --simulate) ;;  # the default now; kept for scripts that pass it
  -h | --help)
    sed -n '2,10s/^# \{0,1\}//p' "$0"
    exit 0
    ;;
  *)
    echo "run-tool: unknown option '$1' (try --help)" >&2
    exit 2
    ;;
esac

say() { echo "run-tool: $*"; }
stop() {
  echo "run-tool: $*" >&2
  exit 1
}

# Checked first: without a desktop there is no point in building.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  stop "the tool is a desktop program and needs a desktop session, but neither DISPLAY nor WAYLAND_DISPLAY is set.
Run this from a terminal of your desktop (or over 'ssh -X'). To only build: scripts/setup.sh"
fi

build=${ORB_BUILD_DIR:-build}
demo=${ORB_DEMO_DIR:-demo}
tty_class=${ORB_TTY_CLASS_DIR:-/sys/class/tty}

scripts/setup.sh --run "$build"
program=$(readlink -f "$build/bin/orbeline-update")
devsim=$(readlink -f "$build/bin/orbeline-devsim")
[ -x "$program" ] && [ -x "$devsim" ] || stop "the build did not make $program and $devsim"

# The TFTP server inside the tool listens on UDP port 69, below the ports
# anybody may bind. A rebuilt program loses the right, so look every time.
low_ports_free() {
  local start
  start=$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start 2>/dev/null) || return 1
  [ "$start" -le 69 ]
}
if [ "$(id -u)" -ne 0 ] && ! low_ports_free &&
  ! getcap "$program" 2>/dev/null | grep -q cap_net_bind_service; then
  say "UDP port 69 (TFTP) may only be bound by root or by a program given that one right."
  say "Giving it to the tool's binary, nothing else: sudo setcap cap_net_bind_service=+ep $program"
  command -v sudo >/dev/null || stop "sudo is not installed: run the command above as root, or run this script as root."
  sudo setcap cap_net_bind_service=+ep "$program" ||
    stop "could not give the right (see above): run the command above as root, or run this script as root."
fi

# Another TFTP server would keep the tool from starting.
if command -v ss >/dev/null && [ -n "$(ss -Hlun 'sport = :69' 2>/dev/null)" ]; then
  stop "UDP port 69 is already in use by another program (a TFTP server?); stop it first:
$(ss -Hlunp 'sport = :69' 2>/dev/null)"
fi

mkdir -p "$demo"
demo=$(cd "$demo" && pwd)
[ -s "$demo/1.dat" ] || head -c 524288 /dev/urandom >"$demo/1.dat"
[ -s "$demo/2.dat" ] || head -c 262144 /dev/urandom >"$demo/2.dat"

# Serial ports as the tool lists them: a tty with a device behind it, except
# UART slots where no UART answered (type 0).
ports=()
for entry in "$tty_class"/*; do
  [ -L "$entry/device" ] || [ -e "$entry/device" ] || continue
  if [ -e "$entry/type" ]; then
    type=$(cat "$entry/type" 2>/dev/null) || continue
    [[ $type =~ ^[0-9]+$ ]] && [ "$type" -ne 0 ] || continue
  fi
  ports+=("/dev/${entry##*/}")
done

devsim_pid=""
end_device() {
  if [ -n "$devsim_pid" ]; then
    kill "$devsim_pid" 2>/dev/null || true
    wait "$devsim_pid" 2>/dev/null || true
  fi
}
trap end_device EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A UART on the board says nothing of a device behind it, so the listed
# ports are only named; the simulated device is what a first run talks to.
if [ ${#ports[@]} -gt 0 ]; then
  found="Serial ports found: ${ports[*]}."
else
  found="No serial port found."
fi
if [ "$simulate" = 0 ]; then
  say "$found Pick the one with the device in \"RS-232 COM port\" and press Start."
  say "(Without --no-simulator a simulated device is started as well.)"
else
  "$devsim" --expect "1.dat=$demo/1.dat" --expect "2.dat=$demo/2.dat" >"$demo/devsim.log" 2>&1 &
  devsim_pid=$!
  port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/^Port: //p' "$demo/devsim.log")
    [ -n "$port" ] && break
    kill -0 "$devsim_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$port" ] || stop "the simulated device did not start: $(cat "$demo/devsim.log")"
  echo
  say "A simulated device is running on $port - type that into \"RS-232 COM port\" and press Start."
  echo
  say "Its log: $demo/devsim.log. A whole update takes about 7.5 minutes."
  say "$found For a real device pick its port instead (scripts/run-tool.sh --no-simulator starts none)."
fi

say "Starting the tool in $demo (it serves 1.dat and 2.dat from there)."
status=0
(cd "$demo" && "$program") || status=$?
exit "$status"
