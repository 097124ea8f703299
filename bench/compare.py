#!/usr/bin/env python3
"""Whole-process timings of vem against cat and cp on the same files.

Runs are paired (cat then vem, cp then vem, alternating which goes first),
and the figure given is the median of the per-pair ratios, so that a noisy
machine moves both sides of a pair alike. Peak resident memory comes from
GNU time (/usr/bin/time, Debian package time).

--startup and --batch measure what a run costs before it reads a byte: one
small file many times, and a folder of files run one process a file, as a
batch over a collection runs them. There each process is started with
posix_spawn and timed to its end, so the parent's own cost stays small next
to a run of about a millisecond.

--states measures the large files in each of the page-cache states given
(how the kernel holds a file decides what a mapped window costs: a fault a
folio): w64k and w4k, the file copied anew in writes of 64 or 4 KiB (the
page cache then holds it in folios of about that size); readback, the file
written back, dropped from the cache (POSIX_FADV_DONTNEED) and read again
(readahead: small folios first, up to 2 MiB later). --floor adds the floor
programs (bench/floor.cc), paired with cat: every byte looked at through
4 MiB mapped windows, and in reads of vem's block size; and the minor faults a MiB
that the mapped floor took, which shows the state. A file whose pages were
evicted since (by other programs' memory) has its state set again before it
is measured, and the last column says how much of it was still in the page
cache after (fincore).

--out-dir takes one folder or more for the copies of convert mode, each with
a convert/cp column named by its file system (the costs of writing differ:
tmpfs allocates each page as it is written). --paths adds vem/read: vem's
own report (bench/paths.cc) with its windows chosen as vem chooses them,
against the same with every window read, in pairs.
"""
import argparse
import csv
import os
import statistics
import subprocess
import sys
import time


def run(argv, stdout=subprocess.DEVNULL):
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=stdout)
    _, status, _ = os.wait4(proc.pid, 0)
    return time.perf_counter() - start, os.waitstatus_to_exitcode(status)


def peak_kib(argv):
    """Peak resident set of argv, measured by GNU time: the process's own,
    not that of the interpreter it was forked from."""
    result = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    return int(result.stderr.strip().splitlines()[-1])


