#!/bin/sh
# Inside the clean root with the package installed, as root in a network
# namespace that has only loopback (deb_test.sh starts it there):
#   root_checks.sh USER VERSION
# USER, a normal user, starts each program; each must bind UDP port 69 by
# the capability the package gave it, and a copy without it must not.
set -u

user=$1
version=$2
uid=$(id -u "$user")
failures=0

fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
# A command word, not a function: a function put in the background runs in
# a subshell, and $! would name the subshell instead of the program.
as_user="setpriv --reuid=$user --regid=$user --init-groups --inh-caps=-all env HOME=/home/$user"

# Fails when anybody holds UDP port 69: the check after it would see them.
port_free() {
    ! awk '$2 ~ /:0045$/ { found = 1 } END { exit !found }' /proc/net/udp ||
        fail "port 69 is still taken before $1"
}

# Waits up to 10 s for a UDP socket of USER on port 69 (0045 in /proc).
bound_by_user() {
    i=0
    while [ $i -lt 100 ]; do
        awk -v uid="$uid" '$2 ~ /:0045$/ && $8 == uid { found = 1 } END { exit !found }' /proc/net/udp && return 0
        sleep 0.1
        i=$((i + 1))
    done
    return 1
}

# Ends a program started in the background, if it still runs.
end() { kill "$1" 2>/dev/null; wait "$1" 2>/dev/null; }

# Below the first port anybody may bind, or this proves nothing.
first=$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start)
[ "$first" -gt 69 ] || { echo "FAILED: any user may bind port 69 here (from $first on)"; exit 1; }

echo "-- capabilities"
for program in orbeline-update orbeline-flash orbeline-tftpd; do
    getcap "/usr/bin/$program" | grep -q 'cap_net_bind_service=ep' ||
        fail "/usr/bin/$program lacks cap_net_bind_service: $(getcap "/usr/bin/$program")"
done

echo "-- versions"
for program in orbeline-update orbeline-flash orbeline-tftpd; do
    line=$($as_user "$program" --version)
    echo "$line"
    case "$line" in
        "$program $version (Orbeline Update Tool "*) ;;
        *) fail "$program --version says '$line', not version $version" ;;
    esac
done

echo "-- manuals"
for program in orbeline-update orbeline-flash orbeline-tftpd; do
    man -w "$program" || fail "man -w $program finds no manual"
done
man -P cat orbeline-flash 2>/dev/null | grep -q -- '--tftp-port' || fail "man orbeline-flash does not show its options"

work=$($as_user mktemp -d)
$as_user mkdir "$work/serve" "$work/fetch"
$as_user sh -c "head -c 300000 /dev/urandom >'$work/serve/1.dat' && head -c 1000 /dev/urandom >'$work/serve/2.dat'"

echo "-- orbeline-tftpd as $user, fetched by busybox tftp"
port_free orbeline-tftpd
$as_user orbeline-tftpd "$work/serve" >"$work/tftpd.log" 2>&1 &
server=$!
if bound_by_user; then
    if ! $as_user env -C "$work/fetch" timeout 20 busybox tftp -g -r 1.dat -l 1.dat 127.0.0.1 ||
        ! cmp "$work/serve/1.dat" "$work/fetch/1.dat"; then
        fail "busybox tftp did not fetch 1.dat whole"
    fi
else
    fail "orbeline-tftpd did not bind port 69 as $user: $(cat "$work/tftpd.log")"
fi
end "$server"

# The same program without the capability: the right comes from the file.
cp /usr/bin/orbeline-tftpd "$work/plain-tftpd"
chmod 755 "$work/plain-tftpd"
if $as_user timeout 10 "$work/plain-tftpd" "$work/serve" >"$work/plain.log" 2>&1; then
    fail "a copy without the capability served port 69 as $user"
fi
grep -q "Permission denied" "$work/plain.log" || fail "the copy without the capability: $(cat "$work/plain.log")"

echo "-- orbeline-flash as $user: the server starts, then the missing port ends the run"
port_free orbeline-flash
$as_user env -C "$work/serve" timeout 30 orbeline-flash --address 127.0.0.1 /dev/ttyORB0 >"$work/flash.log" 2>&1
status=$?
if [ $status -ne 1 ] || ! grep -q "Cannot open /dev/ttyORB0" "$work/flash.log"; then
    fail "orbeline-flash ended with $status: $(cat "$work/flash.log")"
fi

echo "-- orbeline-update as $user (offscreen)"
port_free orbeline-update
$as_user env -C "$work/serve" QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work" orbeline-update \
    >"$work/window.log" 2>&1 &
window=$!
bound_by_user || fail "the window did not bind port 69 as $user: $(cat "$work/window.log")"
kill -0 "$window" 2>/dev/null || fail "the window ended by itself: $(cat "$work/window.log")"
end "$window"

rm -rf "$work"
[ $failures -eq 0 ] || exit 1
echo "-- all passed"
