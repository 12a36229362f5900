#!/bin/busybox sh
# /init of the test guest: brings up the two real serial drivers (the 8250
# for ttyS1, ftdi_sio for ttyUSB0), runs the test list and powers off.
# Lines starting with "ORB-VM:" on the console are read by the host rig.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /tmp /dev/pts /dev/shm
mount -t tmpfs tmpfs /tmp
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
ip link set lo up
for m in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do
    insmod /modules/$m.ko || echo "ORB-VM: insmod $m failed"
done
i=0
while [ ! -e /dev/ttyUSB0 ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i + 1)); done
echo "ORB-VM: ready after $(cut -d' ' -f1 /proc/uptime) s"
status=0
[ -e /dev/ttyUSB0 ] || { echo "ORB-VM: no /dev/ttyUSB0"; status=1; }
if [ $status -eq 0 ]; then
    cd /tests && sh ./run.sh
    status=$?
fi
echo "ORB-VM: exit $status"
sync
poweroff -f
