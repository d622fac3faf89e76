#!/usr/bin/python3
"""Times two builds of our converter against each other in one run: "before" and "after" of a
change, measured under the same load.

Every picture of the folder is converted to each of the five targets by both builds'
zelvo-bench-one (one process per conversion) and, per source format, by both builds'
zelvo-bench-convert --repeat (in-process). The two builds take turns run by run, so that a change
in the machine's load falls on both alike; the fastest of --runs counts. Every process starts
through this build's zelvo-bench-measure, which reports its CPU time (user + system of every
thread), wall time and peak resident memory. The table gives both builds' CPU time, output size,
whether the two outputs are byte for byte the same, and peak memory; ratios are other / this,
above 1 meaning this build is faster or smaller.

usage: compare.py --bin BUILD/bin --other OTHER/bin [--results FILE] [--runs N]
                  [--only NAME,NAME] [--targets bmp,png] <image folder>
Normally started through scripts/bench_compare.sh.
"""
import argparse
import math
import os
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

TARGETS = {"bmp": 1, "jpg": 2, "gif": 3, "tiff": 4, "png": 5}
SOURCE_EXTENSIONS = {".bmp", ".jpg", ".jpeg", ".gif", ".tif", ".tiff", ".png"}


@dataclass
class Measure:
    ms: float | None = None       # fastest CPU time; None when the conversion failed
    wall: float | None = None     # fastest wall time
    bytes: int | None = None
    rss_kib: int | None = None
    note: str = ""


@dataclass
class Pair:
    source: Path
    target: str
    this: Measure = field(default_factory=Measure)
    other: Measure = field(default_factory=Measure)
    this_inproc: Measure = field(default_factory=Measure)
    other_inproc: Measure = field(default_factory=Measure)
    same_bytes: bool | None = None


def run_timed(measure, command):
    """Runs command once through the launcher; returns (CPU ms, wall ms, peak KiB, exit code)."""
    process = subprocess.run([str(measure), *command], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True, errors="replace")
    for line in process.stderr.splitlines():
        if line.startswith("zelvo-bench-measure: "):
            values = line.split()[1:]
            wall = float(values[2]) if len(values) > 2 else None
            return float(values[0]), wall, int(float(values[1])), process.returncode
    return None, None, None, process.returncode or 1


def best_of_each(measure, runs, jobs):
    """Runs every (command, output) job runs times, taking turns; one Measure per job, its output
    left in place."""
    results = [Measure() for _ in jobs]
    for _ in range(runs):
        for result, (command, output) in zip(results, jobs):
            if result.note:
                continue
            if output.exists():
                output.unlink()
            cpu, wall, rss, code = run_timed(measure, command)
            if code != 0 or cpu is None or not output.exists() or output.stat().st_size == 0:
                result.ms, result.note = None, f"exit {code}"
                continue
            result.ms = cpu if result.ms is None else min(result.ms, cpu)
            if wall is not None:
                result.wall = wall if result.wall is None else min(result.wall, wall)
            result.rss_kib = max(result.rss_kib or 0, rss)
            result.bytes = output.stat().st_size
    return results


def measure_inprocess(converters, runs, sources, work):
    """One --repeat process per source format (outputs of astronaut.bmp and astronaut.png would
    share a name in one folder), target and converter, the converters taking turns. Returns one
    {(source, target): Measure} per converter."""
    by_suffix = {}
    for source in sources:
        by_suffix.setdefault(source.suffix.lower(), []).append(source)
    results = [{} for _ in converters]
    for suffix, group in by_suffix.items():
        folder = work / f"in{suffix}"
        folder.mkdir()
        for source in group:
            (folder / source.name).symlink_to(source.resolve())
        for target, index in TARGETS.items():
            for number, (converter, result) in enumerate(zip(converters, results)):
                out = work / f"inproc{number}{suffix}-{target}"
                run = subprocess.run([str(converter), "--repeat", str(runs), str(folder), str(index), str(out)],
                                     capture_output=True, text=True)
                for line in run.stdout.splitlines():
                    path, status, size, wall, cpu = line.split("\t")
                    source = next(s for s in group if s.name == Path(path).name)
                    result[(source, target)] = (Measure(ms=float(cpu), wall=float(wall), bytes=int(size))
                                                if status == "ok" else Measure(note="failed"))
    return results


def fmt_ms(measure):
    if measure.ms is None:
        return measure.note or "n/a"
    return f"{measure.ms:.1f}" if measure.ms < 100 else f"{measure.ms:.0f}"


def ratio(other, this):
    if other.ms is None or this.ms is None or this.ms <= 0:
        return None
    return other.ms / this.ms


def geomean(values):
    values = [v for v in values if v]
    return math.exp(sum(math.log(v) for v in values) / len(values)) if values else None


