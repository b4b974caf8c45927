#!/usr/bin/env python3
"""Times whole quarry-export runs against `cat FILE >/dev/null` on the generated files.

Every run is a fresh process pinned to one CPU (this runner pins itself; children inherit
it), with the input in the page cache and the output on a RAM file system, so that the
figures are the program's own work. For each input it runs, `--repeat` times and in turns,
`cat` and every (program, sink, route) so that drift on a shared machine falls on all of them
alike, and reports medians, then the worst case of each speed goal (GOAL_OF_CAT and
GOAL_COMPRESSED_OVER_PLAIN below, and the window route against the default one).

Figures per run, from the kernel, through a small launcher (bench/convert/run_timed): wall
time; user and system time, peak RSS, page faults and involuntary context switches (wait4's
rusage); read calls and bytes read, write calls and bytes written (/proc/PID/io of the exited
child, read before it is reaped). "read calls / MiB" is
read calls per MiB of the input file; "read / file" is the bytes the process read through
read calls over the file's size (1.00 when each byte is read once; near 0 when the file is
memory-mapped, whose pages come in through page faults instead). "preempted" is the median of
involuntary context switches: how often the CPU was taken from the run, a sign of a busy machine.

Routes: the program reads every conversion, a row window too, with large positioned reads,
counting the pages as it reads them. "default" is the whole conversion; "window" is a limit
past the last row (`--max-rows` 2^64 - 1), a window that holds every row, which must cost no
more than the whole conversion. "read / file" shows how much of the file a run read, and the
outputs of both routes are compared byte for byte on the first round.
"""
from __future__ import annotations

import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

MIB = 1 << 20
SINKS = ("parquet", "csv", "tsv")
ROUTES = {"default": [], "window": ["--max-rows", "18446744073709551615"]}


@dataclass
class Run:
    seconds: float
    user: float
    system: float
    peak_rss_kib: int
    minor_faults: int
    major_faults: int
    involuntary_switches: int
    read_calls: int
    read_bytes: int
    write_calls: int
    write_bytes: int
    status: int
    output_bytes: int = 0


@dataclass
class Series:
    runs: list[Run] = field(default_factory=list)

    def median(self, attr: str) -> float:
        return statistics.median(getattr(r, attr) for r in self.runs)


def run_once(launcher: str, argv: list[str], stdout_path: str, stderr_path: str) -> Run:
    """Runs argv in a fresh process through the launcher, which reports the kernel's counts."""
    done = subprocess.run([launcher, stdout_path, stderr_path, *argv], check=True, stdout=subprocess.PIPE, text=True)
    return Run(**json.loads(done.stdout))


def file_digest(path: Path) -> str:
    h = hashlib.blake2b(digest_size=16)
    with open(path, "rb") as f:
        while chunk := f.read(8 * MIB):
            h.update(chunk)
    return h.hexdigest()


def parse_args() -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--rows", type=int, default=1_000_000, help="rows of each generated file (1000000)")
    p.add_argument("--dir", type=Path, help="where the input files are generated and kept")
    p.add_argument("--out-dir", type=Path, default=None,
                   help="where the outputs are written (default: a fresh folder in /dev/shm, removed at the end)")
    p.add_argument("--generator", type=Path, help="the convert_files program")
    p.add_argument("--launcher", type=Path, help="the run_timed program")
    p.add_argument("--export", action="append", default=[], metavar="[LABEL=]PATH",
                   help="a quarry-export to time; repeat to time several builds in turns")
    p.add_argument("--program-args", default="--jobs 1 --parse-threads 1",
                   help="extra arguments of every quarry-export run (default: one thread)")
    p.add_argument("--repeat", type=int, default=5, help="runs of each figure; the median is reported (5)")
    p.add_argument("--cpu", type=int, default=None, help="the CPU everything runs on (default: the last one allowed)")
    p.add_argument("--page-sizes", default="4096,65536")
    p.add_argument("--kinds", default="plain,rle,rdc")
    p.add_argument("--sinks", default=",".join(SINKS))
    p.add_argument("--routes", default="default,window")
    p.add_argument("--json", type=Path, default=None, help="also write every run's figures here as JSON")
    p.add_argument("--no-compare", action="store_true", help="skip the byte comparison of the outputs")
    p.add_argument("--from-json", type=Path, default=None,
                   help="print the tables of an earlier run's --json file instead of running")
    a = p.parse_args()
    if a.from_json:
        return a
    for name in ("dir", "generator", "launcher"):
        if getattr(a, name) is None:
            p.error(f"--{name} is required")
    a.sinks = a.sinks.split(",")
    a.routes = a.routes.split(",")
    for s in a.sinks:
        if s not in SINKS:
            p.error(f"unknown sink {s}")
    for r in a.routes:
        if r not in ROUTES:
            p.error(f"unknown route {r}")
    programs = []
    for spec in a.export:
        label, sep, path = spec.partition("=")
        if not sep:
            label, path = f"build{len(programs) + 1}" if len(a.export) > 1 else "quarry-export", spec
        programs.append((label, Path(path).resolve()))
    if not programs:
        p.error("no --export given")
    a.programs = programs
    return a


