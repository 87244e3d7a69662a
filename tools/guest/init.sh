#!/bin/busybox sh
# The guest's first process: mounts the root and the working folder with a
# write layer over them, runs /job in there with its output going to the
# results share, leaves its exit code there too and powers off. Its own
# messages go to the console (the serial port).
export PATH=/bin
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1

stop() {
  echo "init: $*"
  poweroff -f
}

while read -r module; do
  insmod "/modules/$module" || stop "cannot load $module"
done </modules/order
options=trans=virtio,version=9p2000.L,msize=512000
mount -t 9p -o "$options,cache=loose,ro" root /mnt/root || stop "cannot mount the root"
mount -t 9p -o "$options,cache=loose,ro" work /mnt/work || stop "cannot mount the working folder"
mount -t 9p -o "$options" results /mnt/results || stop "cannot mount the results"
mount -t ext4 -o noinit_itable /dev/vda /mnt/rw || stop "cannot mount the write layer"
mkdir -p /mnt/rw/root/upper /mnt/rw/root/work /mnt/rw/work/upper /mnt/rw/work/work /mnt/rw/tmp
chmod 1777 /mnt/rw/tmp
mount -t overlay -o lowerdir=/mnt/root,upperdir=/mnt/rw/root/upper,workdir=/mnt/rw/root/work \
  overlay /newroot || stop "cannot mount the root's overlay"

# /proc, /sys, /dev, /run and /tmp are the guest's own. /tmp lies on ext4
# because Wine keeps DOS attributes in user.* extended attributes. The
# working folder comes last, so that one under /tmp stays in sight.
workdir=$(cat /workdir)
cd /newroot &&
  mount -t proc proc proc &&
  mount -t sysfs sysfs sys &&
  mount -t devtmpfs devtmpfs dev &&
  mkdir -p dev/pts dev/shm &&
  mount -t devpts devpts dev/pts &&
  mount -t tmpfs -o mode=1777 shm dev/shm &&
  ln -sfn /proc/self/fd dev/fd &&
  ln -sfn /proc/self/fd/0 dev/stdin &&
  ln -sfn /proc/self/fd/1 dev/stdout &&
  ln -sfn /proc/self/fd/2 dev/stderr &&
  mount -t tmpfs -o mode=755 run run &&
  mount --bind /mnt/rw/tmp tmp &&
  cp /job run/job ||
  stop "cannot set up /proc, /sys, /dev, /run or /tmp"
mkdir -p "/newroot$workdir" &&
  mount -t overlay -o lowerdir=/mnt/work,upperdir=/mnt/rw/work/upper,workdir=/mnt/rw/work/work \
    overlay "/newroot$workdir" || stop "cannot mount the working folder's overlay"
hostname guest
ip link set lo up

# The output goes to a file that the machine follows, not to a terminal:
# Wine, for one, writes to a terminal through its own console, escape
# sequences and all.
: >/mnt/results/started
chroot /newroot /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  HOME=/root USER=root LOGNAME=root SHELL=/bin/bash TERM=dumb LANG=C.UTF-8 \
  /bin/bash /run/job </dev/null >>/mnt/results/output 2>&1
status=$?
# What the job left running (a wineserver, say) ends with it.
kill -KILL -1 2>/dev/null
echo "$status" >/mnt/results/status.new
mv /mnt/results/status.new /mnt/results/status
sync
poweroff -f
