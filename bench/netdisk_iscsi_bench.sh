#!/bin/bash
# iSCSI attach side by side with the peer tool, in the virtual machine, run by hand:
# tgtd serves one 8 MiB file LUN on the guest's 127.0.0.1:3260; then, best of RUNS,
#   orvik netdisk  start-up, login-host, login, list until the disk is named
#                  (less the fixed 1000 ms wait after a login); once with the
#                  device maps loaded (they name the disk), once without
#                  (--system-root /: the disk's path only)
#   iscsiadm       discovery, login, waiting for the disk in sysfs
# each timed from the guest's clock, with the ratio orvik / peer; each orvik
# session's steps in ms (its process start up to the reply to a first no-op
# line, then each command, the login's fixed wait included) and the session
# timed from that reply; the process start of both (a session that reads no
# line, ten times); with BEFORE_DIR, an earlier build's orvik (program and libraries) runs the same session too, so
# figures before and after a change come from one boot.
# Usage: bench/netdisk_iscsi_bench.sh BUILD_DIR [BEFORE_DIR]   (folders of built orvik programs)
set -euo pipefail
build=$(cd "${1:?usage: netdisk_iscsi_bench.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
runs=${RUNS:-3}
work=$(mktemp -d /tmp/orvik-netdisk-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
before_files=
if [ -n "${2:-}" ]; then
  before=$(cd "$2" && pwd)
  tar -C "$before" -chf "$work/before.tar" orvik liborvik.so.0 libkelbrin.so libresource.so
  before_files=$work/before.tar
fi

cat > "$work/guest.sh" <<GUEST
#!/bin/sh
T=iqn.2026-12.org.orvik:bench
RUNS=$runs
BEFORE=${before_files:+1}
GUEST
cat >> "$work/guest.sh" <<'GUEST'
now() { read -r up idle < /proc/uptime; f=${up#*.}; f=${f#0}; echo $(( ${up%.*} * 1000 + f * 10 )); }
disk_present() { for d in /sys/class/iscsi_session/session*/device/target*/*/block/sd*; do [ -e "$d" ] && return 0; done; return 1; }
busybox dd if=/dev/zero of=/tmp/lun.img bs=1M count=8 2>/dev/null
mkdir -p /run/lock /run/tgtd
: > /etc/iscsi/iscsid_auth.conf
tgtd; sleep 1
tgtadm --lld iscsi --op new --mode target --tid 1 -T $T
tgtadm --lld iscsi --op new --mode logicalunit --tid 1 --lun 1 -b /tmp/lun.img
tgtadm --lld iscsi --op bind --mode target --tid 1 -I ALL
iscsid; sleep 1
if [ -n "$BEFORE" ]; then mkdir -p /test/before && busybox tar -C /test/before -xf /test/before.tar; fi
# orvik_run ARGS PATTERN [FOLDER]: one orvik netdisk session (the program and
# libraries of FOLDER, else /test) through two FIFOs, from its start to the
# first "iscsi list" line matching PATTERN, less the 1000 ms wait.
orvik_run() {
  rm -f /tmp/in /tmp/out; busybox mkfifo /tmp/in /tmp/out
  dir=${3:-/test}
  t2=$(now)
  LD_LIBRARY_PATH=$dir $dir/orvik netdisk $1 < /tmp/in > /tmp/out 2> /dev/null &
  exec 3> /tmp/in 4< /tmp/out
  # A no-op line first: the session is ready (its process started, its
  # library loaded) when the reply comes; the library's own part is timed from there.
  echo "wait 0" >&3
  while read -r reply <&4; do case "$reply" in ok) break;; error*) exit 1;; esac; done
  ts=$(now); ready=$ts; steps=" process $((ts - t2))"
  for line in "iscsi start" "iscsi login-host 127.0.0.1 3260" "iscsi login 127.0.0.1 3260 $T"; do
    echo "$line" >&3
    while read -r reply <&4; do case "$reply" in ok) break;; error*) echo "BENCH-ERROR $line: $reply" >&2; exit 1;; esac; done
    tn=$(now); steps="$steps ${line#iscsi } $((tn - ts))"; ts=$tn
  done
  named= lists=0
  while [ -z "$named" ]; do
    echo "iscsi list" >&3
    lists=$((lists + 1))
    while read -r reply <&4; do case "$reply" in $2) named=1;; ok|error*) break;; esac; done
  done
  t3=$(now)
  echo "BENCH steps ($dir $1):$steps, $lists list(s) $((t3 - ts)) ms; from ready $((t3 - ready - 1000)) ms" >&2
  exec 3>&- 4<&-
  wait
  while disk_present; do sleep 0.02; done
  echo $((t3 - t2 - 1000))
}
best_peer=999999; best_orvik=999999; best_bare=999999; best_before=999999
i=0
while [ $i -lt $RUNS ]; do
  i=$((i + 1))
  t0=$(now)
  iscsiadm -m discovery -p 127.0.0.1:3260 -t st > /dev/null
  iscsiadm -m node -p 127.0.0.1:3260 -T $T -l > /dev/null
  until disk_present; do sleep 0.02; done
  t1=$(now)
  iscsiadm -m node -p 127.0.0.1:3260 -T $T -u > /dev/null
  while disk_present; do sleep 0.02; done
  peer=$((t1 - t0)); [ $peer -lt $best_peer ] && best_peer=$peer

  orvik=$(orvik_run "" "disk /devices/* sd*"); [ $orvik -lt $best_orvik ] && best_orvik=$orvik
  bare=$(orvik_run "--system-root /" "disk /devices/*"); [ $bare -lt $best_bare ] && best_bare=$bare
  older=
  if [ -n "$BEFORE" ]; then
    older=$(orvik_run "" "disk /devices/* sd*" /test/before); [ $older -lt $best_before ] && best_before=$older
    older=", orvik before ${older} ms"
  fi
  echo "BENCH run $i: iscsiadm ${peer} ms, orvik ${orvik} ms, orvik without the device maps ${bare} ms$older"
done
[ -n "$BEFORE" ] && echo "BENCH best before: orvik ${best_before} ms (ratio $((best_before * 100 / best_peer))%)"
# Process start: ten runs of an orvik session that reads no line (under an
# empty root, so no subsystem and no map load), against ten starts of the peer.
starts() {
  t4=$(now)
  for k in 1 2 3 4 5 6 7 8 9 10; do "$@" < /dev/null > /dev/null 2>&1; done
  echo $(( ($(now) - t4) / 10 ))
}
mkdir -p /tmp/empty-root
start_line="BENCH process start (each of ten): iscsiadm --version $(starts iscsiadm --version) ms,"
export LD_LIBRARY_PATH=/test
start_line="$start_line orvik $(starts /test/orvik netdisk --system-root /tmp/empty-root) ms"
export LD_LIBRARY_PATH=/test/before
[ -n "$BEFORE" ] && start_line="$start_line, orvik before $(starts /test/before/orvik netdisk --system-root /tmp/empty-root) ms"
unset LD_LIBRARY_PATH
echo "$start_line"
echo "BENCH best: iscsiadm ${best_peer} ms, orvik ${best_orvik} ms (ratio $((best_orvik * 100 / best_peer))%)," \
  "orvik without the device maps ${best_bare} ms (ratio $((best_bare * 100 / best_peer))%)"
GUEST
chmod 0755 "$work/guest.sh"
ORVIK_VM_FILES="$build/orvik $build/liborvik.so.0 $build/libkelbrin.so $build/libresource.so $before_files" \
  bash "$here/../tests/vm/run_vm.sh" "$work/vm" "$work/guest.sh" || true
grep -a "BENCH" "$work/vm/console.log" || { tail -30 "$work/vm/console.log"; exit 1; }
