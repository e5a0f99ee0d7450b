#!/usr/bin/env bash
# Every benchmark under bench/ run for two builds side by side in one run, with one table of before, after and after/before.
#
# Usage: bench/side_by_side.sh BEFORE_BUILD AFTER_BUILD [FILTER]
#        bench/side_by_side.sh --table KEPT_DIR BEFORE_BUILD AFTER_BUILD   (the table of a kept run again)
#   BEFORE_BUILD, AFTER_BUILD: build folders (each holding orvik, its libraries and bench_* programs).
#   FILTER: an extended regular expression; only benchmarks whose name (a script's file name, or
#   bench_NAME for a Google Benchmark program) matches it run, e.g. 'ext_|fat_resize'.
#   SIDE_BY_SIDE_KEEP=DIR keeps the run's figures (records/, notes.tsv, loads.tsv, logs/) in DIR.
# Each script runs once with AFTER_BUILD as its build and BEFORE_BUILD's orvik as its earlier build
# (BENCH_BEFORE, or the second build folder where a script takes one), so the two builds' rows are
# measured in turn on the same inputs; bench/measure.sh's MEASURE_LOG gives every run's figures.
# The Google Benchmark programs of both builds run in turn, GBENCH_ROUNDS times each (default 2).
# Rows: wall time (the best of N runs, with the spread max - min of those runs), CPU time, callgrind
# instructions (MEASURE_INSTRUCTIONS=1, the default: one more run of each reading orvik command;
# startup_bench.sh counts its own), peak memory, bytes written, read, or left on disk.
# Flagged (!): instructions outside +-10 %, wall times whose difference exceeds the larger of the two
# spreads. A row the older build cannot run (a verb or option it lacks) says so with its exit status.
# Benchmarks whose inputs are filled in the virtual machine are skipped with the reason.
# Environment: MEASURE_RUNS (default 3), EXT_LIST_FILES (default 30000), FAT_BENCH_GIB (default 1),
# FAT_BENCH_RUNS (default 3), NTFS_BENCH_SIZE (default 1G) and NTFS_BENCH_TREE (default resize) for
# the NTFS check and list image, STARTUP_RUNS (default 50), SIDE_BY_SIDE_OUT (a file for the table).
# Needs root (loop mounts, ntfs-3g, tmpfs) and the peer tools the scripts name.
set -euo pipefail
usage="usage: side_by_side.sh BEFORE_BUILD AFTER_BUILD [FILTER] | --table KEPT_DIR BEFORE_BUILD AFTER_BUILD"
table_only=
if [[ ${1:-} == --table ]]; then
  [[ $# -eq 4 && -d $2/records ]] || { echo "$usage" >&2; exit 16; }
  table_only=$(cd "$2" && pwd)
  shift 2
fi
[[ $# -ge 2 && $# -le 3 ]] || { echo "$usage" >&2; exit 16; }
before=$(cd "$1" && pwd) || { echo "no folder $1" >&2; exit 16; }
after=$(cd "$2" && pwd) || { echo "no folder $2" >&2; exit 16; }
filter=${3:-}
for build in "$before" "$after"; do
  [[ -x $build/orvik ]] || { echo "no orvik program in $build" >&2; exit 16; }
done
[[ $before != "$after" ]] || { echo "the two builds are one folder" >&2; exit 16; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/side-by-side.XXXXXX")
keep=${SIDE_BY_SIDE_KEEP:-}
finish() {
  if [[ -n $keep && -z $table_only ]]; then mkdir -p "$keep" && cp -a "$work/records" "$work/logs" "$work/notes.tsv" "$work/loads.tsv" "$work/incomparable.tsv" "$keep/"; fi
  rm -rf "$work"
}
trap finish EXIT
mkdir -p "$work/records" "$work/logs" "$work/gbench"
notes=$work/notes.tsv loads=$work/loads.tsv
: > "$notes"
: > "$loads"
: > "$work/incomparable.tsv"
export MEASURE_RUNS=${MEASURE_RUNS:-3}
export MEASURE_INSTRUCTIONS=${MEASURE_INSTRUCTIONS:-1}
command -v valgrind > /dev/null || MEASURE_INSTRUCTIONS=0
started=$(date -u +%H:%M:%S)

wanted() { [[ -z $filter || $1 =~ $filter ]]; }
note() { printf '%s\t%s\n' "$1" "$2" >> "$notes"; }
load() { printf '%s\t%s\t%s\n' "$1" "$(date -u +%H:%M:%S)" "$(cut -d' ' -f1-3 /proc/loadavg)" >> "$loads"; }

# run NAME [VAR=VALUE...] -- ARGV...: one script with its figures logged to records/NAME.jsonl.
run() {
  local name=$1
  shift
  wanted "$name" || return 0
  local vars=()
  while [[ $1 != -- ]]; do vars+=("$1"); shift; done
  shift
  local start=$SECONDS status=0
  load "$name"
  echo "== $name ($(date -u +%H:%M:%S), load $(cut -d' ' -f1 /proc/loadavg))" >&2
  env "${vars[@]}" MEASURE_LOG="$work/records/$name.jsonl" "$@" > "$work/logs/$name.log" 2>&1 || status=$?
  echo "   $((SECONDS - start)) s, exit $status" >&2
  if ((status != 0)); then
    note "$name" "the script ended with exit $status: $(tail -1 "$work/logs/$name.log" | cut -c1-160)"
  fi
  local line
  while IFS= read -r line; do note "$name" "$line"; done < <(grep -a -e ': not run' "$work/logs/$name.log" || true)
}

# skip NAME REASON
skip() { if wanted "$1"; then note "$1" "skipped: $2"; fi; }

# reads FAMILY IMAGE: whether the older build recognises a volume of that family (its orvik detect
# names the type the newer build names).
reads() {
  local old new
  old=$("$before/orvik" detect "$2" 2> /dev/null | head -1) || true
  new=$("$after/orvik" detect "$2" 2> /dev/null | head -1) || true
  if [[ $old == "$new" ]]; then echo "the older build recognises $1 ($old)"; else
    echo "the older build does not recognise $1 (its detect: \"$old\", the newer's: \"$new\")"; fi
}

# tabulate RECORDS NOTES LOADS: the table (defined below, called at the end).
measure_all() {
# ---- Google Benchmark programs, both builds in turn ----
gbench() {
  local program=$1 name
  name=$(basename "$program")
  wanted "$name" || return 0
  if [[ ! -x $before/$name ]]; then
    note "$name" "not run: the older tree has no such benchmark"
    return 0
  fi
  if [[ ! -x $after/$name ]]; then
    note "$name" "not run: the newer tree has no such benchmark"
    return 0
  fi
  load "$name"
  echo "== $name ($(date -u +%H:%M:%S))" >&2
  # The sector reads need a block device: a loop device of our own over a scratch file, read only.
  local loop=
  if [[ $name == bench_sector_io_bench && -z ${ORVIK_BENCH_DEVICE:-} ]]; then
    truncate -s 1G "$work/sector-io.img"
    loop=$(losetup -f --show -r "$work/sector-io.img") || loop=
  fi
  local round side
  for ((round = 0; round < ${GBENCH_ROUNDS:-2}; ++round)); do
    for side in before after; do
      local dir=$before
      [[ $side == after ]] && dir=$after
      ${loop:+env ORVIK_BENCH_DEVICE="$loop"} "$dir/$name" --benchmark_min_time="${GBENCH_MIN_TIME:-0.1}" --benchmark_out_format=json \
        --benchmark_out="$work/gbench/$name.$side.$round.json" > /dev/null 2>> "$work/logs/$name.log" ||
        note "$name" "$side build, round $round: exit $?"
    done
  done
  if [[ -n $loop ]]; then losetup -d "$loop"; rm -f "$work/sector-io.img"; fi
  python3 - "$work/records/$name.jsonl" "$work/gbench/$name".*.json <<'PY'
import json, os, sys
scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
with open(sys.argv[1], "w") as out:
    for path in sys.argv[2:]:
        side = os.path.basename(path).split(".")[-3]
        try:
            cases = json.load(open(path))["benchmarks"]
        except (OSError, ValueError, KeyError):
            continue
        for case in cases:
            if case.get("run_type", "iteration") != "iteration":
                continue
            k = scale.get(case.get("time_unit", "ns"), 1e-9)
            if case.get("error_occurred"):
                out.write(json.dumps({"build": side, "name": case["name"], "argv": [case["name"]], "exit": [1],
                                      "error": case.get("error_message", "")}) + "\n")
                continue
            out.write(json.dumps({"build": side, "name": case["name"], "argv": [case["name"]],
                                  "wall": [case["real_time"] * k], "cpu": [case["cpu_time"] * k]}) + "\n")
PY
}
while IFS= read -r program; do gbench "$program"; done < <(
  { ls "$before"/bench_* "$after"/bench_* 2> /dev/null || true; } | xargs -r -n1 basename | sort -u |
    while IFS= read -r n; do [[ -x $after/$n ]] && echo "$after/$n" || echo "$before/$n"; done)
for source in "$here"/*.cpp; do
  n=bench_$(basename "$source" .cpp)
  if [[ ! -x $after/$n ]] && wanted "$n"; then note "$n" "not built in $after (its build options leave it out)"; fi
done

# ---- what the older build recognises of the families added later ----
probe=$work/probe.img
rm -f "$probe"; truncate -s 1G "$probe"; "$after/orvik" format hfsplus "$probe" > /dev/null 2>&1 || true
hfs=$(reads HFS+ "$probe")
rm -f "$probe"; truncate -s 1G "$probe"; mkfs.jfs -q "$probe" > /dev/null 2>&1 || true
jfs=$(reads JFS "$probe")
rm -f "$probe"; truncate -s 1G "$probe"; mkreiserfs -q -f "$probe" > /dev/null 2>&1 || true
reiserfs=$(reads ReiserFS "$probe")
rm -f "$probe"; truncate -s 1G "$probe"; mkfs.xfs -q -f -m crc=0 "$probe" > /dev/null 2>&1 || true
xfs=$(reads XFS "$probe")
rm -f "$probe"; truncate -s 1G "$probe"; mkfs.reiser4 -y -f "$probe" > /dev/null 2>&1 || true
reiser4=$(reads Reiser4 "$probe")
rm -f "$probe"

# ---- the scripts ----
b=BENCH_BEFORE=$before/orvik
run startup_bench.sh RUNS="${STARTUP_RUNS:-50}" -- "$here/startup_bench.sh" "$after" "$before"
run maps_vs_lsblk.sh "$b" -- "$here/maps_vs_lsblk.sh" "$after"
run ext_check_bench.sh "$b" -- "$here/ext_check_bench.sh" "$after"
run ext_format_bench.sh "$b" -- "$here/ext_format_bench.sh" "$after"
run ext_list_bench.sh "$b" EXT_LIST_FILES="${EXT_LIST_FILES:-30000}" -- "$here/ext_list_bench.sh" "$after"
run ext_resize_bench.sh -- "$here/ext_resize_bench.sh" "$after" "$before"
# The 50,000-file FAT32 image is made once (fat_tools_bench.sh's WORKDIR) and read by the others.
mkdir -p "$work/fat"
run fat_tools_bench.sh "$b" -- "$here/fat_tools_bench.sh" "$after/orvik" "$work/fat"
run fat_writer_bench.sh "$b" -- "$here/fat_writer_bench.sh" "$after/orvik" "$work/fat"
fat_image=()
[[ -f $work/fat/fat32.img ]] && fat_image=(FAT_BENCH_IMAGE="$work/fat/fat32.img")
run fat_list_bench.sh "$b" "${fat_image[@]}" -- "$here/fat_list_bench.sh" "$after"
rm -rf "$work/fat"
run fat_resize_bench.sh "$b" FAT_BENCH_GIB="${FAT_BENCH_GIB:-1}" FAT_BENCH_RUNS="${FAT_BENCH_RUNS:-3}" -- \
  "$here/fat_resize_bench.sh" "$after"
# One NTFS image for the two reading benchmarks.
ntfs=(NTFS_BENCH_IMAGE="$work/ntfs.img" ntfs_bench_size="${NTFS_BENCH_SIZE:-1G}" ntfs_bench_tree="${NTFS_BENCH_TREE:-resize}")
run ntfs_check_bench.sh "$b" "${ntfs[@]}" -- "$here/ntfs_check_bench.sh" "$after"
run ntfs_list_bench.sh "$b" "${ntfs[@]}" -- "$here/ntfs_list_bench.sh" "$after"
rm -f "$work/ntfs.img"
run ntfs_resize_bench.sh "$b" -- "$here/ntfs_resize_bench.sh" "$after"
if wanted ntfs_larger_clusters_bench.sh; then
  note ntfs_larger_clusters_bench.sh "not run on its own: its rows are ntfs_resize_bench.sh's larger-cluster rows, measured there"
fi
run backing_store_bench.sh "$b" BENCH_GIB="${BACKING_GIB:-1}" BENCH_STORES="${BACKING_STORES:-disk}" -- \
  "$here/backing_store_bench.sh" "$after"
# An older build that does not recognise HFS+ still answers info with exit 0 (type none): its
# figures of those rows are not comparable, and the table says so.
if [[ $hfs == *"does not recognise"* ]]; then
  for s in hfsplus_bench.sh hfsplus_journal_bench.sh; do
    if wanted "$s"; then printf '%s\t%s\n' "$s" "$hfs" >> "$work/incomparable.tsv"; fi
  done
fi
run hfsplus_bench.sh "$b" -- "$here/hfsplus_bench.sh" "$after"
run hfsplus_journal_bench.sh -- "$here/hfsplus_journal_bench.sh" "$after" "$before"

# ---- the virtual-machine tier: skipped, with what the older build reads of each family ----
vm="its volume is filled in the virtual machine"
for s in hfsplus_check_bench.sh hfsplus_copy_bench.sh hfsplus_label_bench.sh hfsplus_resize_bench.sh; do
  skip "$s" "$vm (test_vm, a build with the tests); $hfs"
done
for s in jfs_bench.sh jfs_check_bench.sh jfs_replay_bench.sh jfs_resize_bench.sh; do
  skip "$s" "$vm (tests/vm/jfs_guest.sh); $jfs"
done
skip reiserfs_bench.sh "$vm (tests/vm/reiserfs_vm.sh); $reiserfs"
skip xfs_reiser4_bench.sh "its XFS volume is filled in the virtual machine; $xfs; $reiser4"
skip netdisk_iscsi_bench.sh "runs in the virtual machine (tgtd and iscsid in the guest); the older build has no netdisk verb"
load end
}

# ---- the table ----
tabulate() {
python3 - "$before" "$after" "$1/records" "$1/notes.tsv" "$1/loads.tsv" "$started" "${SIDE_BY_SIDE_OUT:-}" <<'PY'
import glob, json, os, re, sys
before, after, records, notes, loads, started, out = sys.argv[1:8]
orvik = {os.path.realpath(os.path.join(before, "orvik")): "before", os.path.realpath(os.path.join(after, "orvik")): "after"}
dirs = {before: "before", after: "after"}

def side_of(rec):
    if rec.get("build"):
        return rec["build"]
    for a in rec.get("real", rec["argv"]):
        if a in orvik:
            return orvik[a]
        for d, side in dirs.items():
            if d + "/" in a:
                return side
    return None

def key_of(rec):
    parts = []
    pairs = list(zip(rec["argv"], rec.get("real", rec["argv"])))
    if pairs and pairs[0][0] == "env":  # env VAR=VALUE... PROGRAM: the program's own argument vector
        pairs = pairs[1:]
        while pairs and "=" in pairs[0][0] and not pairs[0][0].startswith("/"):
            pairs = pairs[1:]
    for raw, real in pairs:
        a = "orvik" if real in orvik else real
        for d in dirs:
            a = a.replace(d + "/orvik", "orvik").replace(d, "BUILD")
        a = re.sub(r"(?:/[^\s'\"/]+)+/?", lambda m: os.path.basename(m.group(0).rstrip("/")) or "/", a)
        parts.append(a)
    return " ".join(parts)

def clean(name):
    name = re.sub(r"^before: ", "", name)
    name = re.sub(r"\s*\((before|new|old|[^)]*build[^)]*)\)", "", name)
    return name.replace("orvik-before", "orvik").strip()

incomparable = {}
if os.path.exists(os.path.join(os.path.dirname(records), "incomparable.tsv")):
    for l in open(os.path.join(os.path.dirname(records), "incomparable.tsv")):
        if "\t" in l:
            n, why = l.rstrip("\n").split("\t", 1)
            incomparable[n] = why
fields = ("wall", "cpu", "peak", "written", "read", "holds", "exit", "faults")
rows, order = {}, []
for path in sorted(glob.glob(os.path.join(records, "*.jsonl"))):
    script = os.path.basename(path)[:-len(".jsonl")]
    seen = {}
    for line in open(path):
        rec = json.loads(line)
        side = side_of(rec)
        if side is None:
            continue  # a peer tool's row
        key = (script, key_of(rec))
        row = rows.setdefault(key, {"name": None, "before": None, "after": None})
        if key not in order:
            order.append(key)
        if rec.get("name") and (row["name"] is None or side == "after"):
            row["name"] = clean(rec["name"])
        entry = row[side] or {"runs": [], "instructions": None, "check": 0}
        row[side] = entry
        n = max(len(rec.get(f, [])) for f in fields if isinstance(rec.get(f), list)) if any(isinstance(rec.get(f), list) for f in fields) else 0
        for i in range(n):
            entry["runs"].append({f: rec[f][i] for f in fields if isinstance(rec.get(f), list) and i < len(rec[f])})
        if rec.get("instructions") is not None:
            v = rec["instructions"]
            entry["instructions"] = v[0] if isinstance(v, list) else v
        if rec.get("error"):
            entry["error"] = rec["error"]
        c = rec.get("check", 0)
        c = c[0] if isinstance(c, list) else c
        entry["check"] = max(entry["check"], int(c or 0))

def figures(entry):
    runs = entry["runs"]
    timed = [r for r in runs if "wall" in r]
    f = {}
    if timed:
        best = min(timed, key=lambda r: r["wall"])
        walls = [r["wall"] for r in timed]
        f["wall"] = (best["wall"], max(walls) - min(walls), len(walls))
        for k in ("cpu", "peak", "written", "read", "faults"):
            if k in best:
                f[k] = best[k]
    for k in ("holds",):
        vals = [r[k] for r in runs if k in r]
        if vals:
            f[k] = min(vals)
    exits = [r["exit"] for r in runs if "exit" in r]
    f["exit"] = max(exits, key=abs) if exits else 0
    f["check"] = entry["check"]
    if entry["instructions"]:
        f["instructions"] = entry["instructions"]
    return f

def secs(v):
    for unit, k in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if v >= k:
            return "%.3g %s" % (v / k, unit)
    return "%.3g ns" % (v / 1e-9)
def mib(v):
    return "%.1f MiB" % (v / 1048576.0)
lines, flagged = [], []
head = "| benchmark | row | figure | before | after | after/before | |"
lines += [head, "|---|---|---|---:|---:|---:|---|"]
for key in order:
    script, k = key
    row = rows[key]
    name = row["name"] or (k if len(k) <= 70 else k[:67] + "...")
    b, a = row["before"], row["after"]
    if b is None or a is None:
        lines.append("| %s | %s | - | %s | %s | - | only one build measured this row (see the notes below) |" % (
            script, name, "-" if b is None else "measured", "-" if a is None else "measured"))
        continue
    if script in incomparable:
        lines.append("| %s | %s | - | - | - | - | not comparable: %s |" % (script, name, incomparable[script]))
        continue
    fb, fa = figures(b), figures(a)
    if fb["exit"] != 0 or fa["exit"] != 0:
        if b.get("error") or a.get("error"):
            what = "skipped by the program: " + (a.get("error") or b.get("error"))
        elif fb["exit"] != 0 and fa["exit"] == 0:
            what = "the older build cannot run it (exit %d: a verb, option or family it lacks)" % fb["exit"]
        elif fb["exit"] == 0:
            what = "the newer build fails it (exit %d)" % fa["exit"]
        else:
            what = "both builds fail it (exit %d, %d)" % (fb["exit"], fa["exit"])
        lines.append("| %s | %s | exit | %d | %d | - | %s |" % (script, name, fb["exit"], fa["exit"], what))
        if fa["exit"] != 0 and fb["exit"] == 0:
            flagged.append(lines[-1])
        continue
    def add(kind, vb, va, text, flag=""):
        ratio = va / vb if vb else float("nan")
        lines.append("| %s | %s | %s | %s | %s | %s | %s |" % (script, name, kind, text(vb), text(va),
                     "%.3f" % ratio if vb else "-", flag))
        if flag.startswith("!"):
            flagged.append(lines[-1])
    if "wall" in fb and "wall" in fa:
        (wb, sb, nb), (wa, sa, na) = fb["wall"], fa["wall"]
        spread = max(sb, sa)
        flag = ""
        if nb < 2 or na < 2:
            flag = "one run: no spread"
        elif abs(wa - wb) > spread:
            flag = "! outside the spread (%s)" % secs(spread)
        else:
            flag = "spread %s" % secs(spread)
        lines.append("| %s | %s | wall, min of %d/%d | %s | %s | %.3f | %s |" % (script, name, nb, na, secs(wb), secs(wa),
                     wa / wb if wb else float("nan"), flag))
        if flag.startswith("!"):
            flagged.append(lines[-1])
    if "instructions" in fb and "instructions" in fa:
        r = fa["instructions"] / fb["instructions"]
        add("instructions (callgrind)", fb["instructions"], fa["instructions"], lambda v: "%.1f M" % (v / 1e6),
            "! outside +-10 %" if abs(r - 1) > 0.10 else "")
    for kind, label, text in (("cpu", "CPU of the best run", secs), ("peak", "peak memory", lambda v: "%.1f MiB" % (v / 1024.0)),
                              ("written", "bytes written", mib), ("read", "bytes read", mib), ("holds", "bytes left on disk", mib),
                              ("faults", "minor page faults", lambda v: "%d" % v)):
        if kind in fb and kind in fa:
            vb, va = fb[kind], fa[kind]
            note = ""
            if kind in ("peak", "written", "holds") and vb and abs(va / vb - 1) > 0.10:
                note = "differs by more than 10 %"
            add(label, vb, va, text, note)
    if fb["check"] or fa["check"]:
        lines.append("| %s | %s | checker status | %d | %d | - | the result's checker |" % (script, name, fb["check"], fa["check"]))
load_lines = [l.rstrip("\n").split("\t") for l in open(loads)]
text = ["# Benchmarks side by side: before %s, after %s" % (before, after), "",
        "Run %s to %s UTC; 1-minute load average at the benchmarks' starts between %s and %s on %d CPUs "
        "(each benchmark's at the end)." % (
            started, load_lines[-1][1] if load_lines else "?",
            min((l[2].split()[0] for l in load_lines), key=float, default="?"),
            max((l[2].split()[0] for l in load_lines), key=float, default="?"), os.cpu_count()), "",
        "Flagged rows: %d (instructions outside +-10 %%, wall times apart by more than the larger spread, or a new failure)." % len(flagged), ""]
text += ([head, "|---|---|---|---:|---:|---:|---|"] + flagged + [""]) if flagged else []
text += lines + ["", "Not run, or not measured in full:", ""]
for l in open(notes):
    n, why = l.rstrip("\n").split("\t", 1)
    text.append("- %s: %s" % (n, why))
text += ["", "Load average (1, 5, 15 min) at each benchmark's start: " +
         "; ".join("%s %s %s" % (l[0], l[1], l[2]) for l in load_lines) + "."]
body = "\n".join(text) + "\n"
sys.stdout.write(body)
if out:
    with open(out, "w") as f:
        f.write(body)
PY
}

if [[ -n $table_only ]]; then
  started=$(head -1 "$table_only/loads.tsv" | cut -f2)
  tabulate "$table_only"
else
  measure_all
  tabulate "$work"
fi
