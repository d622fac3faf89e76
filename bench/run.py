#!/usr/bin/python3
"""Times our converter against ImageMagick, GraphicsMagick, libvips and Pillow.

Every image of the folder is converted to each of the five targets by every tool at the same
settings: JPEG quality 75, PNG lossless with each tool's default compression, TIFF with LZW, GIF
and BMP with each tool's defaults; multi-frame sources give their first frame. Each pair is run
--runs times per tool and the fastest run counts.

The command-line tools are timed with their process start, one process per conversion; ours is
timed the same way (zelvo-bench-convert --one) and also in-process (--repeat in one process), the
fair comparison for Pillow, which is timed inside this Python process. The clock is CPU time by
default (user + system of every thread: steady on a shared, loaded machine, and it charges the
spinning of idle worker threads); --clock wall measures elapsed time instead.

usage: run.py --converter PATH [--results FILE] [--runs N] [--clock cpu|wall] [--only NAME,NAME] [--targets bmp,png]
              <image folder>
Normally started through scripts/bench.sh.
"""
import argparse
import math
import os
import platform
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

from PIL import Image

TARGETS = {"bmp": 1, "jpg": 2, "gif": 3, "tiff": 4, "png": 5}
OUR_EXTENSIONS = {"bmp": ".bmp", "jpg": ".jpg", "gif": ".gif", "tiff": ".tiff", "png": ".png"}
SOURCE_EXTENSIONS = {".bmp", ".jpg", ".jpeg", ".gif", ".tif", ".tiff", ".png"}
PEERS = ["ImageMagick", "GraphicsMagick", "vips", "Pillow"]


@dataclass
class Measure:
    ms: float | None = None          # fastest run; None when the tool failed or has no saver
    bytes: int | None = None
    rss_kib: int | None = None
    note: str = ""


@dataclass
class Pair:
    source: Path
    target: str
    ours_process: Measure = field(default_factory=Measure)
    ours_inprocess: Measure = field(default_factory=Measure)
    peers: dict = field(default_factory=dict)


CLOCK = "cpu"  # set from --clock


