#!/bin/bash
# Process start of the orvik driver side by side with peer tools' start, run by hand:
#   orvik version                              the cheapest verb (no catalogue text, no device)
#   orvik netdisk --system-root EMPTY </dev/null   a network-disk session that reads no line
#   iscsiadm --version, fsck.jfs -V            the peers of the iSCSI and JFS benchmarks
# with BEFORE_DIR, an earlier build's orvik (program and libraries beside it) runs the same.
# All programs run in turn in one loop, RUNS rounds (default 200); for each: the best and the
# median wall time from spawn to exit, the minor page faults of the best run, and (when
# valgrind is installed) the instructions of one run, the dynamic loader's included.
# Usage: bench/startup_bench.sh BUILD_DIR [BEFORE_DIR]   (folders holding orvik and liborvik.so.0)
# An orvik command that fails once before the loop (a verb the build lacks) is left out with a line
# that says so. With MEASURE_LOG set (bench/measure.sh), each program's times and instructions are
# appended to that file as one JSON line.
set -euo pipefail
build=$(cd "${1:?usage: startup_bench.sh BUILD_DIR [BEFORE_DIR]}" && pwd)
before=
if [ -n "${2:-}" ]; then before=$(cd "$2" && pwd); fi
runs=${RUNS:-200}
work=$(mktemp -d /tmp/orvik-startup-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/empty-root"

# One program a line: its label, then its argument vector separated by tabs.
programs=$work/programs
add() {
  local label=$1
  shift
  local IFS=$'\t'
  printf '%s\t%s\n' "$label" "$*" >> "$programs"
}
for dir_label in "orvik:$build" ${before:+"before:$before"}; do
  label=${dir_label%%:*}
  dir=${dir_label#*:}
  for verb in version netdisk; do
    args=("$dir/orvik" "$verb")
    name="$label $verb"
    if [[ $verb == netdisk ]]; then args+=(--system-root "$work/empty-root"); name="$name (no line)"; fi
    status=0
    "${args[@]}" < /dev/null > /dev/null 2>&1 || status=$?
    if ((status == 0)); then add "$name" "${args[@]}"; else echo "$name: not run, exit $status (the build lacks it)"; fi
  done
done
for peer in "iscsiadm --version" "fsck.jfs -V"; do
  # shellcheck disable=SC2086
  if command -v ${peer%% *} > /dev/null; then add "$peer" $(command -v ${peer%% *}) ${peer#* }; fi
done

echo "startup: $runs rounds, load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"
python3 - "$programs" "$runs" <<'PY'
import os, shutil, subprocess, sys, time
programs = [line.rstrip("\n").split("\t") for line in open(sys.argv[1]) if line.strip()]
runs = int(sys.argv[2])
null = os.open(os.devnull, os.O_RDWR)
times = {p[0]: [] for p in programs}
faults = {}
for _ in range(runs):
    for label, *argv in programs:
        start = time.monotonic_ns()
        pid = os.posix_spawn(argv[0], argv, os.environ,
                             file_actions=[(os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, null, 1),
                                           (os.POSIX_SPAWN_DUP2, null, 2)])
        _, status, usage = os.wait4(pid, 0)
        wall = (time.monotonic_ns() - start) / 1e6
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit("startup: %s exited %d" % (label, os.waitstatus_to_exitcode(status)))
        if not times[label] or wall < min(times[label]):
            faults[label] = usage.ru_minflt
        times[label].append(wall)

def instructions(argv):
    if shutil.which("valgrind") is None:
        return "-"
    out = os.path.join(os.path.dirname(sys.argv[1]), "callgrind.out")
    r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + argv,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    for line in r.stderr.splitlines():
        if "Collected :" in line:
            return "%.2f M" % (int(line.split(":")[-1].strip().replace(",", "")) / 1e6)
    return "?"

print("%-28s %9s %9s %8s %14s" % ("", "best ms", "median ms", "faults", "instructions"))
for label, *argv in programs:
    t = sorted(times[label])
    counted = instructions(argv)
    print("%-28s %9.2f %9.2f %8d %14s" % (label, t[0], t[len(t) // 2], faults[label], counted))
    if os.environ.get("MEASURE_LOG"):
        import json
        record = {"name": label, "argv": argv, "real": [os.path.realpath(a) if os.path.exists(a) else a for a in argv],
                  "wall": [w / 1000.0 for w in times[label]], "faults": [faults[label]]}
        if counted.endswith(" M"):
            record["instructions"] = [int(float(counted[:-2]) * 1e6)]
        with open(os.environ["MEASURE_LOG"], "a") as f:
            f.write(json.dumps(record) + "\n")
PY
