# Sourced by the benchmarks: measure ARGV... runs the command three times with its output
# discarded and prints one line: the best wall time, that run's peak resident memory, the
# bytes it read and its exit status.
measure() {
  python3 - "$@" <<'PY'
import os, sys, time
argv = sys.argv[1:]
best = None
for _ in range(3):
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
    if best is None or run[0] < best[0]:
        best = run
print("%-48s %8.3f s %9d KiB %10.1f MiB  exit %d" % (" ".join(os.path.basename(a) for a in argv)[:48],
      best[0], best[1], best[2] / 1048576.0, best[3]))
PY
}
