# shellcheck shell=bash
# The simulated device of the shell rigs that run a whole update (the X11
# window, the Windows window and the flasher under wine), and the compares
# after the run: what it received against the script's oracle, what it
# fetched against the served images. The caller defines fail().
#   device_start DIR IMAGES DEVSIM [DEVSIM-OPTION...]
#       starts the device expecting IMAGES/1.dat and IMAGES/2.dat; its
#       record, the images it fetched and its output go to DIR (record,
#       fetched/, devsim.log). Sets device_pid and device_port.
#   device_expect_script EXPECTED_SCRIPT ADDRESS USER first-half|whole
#       the record is the oracle's bytes, every one, in order
#   device_expect_images [IMAGE...]
#       each named image fetched exact; 2.dat, unless named, never fetched

device_pid=""
device_port=""
device_dir=""
device_images=""

device_start() {
  device_dir=$1 device_images=$2
  local devsim=$3
  shift 3
  "$devsim" --record "$device_dir/record" --fetched-dir "$device_dir/fetched" \
    --expect "1.dat=$device_images/1.dat" --expect "2.dat=$device_images/2.dat" "$@" \
    >"$device_dir/devsim.log" 2>&1 &
  device_pid=$!
  device_port=""
  for _ in $(seq 100); do
    device_port=$(sed -n 's/^Port: //p' "$device_dir/devsim.log")
    [ -n "$device_port" ] && return 0
    kill -0 "$device_pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "the simulated device named no port: $(cat "$device_dir/devsim.log")"
}

device_expect_script() {
  local oracle=$1 address=$2 user=$3 part=$4
  "$oracle" "$address" "$user" "$part" >"$device_dir/expected" || fail "no script from $oracle"
  cmp "$device_dir/record" "$device_dir/expected" ||
    fail "the device received other bytes than the script's:
$(od -c "$device_dir/record" | head -40)
expected:
$(od -c "$device_dir/expected" | head -40)
device log: $(tail -n 20 "$device_dir/devsim.log")"
}

device_expect_images() {
  local image
  for image in "$@"; do
    cmp "$device_dir/fetched/$image" "$device_images/$image" ||
      fail "the device fetched another $image: $(tail -n 20 "$device_dir/devsim.log")"
  done
  case " $* " in
    *" 2.dat "*) ;;
    *) [ ! -e "$device_dir/fetched/2.dat" ] || fail "2.dat was fetched in a run that must not reach it" ;;
  esac
}