def load_json(a: argparse.Namespace) -> tuple[list, dict]:
    data = json.loads(a.from_json.read_text())
    a.rows, a.repeat, a.program_args = data["rows"], data["repeat"], data["program_args"]
    a.programs = list(data["programs"].items())
    a.routes = sorted({r["route"] for f in data["files"] for r in f["runs"]})
    a.json = None
    results = []
    for f in data["files"]:
        series = {(r["program"], r["sink"], r["route"]): Series([Run(**x) for x in r["runs"]]) for r in f["runs"]}
        results.append({"path": Path(f["name"]), "size": f["bytes"],
                        "cat": Series([Run(**x) for x in f["cat"]]), "series": series})
    digests = {}
    for key, by_file in data.get("digests", {}).items():
        label, _, sink = key.rpartition("/")
        digests[(label, sink)] = by_file
    return results, digests


def main() -> int:
    a = parse_args()
    if a.from_json:
        results, digests = load_json(a)
        report(a, None, results, digests)
        return 0
    cpu = a.cpu if a.cpu is not None else max(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {cpu})
    cat = shutil.which("cat") or "/bin/cat"
    launcher = str(a.launcher.resolve())

    made = subprocess.run([str(a.generator), "--dir", str(a.dir), "--rows", str(a.rows), "--page-sizes",
                           a.page_sizes, "--kinds", a.kinds], check=True, stdout=subprocess.PIPE, text=True)
    inputs = [Path(line) for line in made.stdout.splitlines() if line]

    own_out_dir = a.out_dir is None
    out_dir = a.out_dir or Path(f"/dev/shm/quarry-convert-bench-{os.getpid()}")
    out_dir.mkdir(parents=True, exist_ok=True)
    log = out_dir / "stderr.txt"
    extra = a.program_args.split()

    results = []  # one entry per input file
    digests: dict[tuple[str, str], dict[str, str]] = {}  # (program, sink) -> file name -> digest
    try:
        for path in inputs:
            size = path.stat().st_size
            print(f"{path.name}: {size / MIB:.0f} MiB", file=sys.stderr, flush=True)
            for _ in range(2):  # into the page cache
                run_once(launcher, [cat, str(path)], os.devnull, str(log))
            cat_series = Series()
            series: dict[tuple[str, str, str], Series] = {}
            for round_ in range(a.repeat):
                cat_series.runs.append(run_once(launcher, [cat, str(path)], os.devnull, str(log)))
                for label, program in a.programs:
                    for sink in a.sinks:
                        route_digest = {}
                        for route in a.routes:
                            output = out_dir / f"{path.stem}.{sink}"
                            output.unlink(missing_ok=True)
                            argv = [str(program), str(path), "--out", str(output), "--sink", sink, "--overwrite",
                                    "-q", *extra, *ROUTES[route]]
                            r = run_once(launcher, argv, os.devnull, str(log))
                            if r.status != 0:
                                print(f"  {label} {sink} {route} failed ({r.status}): {log.read_text().strip()}",
                                      file=sys.stderr, flush=True)
                            elif output.exists():
                                r.output_bytes = output.stat().st_size
                                if round_ == 0 and not a.no_compare:
                                    route_digest[route] = file_digest(output)
                            output.unlink(missing_ok=True)
                            series.setdefault((label, sink, route), Series()).runs.append(r)
                        for route, digest in route_digest.items():
                            digests.setdefault((label, sink), {})[f"{path.stem} {route}"] = digest
                print(f"  round {round_ + 1}/{a.repeat} done", file=sys.stderr, flush=True)
            results.append({"path": path, "size": size, "cat": cat_series, "series": series})
    finally:
        if own_out_dir:
            shutil.rmtree(out_dir, ignore_errors=True)

    report(a, cpu, results, digests)
    return 0


def describe(name: str) -> tuple[str, str]:
    kind, page, _ = name.split("-", 2)
    return kind, page


# The speed goals of a conversion on one thread: the share of cat's speed per sink, and what
# compression may cost over the same rows stored plain.
GOAL_OF_CAT = {"parquet": 0.25, "csv": 0.1, "tsv": 0.1}
GOAL_COMPRESSED_OVER_PLAIN = 1.5