def report(pairs, args):
    kib = lambda m: "–" if m.bytes is None else f"{m.bytes / 1024:.1f}"
    mib = lambda m: "–" if m.rss_kib is None else f"{m.rss_kib / 1024:.1f}"
    lines = ["# This build against another", ""]
    lines.append(f"*this* = `{args.bin}`, *other* = `{args.other}`; images `{args.images}`; best of "
                 f"{args.runs} runs, the two builds taking turns; load average at start "
                 f"{args.load_at_start}. CPU ms (user + system, all threads). *one* = `zelvo-bench-one`, "
                 "one process per conversion; *in-proc* = `zelvo-bench-convert --repeat`. Ratios are "
                 "other / this: above 1 means this build is faster or smaller. *same*: the two "
                 "`zelvo-bench-one` outputs are byte for byte the same. Peak memory is that of the "
                 "`zelvo-bench-one` process, in MiB.")
    lines.append("")
    lines.append("Summary per target: total CPU ms, the geometric mean of other / this, total output "
                 "size, the outputs that are the same, and the largest peak memory.")
    lines.append("")
    lines.append("| target | one this | one other | in-proc this | in-proc other | KiB this | KiB other | same | peak this | peak other |")
    lines.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for target in args.targets + ["all"]:
        group = [p for p in pairs if target in ("all", p.target)]
        one = [p for p in group if p.this.ms is not None and p.other.ms is not None]
        inproc = [p for p in group if p.this_inproc.ms is not None and p.other_inproc.ms is not None]
        sized = [p for p in group if p.this.bytes and p.other.bytes]
        g_one = geomean([ratio(p.other, p.this) for p in one])
        g_inproc = geomean([ratio(p.other_inproc, p.this_inproc) for p in inproc])
        g_size = geomean([p.other.bytes / p.this.bytes for p in sized])
        peak = lambda get: max((get(p).rss_kib or 0 for p in group), default=0) / 1024
        lines.append("| " + " | ".join([
            target,
            f"{sum(p.this.ms for p in one):.0f}",
            f"{sum(p.other.ms for p in one):.0f}" + (f" ({g_one:.2f})" if g_one else ""),
            f"{sum(p.this_inproc.ms for p in inproc):.0f}",
            f"{sum(p.other_inproc.ms for p in inproc):.0f}" + (f" ({g_inproc:.2f})" if g_inproc else ""),
            f"{sum(p.this.bytes for p in sized) / 1024:.0f}",
            f"{sum(p.other.bytes for p in sized) / 1024:.0f}" + (f" ({g_size:.3f})" if g_size else ""),
            f"{sum(1 for p in group if p.same_bytes)}/{len(group)}",
            f"{peak(lambda p: p.this):.1f}", f"{peak(lambda p: p.other):.1f}"]) + " |")
    lines += ["", "| source | target | one this | one other | in-proc this | in-proc other | KiB this | KiB other | same | peak this | peak other |",
              "|---|---|---:|---:|---:|---:|---:|---:|---|---:|---:|"]
    for p in pairs:
        r_one, r_inproc = ratio(p.other, p.this), ratio(p.other_inproc, p.this_inproc)
        lines.append("| " + " | ".join([
            p.source.name, p.target, fmt_ms(p.this), fmt_ms(p.other) + (f" ({r_one:.2f})" if r_one else ""),
            fmt_ms(p.this_inproc), fmt_ms(p.other_inproc) + (f" ({r_inproc:.2f})" if r_inproc else ""),
            kib(p.this), kib(p.other), {True: "yes", False: "**no**", None: "–"}[p.same_bytes],
            mib(p.this), mib(p.other)]) + " |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("images", type=Path)
    parser.add_argument("--bin", type=Path, required=True,
                        help="this build: zelvo-bench-one, zelvo-bench-convert, zelvo-bench-measure")
    parser.add_argument("--other", type=Path, required=True,
                        help="the other build's bin folder: zelvo-bench-one, zelvo-bench-convert")
    parser.add_argument("--results", type=Path)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--only", default="", help="comma-separated image names (stems) to keep")
    parser.add_argument("--targets", default=",".join(TARGETS), help="comma-separated subset of " + ",".join(TARGETS))
    args = parser.parse_args()
    args.targets = [t for t in args.targets.split(",") if t]
    if unknown := [t for t in args.targets if t not in TARGETS]:
        parser.error(f"unknown targets: {unknown}")
    args.load_at_start = " ".join(f"{x:.2f}" for x in os.getloadavg())

    this_dir, other_dir = args.bin.resolve(), args.other.resolve()
    measure = this_dir / "zelvo-bench-measure"
    ones = [this_dir / "zelvo-bench-one", other_dir / "zelvo-bench-one"]
    converters = [this_dir / "zelvo-bench-convert", other_dir / "zelvo-bench-convert"]
    for tool in [measure, *ones, *converters]:
        if not tool.exists():
            sys.exit(f"missing {tool}")
    sources = sorted(p for p in args.images.iterdir()
                     if p.suffix.lower() in SOURCE_EXTENSIONS and (not args.only or p.stem in args.only.split(",")))
    if not sources:
        sys.exit(f"no images in {args.images}")

    with tempfile.TemporaryDirectory(prefix="zelvo-compare-") as temp:
        work = Path(temp)
        inproc = measure_inprocess(converters, args.runs, sources, work)
        pairs = []
        for source in sources:
            for target in args.targets:
                pair = Pair(source, target)
                stem = f"{source.stem}-{source.suffix[1:]}"
                outs = [work / f"this-{stem}.{target}", work / f"other-{stem}.{target}"]
                jobs = [([str(one), str(source), str(TARGETS[target]), str(out)], out)
                        for one, out in zip(ones, outs)]
                pair.this, pair.other = best_of_each(measure, args.runs, jobs)
                pair.this_inproc = inproc[0].get((source, target), Measure(note="failed"))
                pair.other_inproc = inproc[1].get((source, target), Measure(note="failed"))
                if all(out.exists() for out in outs):
                    pair.same_bytes = outs[0].read_bytes() == outs[1].read_bytes()
                pairs.append(pair)
                print(f"{source.name} -> {target}: this {fmt_ms(pair.this)} / {fmt_ms(pair.this_inproc)}, "
                      f"other {fmt_ms(pair.other)} / {fmt_ms(pair.other_inproc)}, same bytes: {pair.same_bytes}",
                      file=sys.stderr)
                for out in outs:
                    out.unlink(missing_ok=True)

    text = report(pairs, args)
    print(text)
    if args.results:
        args.results.parent.mkdir(parents=True, exist_ok=True)
        args.results.write_text(text + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
