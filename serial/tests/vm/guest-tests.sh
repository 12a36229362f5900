# The test list of the guest, run by its /init in /tests. Each program's
# failure makes the guest's result 1; every program runs anyway.
status=0
export GTEST_COLOR=no XDG_RUNTIME_DIR=/tmp
run() {
    echo "ORB-VM: run $*"
    local start=$(cut -d' ' -f1 /proc/uptime)
    "$@" || status=1
    echo "ORB-VM: done $1 after $(awk "BEGIN{print $(cut -d' ' -f1 /proc/uptime) - $start}") s"
}
# A sign of life every 10 s: a test that stands still while these go on is
# stuck in itself, not in a frozen machine.
(while sleep 10; do echo "ORB-VM: alive at $(cut -d' ' -f1 /proc/uptime) s"; done) &
# The 8250 driver registers ttyS0-3; QEMU gives UARTs to ttyS0 and ttyS1 only.
ORB_EXPECTED_SERIAL_PORTS="/dev/ttyS0 /dev/ttyS1 /dev/ttyUSB0" \
    run ./sysinfo_tests --gtest_filter='SerialPortList.*'
# The layer and the component with the adapter as the port and the UART as
# the device, then the other way round for what the UART's driver does alone.
ORB_SERIAL_PAIR=/dev/ttyUSB0:/dev/ttyS1 ORB_VM_REQUESTS=/dev/console \
    run ./serial_tests --gtest_filter='CommPty*:SerialIo*:*PairRate*:PairApi*:PairBreak*:PairUnplug*'
ORB_SERIAL_PAIR=/dev/ttyS1:/dev/ttyUSB0 ORB_VM_REQUESTS=/dev/console \
    run ./serial_tests --gtest_filter='SerialIo*:*PairRate*:PairApi*:PairBreak*'
# Whole updates: the window on ttyUSB0, the simulated device on ttyS1, the
# TFTP server on loopback. The two cases that act as another user are left
# to the pseudo-terminal run: they are about rights on the device node, not
# about the driver.
QT_QPA_PLATFORM=offscreen ORB_SERIAL_PAIR=/dev/ttyUSB0:/dev/ttyS1 ORB_VM_REQUESTS=/dev/console \
    run ./update_tests --gtest_filter='UpdateRun.*:RealPortUnplug*:-UpdateRun.a_port_that_does_not_open_*:UpdateRun.a_folder_that_takes_no_log_*'
exit $status