def report_goals(a: argparse.Namespace, results: list, by_key: dict) -> None:
    """Per program, the worst case of each goal over the files, by the default route."""
    print()
    print("| program | goal | worst | where | met |")
    print("|---|---|---|---|---|")
    for label, _ in a.programs:
        for sink, goal in GOAL_OF_CAT.items():
            worst = None
            for res in results:
                # On the plain files: the compressed ones have a goal of their own, over plain.
                if describe(res["path"].name)[0] != "plain":
                    continue
                runs = [r for r in res["series"].get((label, sink, "default"), Series()).runs if r.status == 0]
                if not runs:
                    continue
                share = res["cat"].median("seconds") / statistics.median(r.seconds for r in runs)
                if worst is None or share < worst[0]:
                    worst = (share, res["path"].name.removesuffix(".sas7bdat"))
            if worst:
                print(f"| {label} | {sink}: at least {goal} of cat (plain files) | {worst[0]:.3f} | {worst[1]} | "
                      f"{'yes' if worst[0] >= goal else 'NO'} |")
        worst = None
        for (lab, page, sink, route, kind), t in by_key.items():
            plain = by_key.get((lab, page, sink, route, "plain"))
            if lab != label or route != "default" or kind == "plain" or not plain:
                continue
            if worst is None or t / plain > worst[0]:
                worst = (t / plain, f"{kind} {page} {sink}")
        if worst:
            print(f"| {label} | compressed at most {GOAL_COMPRESSED_OVER_PLAIN}× plain | {worst[0]:.2f} | {worst[1]} | "
                  f"{'yes' if worst[0] <= GOAL_COMPRESSED_OVER_PLAIN else 'NO'} |")
        worst = None
        for res in results:
            for (lab, sink, route), s in res["series"].items():
                other = res["series"].get((lab, sink, "default"))
                if lab != label or route != "window" or other is None:
                    continue
                mine = [r.seconds for r in s.runs if r.status == 0]
                theirs = [r.seconds for r in other.runs if r.status == 0]
                if mine and theirs:
                    ratio = statistics.median(mine) / statistics.median(theirs)
                    if worst is None or ratio > worst[0]:
                        worst = (ratio, f"{res['path'].name.removesuffix('.sas7bdat')} {sink}")
        if worst:
            print(f"| {label} | a window of every row no slower than the whole conversion (3% slack) | {worst[0]:.2f} | {worst[1]} | "
                  f"{'yes' if worst[0] <= 1.03 else 'NO'} |")
        peak = max((r.peak_rss_kib for res in results for (lab, _, route), s in res["series"].items()
                    if lab == label and route == "default" for r in s.runs), default=0)
        print(f"| {label} | peak RSS, default route (largest) | {peak / 1024:.1f} MiB | | |")