def faults_per_mib(argv, path):
    """Minor page faults a MiB of path that argv took (GNU time)."""
    result = subprocess.run(["/usr/bin/time", "-f", "%R"] + argv, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    return int(result.stderr.strip().splitlines()[-1]) / (os.path.getsize(path) / 2**20)


def rewrite(path, chunk):
    """path copied anew in writes of chunk bytes, then renamed over it."""
    tmp = path + ".rewrite"
    with open(path, "rb", buffering=0) as src, open(tmp, "wb", buffering=0) as dst:
        while True:
            block = src.read(1 << 20)
            if not block:
                break
            view = memoryview(block)
            for at in range(0, len(view), chunk):
                dst.write(view[at:at + chunk])
    os.replace(tmp, path)


def read_back(path):
    """path written back, dropped from the page cache, then read again."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fdatasync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        while os.read(fd, 128 << 10):
            pass
    finally:
        os.close(fd)


def resident(path):
    """The fraction of path in the page cache (fincore, util-linux); 1 where
    fincore is missing."""
    try:
        out = subprocess.run(["fincore", "--bytes", "--noheadings", "--output", "RES", path],
                             capture_output=True, text=True, check=True).stdout
        return int(out.split()[0]) / max(os.path.getsize(path), 1)
    except (OSError, subprocess.CalledProcessError, ValueError, IndexError):
        return 1.0


STATES = {"w64k": lambda p: rewrite(p, 64 << 10), "w4k": lambda p: rewrite(p, 4 << 10),
          "readback": read_back}


def cat(path, pin=()):
    with open(os.devnull, "wb") as null:
        return run(list(pin) + ["cat", path], stdout=null)[0]


def spawn_time(argv, env=None):
    """Wall time of one process from posix_spawn to its end, output to /dev/null."""
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        start = time.perf_counter()
        pid = os.posix_spawnp(argv[0], argv, env if env is not None else os.environ,
                              file_actions=[(os.POSIX_SPAWN_DUP2, null, 1)])
        _, status, _ = os.wait4(pid, 0)
        elapsed = time.perf_counter() - start
    finally:
        os.close(null)
    return elapsed, os.waitstatus_to_exitcode(status)


def startup(vem, path, runs, env=None):
    """Median ratio vem / cat over paired runs on one small file, in report mode."""
    for _ in range(20):  # page cache, and the binaries' own pages
        spawn_time(["cat", path], env)
        spawn_time([vem, path], env)
    return paired(lambda: spawn_time(["cat", path], env)[0], lambda: spawn_time([vem, path], env)[0],
                  runs)


def batch(vem, paths, rounds):
    """Each round runs cat and vem once on every file, one process a file, in
    alternating order; the figure is the median over rounds of the ratio of
    vem's total to cat's."""
    for p in paths:
        spawn_time(["cat", p])
    failed = sum(spawn_time([vem, p])[1] != 1 for p in paths)
    ratios, cat_totals, vem_totals = [], [], []
    for _ in range(rounds):
        cat_total = vem_total = 0.0
        for i, p in enumerate(paths):
            if i % 2 == 0:
                cat_total += spawn_time(["cat", p])[0]
                vem_total += spawn_time([vem, p])[0]
            else:
                vem_total += spawn_time([vem, p])[0]
                cat_total += spawn_time(["cat", p])[0]
        ratios.append(vem_total / cat_total)
        cat_totals.append(cat_total)
        vem_totals.append(vem_total)
    return statistics.median(ratios), statistics.median(cat_totals), statistics.median(vem_totals), failed


def paired(first, second, runs, before=None):
    ratios, a_times, b_times = [], [], []
    for i in range(runs):
        if before:
            before()
        if i % 2 == 0:
            a = first()
            if before:
                before()
            b = second()
        else:
            b = second()
            if before:
                before()
            a = first()
        a_times.append(a)
        b_times.append(b)
        ratios.append(b / a)
    return statistics.median(ratios), statistics.median(a_times), statistics.median(b_times)


def fs_type(folder):
    """The file system's name (findmnt, util-linux; stat -f, which names ext4
    ext2/ext3, where findmnt is missing), for the column of the outputs
    written there."""
    for argv in (["findmnt", "-n", "-o", "FSTYPE", "-T", folder], ["stat", "-f", "-c", "%T", folder]):
        try:
            name = subprocess.run(argv, capture_output=True, text=True, check=True).stdout.strip()
            if name:
                return name.splitlines()[0]
        except (OSError, subprocess.CalledProcessError):
            pass
    return "?"


def measure(args, path, state, pin, vem, outs):
    size = os.path.getsize(path)
    # Pages evicted since the state was set (other programs' memory) would
    # be read from the disk by the first run: set it again.
    if resident(path) < 0.99:
        print(f"{os.path.basename(path)}: {resident(path):.0%} in the page cache; state set again",
              file=sys.stderr)
        (STATES[state] if state in STATES else cat)(path)
    status = run(vem + [path])[1]
    if status != 1:
        sys.exit(f"vem exited {status} on {path}: not a complete scan")
    rep, cat_ms, vem_rep_ms = paired(lambda: cat(path, pin), lambda: run(vem + [path])[0], args.runs)
    converts = []
    for out in outs:
        converts.append(paired(
            lambda: run(pin + ["cp", "--reflink=never", path, out.cp])[0],
            lambda: run(vem + [path, out.vem])[0], args.runs, before=out.clean))
    floors = ""
    with open(os.devnull, "wb") as null:
        if args.paths:
            chosen = paired(lambda: run(pin + [args.paths, "read", path], stdout=null)[0],
                            lambda: run(pin + [args.paths, "chosen", path], stdout=null)[0],
                            args.runs)[0]
            floors += f"{chosen:>9.2f}  "
        if args.floor:
            fmap = paired(lambda: cat(path, pin),
                          lambda: run(pin + [args.floor, "map", path], stdout=null)[0], args.runs)[0]
            fread = paired(lambda: cat(path, pin),
                           lambda: run(pin + [args.floor, "read", path], stdout=null)[0], args.runs)[0]
            floors += f"{fmap:>12.2f} {fread:>13.2f} {faults_per_mib([args.floor, 'map', path], path):>7.1f}  "
    rss = max(peak_kib([args.vem, path]), peak_kib([args.vem, path, outs[0].vem]))
    for out in outs:
        out.clean()
    if args.csv:
        row = {"file": os.path.basename(path), "state": state, "MB": f"{size / 1e6:.0f}",
               "report/cat": f"{rep:.3f}"}
        row.update({o.label: f"{c[0]:.3f}" for c, o in zip(converts, outs)})
        if args.paths:
            row["vem/read"] = f"{chosen:.3f}"
        if args.floor:
            row.update({"mapfloor/cat": f"{fmap:.3f}", "readfloor/cat": f"{fread:.3f}"})
        row["RSS KiB"] = str(rss)
        write_row(args.csv, row)
    print(f"{os.path.basename(path):<24}{state:>9}{size / 1e6:>6.0f}  {rep:>10.2f}  "
          + "".join(f"{c[0]:>{len(o.label)}.2f}  " for c, o in zip(converts, outs))
          + floors + f"{cat_ms * 1e3:>7.1f} {vem_rep_ms * 1e3:>7.1f} "
          + "".join(f"{c[1] * 1e3:>7.1f} {c[2] * 1e3:>7.1f} " for c in converts)
          + f" {rss:>8}  {resident(path):>4.0%}", flush=True)


def write_row(path, row):
    """Appends row to the CSV file at path, with a header line first when
    the file is new (bench/chart.py draws from it)."""
    new = not os.path.exists(path) or os.path.getsize(path) == 0
    with open(path, "a", newline="") as f:
        w = csv.DictWriter(f, fieldnames=list(row))
        if new:
            w.writeheader()
        w.writerow(row)


class Outputs:
    """Where the copies of convert mode go, cp's and vem's, in one folder."""

    def __init__(self, folder, scratch, label):
        base = os.path.join(folder, os.path.basename(scratch)) if folder else scratch
        self.cp = base + ".cp-out"
        self.vem = base + ".vem-out"
        self.label = label

    def clean(self):
        for p in (self.cp, self.vem):
            if os.path.exists(p):
                os.unlink(p)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("vem")
    ap.add_argument("files", nargs="*")
    ap.add_argument("--runs", type=int, default=11)
    ap.add_argument("--small", help="a small file for the baseline of peak memory")
    ap.add_argument("--cpu", type=int, help="pin every command to this CPU (taskset), which "
                    "steadies the figures on a virtual machine")
    ap.add_argument("--linear", nargs=2, metavar=("SMALL", "LARGE"),
                    help="two files of one kind: how vem's time grows with the size")
    ap.add_argument("--startup", metavar="FILE", help="a small file (1 KB): vem against cat on it, "
                    "whole process, in pairs")
    ap.add_argument("--startup-runs", type=int, default=2001)
    ap.add_argument("--batch", metavar="DIR", help="a folder of PCX files: vem against cat on "
                    "all of them, one process a file")
    ap.add_argument("--batch-rounds", type=int, default=5)
    ap.add_argument("--out-dir", nargs="+", help="where convert mode writes, each folder in turn "
                    "with a column of its own (default: beside the inputs)")
    ap.add_argument("--states", nargs="+", choices=sorted(STATES),
                    help="page-cache states to measure the large files in, each in turn "
                    "(default: as they are)")
    ap.add_argument("--floor", help="the floor program (bench/floor.cc)")
    ap.add_argument("--csv", help="also write the large files' figures to this CSV file "
                    "(appended; bench/chart.py draws them)")
    ap.add_argument("--paths", help="the read-path program (bench/paths.cc): vem's report with "
                    "windows chosen against the same with every window read")
    args = ap.parse_args()

    pin = ["taskset", "-c", str(args.cpu)] if args.cpu is not None else []
    vem = pin + [args.vem]
    scratch = (args.files or [args.small or args.startup or "vem-bench"])[0]
    folders = args.out_dir or [None]
    outs = [Outputs(f, scratch, f"convert/cp {fs_type(f or os.path.dirname(scratch) or '.')}")
            for f in folders]
    out_vem = outs[0].vem

    def clean():
        for out in outs:
            out.clean()

    if args.files:
        print(f"{'file':<24}{'state':>9}{'MB':>6}  {'report/cat':>10}  "
              + "".join(f"{o.label}  " for o in outs)
              + (f"{'vem/read':>9}  " if args.paths else "")
              + (f"{'mapfloor/cat':>12} {'readfloor/cat':>13} {'flt/MiB':>7}  " if args.floor else "")
              + f"{'cat ms':>7} {'vem ms':>7} " + "".join(f"{'cp ms':>7} {'vem ms':>7} " for _ in outs)
              + f" {'RSS KiB':>8}  {'cached':>6}")
    for state in args.states or [None]:
        if state:
            for path in args.files:
                STATES[state](path)
            os.sync()  # no writeback of one file while another is measured
        for path in args.files:
            measure(args, path, state or "as is", pin, vem, outs)
    if args.small:
        print(f"peak RSS on {os.path.basename(args.small)} ({os.path.getsize(args.small)} bytes): "
              f"{max(peak_kib([args.vem, args.small]), peak_kib([args.vem, args.small, out_vem]))} KiB")
        clean()
    if args.linear:
        small, large = args.linear
        for p in (small, large):
            cat(p)
        times = {p: statistics.median(run(vem + [p])[0] for _ in range(args.runs)) for p in (small, large)}
        print(f"linearity: {os.path.getsize(large) / os.path.getsize(small):.1f}x the bytes took "
              f"{times[large] / times[small]:.1f}x the time "
              f"({times[small] * 1e3:.1f} ms, {times[large] * 1e3:.1f} ms); peak RSS "
              + ", ".join(f"{max(peak_kib([args.vem, p]), peak_kib([args.vem, p, out_vem]))} KiB"
                          for p in (small, large)))
        clean()
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})  # inherited by every process spawned below
    if args.startup:
        # cat loads about a dozen locale files in a UTF-8 locale and none
        # under LC_ALL=C; vem loads none in either.
        for locale in ("C", "C.UTF-8"):
            env = dict(os.environ, LC_ALL=locale)
            ratio, cat_s, vem_s = startup(args.vem, args.startup, args.startup_runs, env)
            print(f"start-up on {os.path.basename(args.startup)} ({os.path.getsize(args.startup)} "
                  f"bytes), LC_ALL={locale}, {args.startup_runs} pairs: vem/cat {ratio:.2f} "
                  f"(cat {cat_s * 1e3:.3f} ms, vem {vem_s * 1e3:.3f} ms)")
    if args.batch:
        paths = sorted(os.path.join(args.batch, n) for n in os.listdir(args.batch) if n.endswith(".pcx"))
        sizes = [os.path.getsize(p) for p in paths]
        ratio, cat_s, vem_s, failed = batch(args.vem, paths, args.batch_rounds)
        print(f"batch of {len(paths)} files ({min(sizes) // 1024} to {max(sizes) // 1024} KiB, "
              f"{sum(sizes) / 1e6:.0f} MB), one process a file, {args.batch_rounds} rounds: "
              f"vem/cat {ratio:.2f} (cat {cat_s:.2f} s, vem {vem_s:.2f} s)"
              + (f"; {failed} files did not scan completely" if failed else ""))


if __name__ == "__main__":
    main()
