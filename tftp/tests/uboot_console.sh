# U-Boot in QEMU driven through its serial console; sourced by
# uboot_test.sh and bench/tftp_bench.sh.
#
# uboot_rom CACHE_DIR      prints the path of the qemu-x86 ROM, fetched once
#                          from Debian's u-boot-qemu (apt-get download, then
#                          dpkg-deb -x; not installed); fails without it
# uboot_boot ROM LOG_DIR   starts QEMU (TCG, e1000 on its user network) and
#                          waits for U-Boot's prompt, its network set for
#                          a server at 192.0.2.1; QEMU's error output in
#                          LOG_DIR/qemu.err
# uboot_line LINE SECONDS  types LINE and waits for the next prompt
# uboot_fetch NAME SIZE    tftpboot NAME to 0x1000000 (cleared first) and
#                          crc32 it; sets uboot_seconds, uboot_rate (U-Boot's
#                          own figure), uboot_bytes, uboot_crc
# Everything U-Boot prints goes to stdout unless UBOOT_QUIET=1. Every wait
# is bounded; the caller kills $QEMU_PID at its end.

uboot_rom() {  # CACHE_DIR
  local cache=$1 rom tmp
  mkdir -p "$cache" || return 1
  rom=$(cd "$cache" && pwd)/u-boot-qemu-x86.rom
  if [ ! -s "$rom" ]; then
    tmp=$(mktemp -d "$cache/fetch.XXXXXX") || return 1
    if (cd "$tmp" && apt-get download -qq u-boot-qemu > /dev/null 2>&1) &&
      dpkg-deb -x "$tmp"/u-boot-qemu_*.deb "$tmp/x" &&
      cp "$tmp/x/usr/lib/u-boot/qemu-x86/u-boot.rom" "$rom.new"; then
      mv "$rom.new" "$rom"
    fi
    rm -rf "$tmp"
  fi
  [ -s "$rom" ] && echo "$rom"
}

uboot_console=""
# Reads the console until PATTERN has been seen since the last command, for
# at most SECONDS.
uboot_wait() {  # PATTERN SECONDS
  local deadline=$((SECONDS + $2)) chunk status
  while [[ "$uboot_console" != *"$1"* ]]; do
    [ "$SECONDS" -lt "$deadline" ] || { echo; echo "FAIL: no \"$1\" on U-Boot's console within $2 s"; return 1; }
    chunk=""
    # Up to a space, which ends the prompt: a read of a fixed count would
    # wait out its time-out after every prompt, and the fetch times with it.
    IFS= read -r -t 0.2 -n 4096 -d ' ' chunk <&"${QEMU[0]}"
    status=$?
    [ "$status" -ne 0 ] || [ "${#chunk}" -ge 4096 ] || chunk+=' '
    uboot_console+=$chunk
    [ "${UBOOT_QUIET:-0}" = 1 ] || printf '%s' "$chunk" | tr -d '\r'
    if [ "$status" -ne 0 ] && [ "$status" -le 128 ] && [ -z "$chunk" ]; then
      echo; echo "FAIL: QEMU ended: $(cat "$uboot_log/qemu.err")"
      return 1
    fi
  done
}

uboot_line() {  # LINE SECONDS
  uboot_console=""
  printf '%s\r' "$1" >&"${QEMU[1]}"
  uboot_wait $'\n=> ' "$2"
}

uboot_boot() {  # ROM LOG_DIR; status 77 when QEMU cannot run here
  uboot_log=$2
  coproc QEMU {
    exec timeout -k 5 3600 qemu-system-i386 -accel tcg -m 256 -nodefaults -no-user-config \
      -display none -no-reboot -bios "$1" \
      -netdev user,id=net0,net=10.0.2.0/24 -device e1000,netdev=net0 \
      -serial stdio 2> "$uboot_log/qemu.err"
  }
  if ! uboot_wait "Hit any key to stop autoboot" 60; then
    grep -q "Could not access KVM\|failed to initialize\|Could not open" "$uboot_log/qemu.err" && return 77
    return 1
  fi
  printf ' ' >&"${QEMU[1]}"
  uboot_console=""
  uboot_wait "=> " 20 || return 1
  uboot_line "setenv ipaddr 10.0.2.15; setenv gatewayip 10.0.2.2; setenv netmask 255.255.255.0; setenv serverip 192.0.2.1" 10
}

uboot_fetch() {  # NAME SIZE [SECONDS]
  local t0 t1
  uboot_bytes="" uboot_crc="" uboot_rate="" uboot_seconds=""
  uboot_line "mw.b 1000000 0 $(printf '%x' "$2")" 10 || return 1
  t0=$(date +%s%N)
  uboot_line "tftpboot 1000000 $1" "${3:-240}" || return 1
  t1=$(date +%s%N)
  uboot_seconds=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", (b - a) / 1e9}')
  uboot_bytes=$(sed -n 's/.*Bytes transferred = \([0-9]*\).*/\1/p' <<< "$uboot_console" | tail -n 1)
  uboot_rate=$(tr -d '\r' <<< "$uboot_console" | sed -n 's/^[[:space:]]*\([0-9.]* [KM]iB\/s\)$/\1/p' | tail -n 1)
  uboot_line "crc32 1000000 \${filesize}" 20 || return 1
  uboot_crc=$(sed -n 's/.*==> \([0-9a-f]*\).*/\1/p' <<< "$uboot_console" | tail -n 1)
}

# CRC-32 of FILE as U-Boot's crc32 prints it, from gzip's trailer (which
# holds it least significant byte first).
uboot_file_crc() {  # FILE
  gzip -c "$1" | tail -c 8 | head -c 4 | od -An -tx4 | tr -d ' \n'
}