def report(a: argparse.Namespace, cpu: int, results: list, digests: dict) -> None:
    where = f"CPU {cpu}" if cpu is not None else "from a saved run"
    print(f"# quarry-export against cat: {a.rows} rows, {where}, median of {a.repeat} runs, "
          f"program arguments: {a.program_args or '(none)'}")
    for label, program in a.programs:
        print(f"# {label} = {program}")
    print()
    print("| program | file | MiB | sink | route | seconds | user | sys | of cat | peak RSS MiB "
          "| read calls / MiB | read / file | write calls / MiB out | preempted | window / default |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    slower = []
    for res in results:
        name = res["path"].name.removesuffix(".sas7bdat")
        size_mib = res["size"] / MIB
        cat = res["cat"]
        cat_s = cat.median("seconds")
        print(f"| cat | {name} | {size_mib:.0f} | | | {cat_s:.3f} | {cat.median('user'):.2f} | "
              f"{cat.median('system'):.2f} | 1.000 | {max(r.peak_rss_kib for r in cat.runs) / 1024:.1f} | "
              f"{cat.median('read_calls') / size_mib:.2f} | {cat.median('read_bytes') / res['size']:.2f} | | "
              f"{cat.median('involuntary_switches'):.0f} | |")
        for (label, sink, route), s in res["series"].items():
            ok = [r for r in s.runs if r.status == 0]
            if not ok:
                print(f"| {label} | {name} | {size_mib:.0f} | {sink} | {route} | failed | | | | | | | | | |")
                continue
            good = Series(ok)
            secs = good.median("seconds")
            vs_whole = ""
            other = res["series"].get((label, sink, "default"))
            if route == "window" and other and any(r.status == 0 for r in other.runs):
                ratio = secs / Series([r for r in other.runs if r.status == 0]).median("seconds")
                vs_whole = f"{ratio:.2f}"
                # Runs on a shared machine scatter by a few per cent; beyond that it is slower.
                if ratio > 1.03:
                    slower.append(f"{label} {name} {sink}: {ratio:.2f} of the whole conversion's time")
            out_mib = max(good.median("output_bytes"), 1) / MIB
            print(f"| {label} | {name} | {size_mib:.0f} | {sink} | {route} | {secs:.3f} | {good.median('user'):.2f} | "
                  f"{good.median('system'):.2f} | {cat_s / secs:.3f} | "
                  f"{max(r.peak_rss_kib for r in ok) / 1024:.1f} | {good.median('read_calls') / size_mib:.2f} | "
                  f"{good.median('read_bytes') / res['size']:.2f} | {good.median('write_calls') / out_mib:.2f} | "
                  f"{good.median('involuntary_switches'):.0f} | {vs_whole} |")

    # Compressed against plain: the same rows, so the ratio is what the expansion costs.
    print()
    print("| program | page | sink | route | rle / plain | rdc / plain |")
    print("|---|---|---|---|---|---|")
    by_key = {}
    for res in results:
        kind, page = describe(res["path"].name)
        for (label, sink, route), s in res["series"].items():
            ok = [r.seconds for r in s.runs if r.status == 0]
            if ok:
                by_key[(label, page, sink, route, kind)] = statistics.median(ok)
    seen = set()
    for (label, page, sink, route, _) in by_key:
        if (label, page, sink, route) in seen:
            continue
        seen.add((label, page, sink, route))
        plain = by_key.get((label, page, sink, route, "plain"))
        cells = []
        for kind in ("rle", "rdc"):
            t = by_key.get((label, page, sink, route, kind))
            cells.append(f"{t / plain:.2f}" if t and plain else "")
        print(f"| {label} | {page} | {sink} | {route} | {cells[0]} | {cells[1]} |")

    # Several builds timed in turns: each one's time over the first one's.
    if len(a.programs) > 1:
        first = a.programs[0][0]
        others = [label for label, _ in a.programs[1:]]
        print()
        print(f"| file | sink | route | {first} s | " + " | ".join(f"{o} s | {o} / {first}" for o in others) + " |")
        print("|---|---|---|---|" + "---|---|" * len(others))
        for res in results:
            name = res["path"].name.removesuffix(".sas7bdat")
            for (label, sink, route), s in res["series"].items():
                if label != first:
                    continue
                base = [r.seconds for r in s.runs if r.status == 0]
                row = f"| {name} | {sink} | {route} | {statistics.median(base):.3f} |" if base else \
                    f"| {name} | {sink} | {route} | failed |"
                for o in others:
                    got = [r.seconds for r in res["series"].get((o, sink, route), Series()).runs if r.status == 0]
                    if got and base:
                        t = statistics.median(got)
                        row += f" {t:.3f} | {t / statistics.median(base):.2f} |"
                    else:
                        row += " failed | |"
                print(row)

    report_goals(a, results, by_key)

    print()
    if slower:
        print("A window of every row slower than the whole conversion (more than 3%):")
        for line in slower:
            print(f"- {line}")
    elif "window" in a.routes and "default" in a.routes:
        print("No window of every row converts slower than the whole conversion (within 3%).")
    # Every file holds the same rows: each program's output of a sink is the same bytes
    # whatever the page size, the compression and the route.
    for (label, sink), by_run in digests.items():
        groups = {}
        for name, digest in by_run.items():
            groups.setdefault(digest, []).append(name)
        if len(groups) > 1:
            print(f"Outputs of {label} {sink} DIFFER: " + "; ".join(", ".join(v) for v in groups.values()))
        else:
            print(f"Outputs of {label} {sink}: the same bytes from all {len(by_run)} file and route runs.")

    if a.json:
        data = {"rows": a.rows, "cpu": cpu, "repeat": a.repeat, "program_args": a.program_args,
                "programs": {label: str(p) for label, p in a.programs}, "files": [],
                "digests": {f"{label}/{sink}": by_file for (label, sink), by_file in digests.items()}}
        for res in results:
            entry = {"name": res["path"].name, "bytes": res["size"],
                     "cat": [r.__dict__ for r in res["cat"].runs], "runs": []}
            for (label, sink, route), s in res["series"].items():
                entry["runs"].append({"program": label, "sink": sink, "route": route,
                                      "runs": [r.__dict__ for r in s.runs]})
            data["files"].append(entry)
        a.json.write_text(json.dumps(data, indent=1) + "\n")


if __name__ == "__main__":
    sys.exit(main())