def run_timed(command):
    """Runs command once; returns (ms by CLOCK, peak RSS KiB, exit code)."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = (time.perf_counter() - start) * 1000
    process.returncode = os.waitstatus_to_exitcode(status)
    cpu = (usage.ru_utime + usage.ru_stime) * 1000
    return (cpu if CLOCK == "cpu" else elapsed), usage.ru_maxrss, process.returncode


def best_of(runs, command, output):
    measure = Measure()
    for _ in range(runs):
        if output.exists():
            output.unlink()
        ms, rss, code = run_timed(command)
        if code != 0 or not output.exists() or output.stat().st_size == 0:
            return Measure(note=f"exit {code}")
        measure.ms = ms if measure.ms is None else min(measure.ms, ms)
        measure.rss_kib = max(measure.rss_kib or 0, rss)
    measure.bytes = output.stat().st_size
    return measure


def magick_command(tool, source, target, output):
    frame = f"{source}[0]"
    options = {"jpg": ["-quality", "75"], "tiff": ["-compress", "LZW"]}.get(target, [])
    if tool == "ImageMagick":
        return ["/usr/bin/convert", frame, *options, str(output)]
    return ["gm", "convert", frame, *options, str(output)]


def vips_command(source, target, output):
    options = {"jpg": "[Q=75]", "tiff": "[compression=lzw]"}.get(target, "")
    return ["vips", "copy", str(source), f"{output}{options}"]


def pillow_save(source, target, output):
    with Image.open(source) as image:
        image.seek(0)
        if target == "jpg":
            if image.mode not in ("RGB", "L", "CMYK"):
                image = flatten_on_white(image)
            image.save(output, "JPEG", quality=75)
        elif target == "png":
            image.save(output, "PNG")
        elif target == "tiff":
            image.save(output, "TIFF", compression="tiff_lzw")
        elif target == "gif":
            image.save(output, "GIF")
        else:
            if image.mode not in ("1", "L", "P", "RGB", "RGBA"):
                image = image.convert("RGBA" if "A" in image.mode else "RGB")
            image.save(output, "BMP")


def flatten_on_white(image):
    rgba = image.convert("RGBA")
    background = Image.new("RGBA", rgba.size, (255, 255, 255, 255))
    return Image.alpha_composite(background, rgba).convert("RGB")


def measure_pillow(runs, source, target, output):
    measure = Measure()
    clock = time.process_time if CLOCK == "cpu" else time.perf_counter
    for _ in range(runs):
        start = clock()
        try:
            pillow_save(source, target, output)
        except Exception as error:  # a tool that cannot do the pair is reported, not fatal
            return Measure(note=type(error).__name__)
        ms = (clock() - start) * 1000
        measure.ms = ms if measure.ms is None else min(measure.ms, ms)
    measure.bytes = output.stat().st_size
    return measure


def measure_ours_inprocess(converter, runs, sources, work):
    """One --repeat process per source format (outputs of astronaut.bmp and astronaut.png would
    share a name in one folder). Returns {(source, target): Measure}."""
    by_suffix = {}
    for source in sources:
        by_suffix.setdefault(source.suffix.lower(), []).append(source)
    results = {}
    for suffix, group in by_suffix.items():
        folder = work / f"in{suffix}"
        folder.mkdir()
        for source in group:
            (folder / source.name).symlink_to(source.resolve())
        for target, index in TARGETS.items():
            out = work / f"out-inprocess{suffix}-{target}"
            run = subprocess.run([str(converter), "--repeat", str(runs), str(folder), str(index), str(out)],
                                 capture_output=True, text=True)
            for line in run.stdout.splitlines():
                path, status, size, wall, cpu = line.split("\t")
                ms = float(cpu if CLOCK == "cpu" else wall)
                source = next(s for s in group if s.name == Path(path).name)
                results[(source, target)] = (Measure(ms=ms, bytes=int(size)) if status == "ok"
                                             else Measure(note="failed"))
    return results


def fmt_ms(measure):
    if measure.ms is None:
        return measure.note or "n/a"
    return f"{measure.ms:.1f}" if measure.ms < 100 else f"{measure.ms:.0f}"


def ratio(peer, ours):
    if peer.ms is None or ours.ms is None or ours.ms <= 0:
        return None
    return peer.ms / ours.ms


def fmt_kib(measure):
    return "–" if measure.bytes is None else f"{measure.bytes / 1024:.1f}"


def geomean(values):
    values = [v for v in values if v]
    return math.exp(sum(math.log(v) for v in values) / len(values)) if values else None


def versions():
    def first_line(command):
        try:
            return subprocess.run(command, capture_output=True, text=True).stdout.splitlines()[0]
        except (OSError, IndexError):
            return "missing"
    import PIL
    return [first_line(["/usr/bin/convert", "-version"]).replace("Version: ", ""),
            first_line(["gm", "version"]), first_line(["vips", "--version"]), f"Pillow {PIL.__version__}"]


def report(pairs, args):
    lines = ["# Conversion benchmark", ""]
    lines.append(f"Images: `{args.images}`; best of {args.runs} runs per tool and pair; "
                 f"machine: {platform.machine()}, {os.cpu_count()} cores, load average at start "
                 f"{args.load_at_start}.")
    lines.append("Tools: " + "; ".join(versions()) + ".")
    lines.append("")
    lines.append(("CPU time (user + system, all threads)" if CLOCK == "cpu" else "Wall-clock time")
                 + " in ms. *ours* = `zelvo-bench-convert --one`, one process per conversion, like the "
                 "command-line peers; *ours in-proc* = the same conversion repeated inside one process. "
                 "The ratio after each peer's time is peer / ours: above 1 means we are faster. The "
                 "command-line peers are compared with *ours*, Pillow (timed in-process) with *ours in-proc*. "
                 "vips writes BMP through its ImageMagick saver (magicksave).")
    lines.append("")
    lines.append("| source | target | ours | ours in-proc | ImageMagick | GraphicsMagick | vips | Pillow |")
    lines.append("|---|---|---:|---:|---:|---:|---:|---:|")
    for pair in pairs:
        cells = [pair.source.name, pair.target, fmt_ms(pair.ours_process), fmt_ms(pair.ours_inprocess)]
        for peer in PEERS:
            measure = pair.peers[peer]
            base = pair.ours_inprocess if peer == "Pillow" else pair.ours_process
            r = ratio(measure, base)
            cells.append(fmt_ms(measure) + (f" ({r:.2f}×)" if r else ""))
        lines.append("| " + " | ".join(cells) + " |")

    lines += ["", "Output sizes in KiB, and our peak resident memory (MiB, of the --one process).", ""]
    lines.append("| source | target | ours | ImageMagick | GraphicsMagick | vips | Pillow | our peak RSS |")
    lines.append("|---|---|---:|---:|---:|---:|---:|---:|")
    for pair in pairs:
        rss = pair.ours_process.rss_kib
        cells = [pair.source.name, pair.target, fmt_kib(pair.ours_process)]
        cells += [fmt_kib(pair.peers[peer]) for peer in PEERS]
        cells.append("–" if rss is None else f"{rss / 1024:.1f}")
        lines.append("| " + " | ".join(cells) + " |")

    lines += ["", "Summary per target: total ms over all sources (only pairs every tool managed), and the "
              "geometric mean of the peer/ours ratios.", ""]
    lines.append("| target | ours | ours in-proc | ImageMagick | GraphicsMagick | vips | Pillow | failed (ours) |")
    lines.append("|---|---:|---:|---:|---:|---:|---:|---:|")
    for target in args.targets:
        group = [p for p in pairs if p.target == target]
        complete = [p for p in group if p.ours_process.ms is not None and p.ours_inprocess.ms is not None
                    and all(p.peers[peer].ms is not None for peer in PEERS)]
        total = lambda get: sum(get(p).ms for p in complete)
        cells = [target, f"{total(lambda p: p.ours_process):.0f}", f"{total(lambda p: p.ours_inprocess):.0f}"]
        for peer in PEERS:
            base = (lambda p: p.ours_inprocess) if peer == "Pillow" else (lambda p: p.ours_process)
            g = geomean([ratio(p.peers[peer], base(p)) for p in group])
            cells.append(f"{total(lambda p: p.peers[peer]):.0f}" + (f" ({g:.2f}×)" if g else ""))
        cells.append(str(sum(1 for p in group if p.ours_process.ms is None)))
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("images", type=Path)
    parser.add_argument("--converter", type=Path, required=True)
    parser.add_argument("--results", type=Path)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--clock", choices=["cpu", "wall"], default="cpu",
                        help="cpu (default): user + system time, steady on a shared machine; "
                             "wall: elapsed time, what a user waits for on an idle one")
    parser.add_argument("--only", default="", help="comma-separated image names (stems) to keep")
    parser.add_argument("--targets", default=",".join(TARGETS), help="comma-separated subset of " + ",".join(TARGETS))
    args = parser.parse_args()
    args.targets = [t for t in args.targets.split(",") if t]
    if unknown := [t for t in args.targets if t not in TARGETS]:
        parser.error(f"unknown targets: {unknown}")
    args.load_at_start = " ".join(f"{x:.2f}" for x in os.getloadavg())
    global CLOCK
    CLOCK = args.clock

    sources = sorted(p for p in args.images.iterdir()
                     if p.suffix.lower() in SOURCE_EXTENSIONS and (not args.only or p.stem in args.only.split(",")))
    if not sources:
        sys.exit(f"no images in {args.images}")
    converter = args.converter.resolve()

    with tempfile.TemporaryDirectory(prefix="zelvo-bench-") as temp:
        work = Path(temp)
        inprocess = measure_ours_inprocess(converter, args.runs, sources, work)
        pairs = []
        for source in sources:
            for target in args.targets:
                pair = Pair(source, target)
                stem = f"{source.stem}-{source.suffix[1:]}"
                out = work / f"ours-{stem}{OUR_EXTENSIONS[target]}"
                pair.ours_process = best_of(args.runs, [str(converter), "--one", str(source),
                                                        str(TARGETS[target]), str(out)], out)
                pair.ours_inprocess = inprocess.get((source, target), Measure(note="failed"))
                for tool in ("ImageMagick", "GraphicsMagick"):
                    out = work / f"{tool}-{stem}.{target}"
                    pair.peers[tool] = best_of(args.runs, magick_command(tool, source, target, out), out)
                out = work / f"vips-{stem}.{target}"
                pair.peers["vips"] = best_of(args.runs, vips_command(source, target, out), out)
                pair.peers["Pillow"] = measure_pillow(args.runs, source, target, work / f"pillow-{stem}.{target}")
                pairs.append(pair)
                print(f"{source.name} -> {target}: ours {fmt_ms(pair.ours_process)} / in-proc "
                      f"{fmt_ms(pair.ours_inprocess)}; " +
                      ", ".join(f"{peer} {fmt_ms(pair.peers[peer])}" for peer in PEERS), file=sys.stderr)
                for f in work.glob("*-" + stem + "*"):
                    f.unlink()

    text = report(pairs, args)
    print(text)
    if args.results:
        args.results.parent.mkdir(parents=True, exist_ok=True)
        args.results.write_text(text + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
