# Sourced by the benchmarks. Two measuring loops (MEASURE_RUNS runs each, three unless set):
#
# measure ARGV...
#   runs the command MEASURE_RUNS times with its output discarded and prints one line: the best wall
#   time, that run's peak resident memory, the bytes it read and its exit status.
#
# measure_fresh NAME PREPARE CHECK ARGV...
#   for tools that change their input: before each run the shell command PREPARE makes
#   fresh inputs (untimed, followed by a sync), the command runs timed, then the shell command
#   CHECK ("" for none) judges the result. One line: NAME, the best wall time, that run's CPU time
#   (user + system, its children included), its peak resident memory, the bytes it wrote (the
#   kernel's block-output count, 512-byte units), its exit status and the worst status CHECK gave.
#   With MEASURE_HOLDS set to a file, also the bytes that file holds on disk after the best run.
#   With MEASURE_BEST set to a file, the best run's figures are also written there, one line of
#   numbers for the script's own ratios: wall s, CPU s, peak KiB, bytes written, exit, check.
#   A command whose time should include the flush of its writes ends in "sync" (use sh -c).
#
# With MEASURE_LOG set to a file, both also append one JSON line per command to it, with every
# run's figures (the table of bench/side_by_side.sh is built from these lines); with
# MEASURE_INSTRUCTIONS=1 as well, a command of measure whose program is named orvik runs once more
# under callgrind and the line holds its instructions. Scripts with measuring loops of their own
# log through measure_log.
#
# measure_log KEY=VALUE... -- ARGV...
#   appends one such line for a run measured elsewhere: name, wall, cpu (seconds), peak (KiB),
#   written, read, holds (bytes), exit, instructions; ARGV is the command that was measured.
measure() {
  python3 - "$@" <<'PY'
import os, sys, time
argv = sys.argv[1:]
best = None
runs = []
for _ in range(int(os.environ.get("MEASURE_RUNS", "3"))):
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        fd = os.open(os.devnull, os.O_WRONLY)
        os.dup2(fd, 1); os.dup2(fd, 2)
        os.execvp(argv[0], argv)
    rchar = 0
    while True:
        try:
            with open("/proc/%d/io" % pid) as f:
                for line in f:
                    if line.startswith("rchar:"):
                        rchar = max(rchar, int(line.split()[1]))
        except OSError:
            pass
        done, status, usage = os.wait4(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.002)
    wall = time.monotonic() - start
    run = (wall, usage.ru_maxrss, rchar, os.waitstatus_to_exitcode(status))
    runs.append(run + (usage.ru_utime + usage.ru_stime,))
    if best is None or run[0] < best[0]:
        best = run
if os.environ.get("MEASURE_LOG"):
    import json, subprocess
    record = {"argv": argv, "real": [os.path.realpath(a) if os.path.exists(a) else a for a in argv],
              "wall": [r[0] for r in runs], "cpu": [r[4] for r in runs], "peak": [r[1] for r in runs],
              "read": [r[2] for r in runs], "exit": [r[3] for r in runs]}
    if os.environ.get("MEASURE_INSTRUCTIONS") == "1" and os.path.basename(os.path.realpath(argv[0])) == "orvik":
        r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + argv,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        for line in r.stderr.splitlines():
            if "Collected :" in line:
                record["instructions"] = int(line.split(":")[-1].strip().replace(",", ""))
    with open(os.environ["MEASURE_LOG"], "a") as f:
        f.write(json.dumps(record) + "\n")
print("%-48s %8.3f s %9d KiB %10.1f MiB  exit %d" % (" ".join(os.path.basename(a) for a in argv)[:48],
      best[0], best[1], best[2] / 1048576.0, best[3]))
PY
}

measure_fresh() {
  python3 - "$@" <<'PY'
import os, subprocess, sys, time
name, prepare, check, argv = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
holds = os.environ.get("MEASURE_HOLDS", "")
record = os.environ.get("MEASURE_BEST", "")
quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
best, worst_check = None, 0
runs = []
for _ in range(int(os.environ.get("MEASURE_RUNS", "3"))):
    if prepare:
        subprocess.run(["sh", "-c", prepare], check=True)
    os.sync()
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        fd = os.open(os.devnull, os.O_RDWR)
        os.dup2(fd, 0); os.dup2(fd, 1); os.dup2(fd, 2)
        os.execvp(argv[0], argv)
    _, status, usage = os.wait4(pid, 0)
    wall = time.monotonic() - start
    held = os.stat(holds).st_blocks * 512 if holds else 0
    run = (wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss, usage.ru_oublock * 512, held,
           os.waitstatus_to_exitcode(status))
    runs.append(run)
    if check:
        worst_check = max(worst_check, subprocess.run(["sh", "-c", check], **quiet).returncode)
    if best is None or run[0] < best[0]:
        best = run
if os.environ.get("MEASURE_LOG"):
    import json
    logged = {"name": name, "argv": argv, "real": [os.path.realpath(a) if os.path.exists(a) else a for a in argv],
              "wall": [r[0] for r in runs], "cpu": [r[1] for r in runs], "peak": [r[2] for r in runs],
              "written": [r[3] for r in runs], "exit": [r[5] for r in runs], "check": worst_check}
    if holds:
        logged["holds"] = [r[4] for r in runs]
    with open(os.environ["MEASURE_LOG"], "a") as f:
        f.write(json.dumps(logged) + "\n")
line = "%-34s %8.3f s %8.3f s %9d KiB %9.1f MiB" % (name[:34], best[0], best[1], best[2], best[3] / 1048576.0)
if holds:
    line += " %9.1f MiB" % (best[4] / 1048576.0)
line += "  exit %d" % best[5]
if check:
    line += "  check %d" % worst_check
print(line)
if record:
    with open(record, "w") as f:
        f.write("%.6f %.6f %d %d %d %d\n" % (best[0], best[1], best[2], best[3], best[5], worst_check))
PY
}

measure_log() {
  [[ -n ${MEASURE_LOG:-} ]] || return 0
  python3 - "$@" <<'PY'
import json, os, sys
args = sys.argv[1:]
cut = args.index("--") if "--" in args else len(args)
record = {}
for item in args[:cut]:
    key, _, value = item.partition("=")
    if key == "name":
        record[key] = value
    elif value != "":
        record[key] = [float(value) if "." in value else int(value)]
argv = args[cut + 1:]
record["argv"] = argv
record["real"] = [os.path.realpath(a) if os.path.exists(a) else a for a in argv]
with open(os.environ["MEASURE_LOG"], "a") as f:
    f.write(json.dumps(record) + "\n")
PY
}
