#!/usr/bin/python3
"""Times our converter against ImageMagick, GraphicsMagick, libvips and Pillow.

Every image of the folder is converted to each of the five targets by every tool at the same
settings: JPEG quality 75, PNG lossless with each tool's default compression, TIFF with LZW, GIF
and BMP with each tool's defaults; multi-frame sources give their first frame. Each pair is run
--runs times per tool and the fastest run counts.

The command-line tools are timed with their process start, one process per conversion; ours is
timed the same way (zelvo-bench-one, the imaging engine without Qt) and also in-process
(zelvo-bench-convert --repeat, Convert file itself), the fair comparison for Pillow, which is timed
inside this Python process. Every command starts through zelvo-bench-measure, which reports the
command's own CPU time (user + system of every thread: steady on a shared, loaded machine, and it
charges the spinning of idle worker threads) and its own peak resident memory.

The floor of a pair is reading the source file, the fastest decode of it and the fastest encode
of the target that the codec libraries alone manage at our settings, and writing the result to a
new file (zelvo-bench-floor), compared with our in-process time. The memory budget of a pair is 1.5 x the decoded image's bytes + 30 MiB.

usage: run.py --bin BUILD/bin [--results FILE] [--runs N] [--only NAME,NAME] [--targets bmp,png]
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
    floor: Measure = field(default_factory=Measure)
    floor_parts: str = ""
    decoded_bytes: int | None = None


MEASURE = None  # zelvo-bench-measure, set in main()


def run_timed(command):
    """Runs command once through the launcher; returns (CPU ms, peak RSS KiB, exit code)."""
    process = subprocess.run([str(MEASURE), *command], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True, errors="replace")
    cpu, rss = None, None
    for line in process.stderr.splitlines():
        if line.startswith("zelvo-bench-measure: "):
            cpu, rss = (float(v) for v in line.split()[1:3])
    if cpu is None:
        return 0.0, 0, process.returncode or 1
    return cpu, int(rss), process.returncode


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
    clock = time.process_time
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
                ms = float(cpu)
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


MIB = 1024 * 1024
SIZED_TARGETS = ("jpg", "png", "tiff")  # same settings everywhere; BMP and GIF sizes follow the format and the dithering


def memory_budget_kib(pair):
    return None if pair.decoded_bytes is None else (1.5 * pair.decoded_bytes + 30 * MIB) / 1024


def smallest_peer(pair):
    sizes = [pair.peers[peer].bytes for peer in PEERS if pair.peers[peer].bytes]
    return min(sizes) if sizes else None


def missed_goals(pair):
    """The goals this pair misses, by short name."""
    missed = []
    ours, inproc = pair.ours_process, pair.ours_inprocess
    if ours.ms is None or inproc.ms is None:
        return ["failed"]
    command_line = [pair.peers[p].ms for p in ("ImageMagick", "GraphicsMagick", "vips") if pair.peers[p].ms]
    pillow = pair.peers["Pillow"].ms
    if (command_line and ours.ms >= min(command_line)) or (pillow and inproc.ms >= pillow):
        missed.append("fastest")
    if pair.peers["ImageMagick"].ms and ours.ms > 0.5 * pair.peers["ImageMagick"].ms:
        missed.append("½IM")
    if pair.floor.ms and inproc.ms > 1.3 * pair.floor.ms:
        missed.append("floor")
    smallest = smallest_peer(pair)
    if pair.target in SIZED_TARGETS and smallest and ours.bytes and ours.bytes > 1.05 * smallest:
        missed.append("size")
    budget = memory_budget_kib(pair)
    if budget and ours.rss_kib and ours.rss_kib > budget:
        missed.append("memory")
    return missed


def report(pairs, args):
    lines = ["# Conversion benchmark", ""]
    lines.append(f"Images: `{args.images}`; best of {args.runs} runs per tool and pair; "
                 f"machine: {platform.machine()}, {os.cpu_count()} cores, load average at start "
                 f"{args.load_at_start}.")
    lines.append("Tools: " + "; ".join(versions()) + ".")
    lines.append("")
    lines.append("CPU time (user + system, all threads) in ms. *ours* = `zelvo-bench-one`, one process per "
                 "conversion, like the command-line peers; *in-proc* = Convert file repeated inside one process "
                 "(`zelvo-bench-convert --repeat`). *floor* = reading the source file + the fastest library decode + "
                 "the fastest library encode at our settings + writing the new file (`zelvo-bench-floor`), with "
                 "in-proc / floor after it. The ratio after "
                 "each peer's time is peer / ours: above 1 means we are faster. The command-line peers are "
                 "compared with *ours*, Pillow (timed in-process) with *in-proc*. vips writes BMP through its "
                 "ImageMagick saver (magicksave).")
    lines.append("")
    lines.append("Goals per pair (the last column names the ones missed): *fastest* (ours below every "
                 "command-line peer and in-proc below Pillow), *½IM* (ours at most half of ImageMagick), "
                 "*floor* (in-proc at most 1.3 × floor), *size* (JPEG, PNG, TIFF: at most 5 % above the "
                 "smallest peer's file), *memory* (our peak RSS at most 1.5 × the decoded image + 30 MiB).")
    lines.append("")
    lines.append("| source | target | ours | in-proc | floor | ImageMagick | GraphicsMagick | vips | Pillow | missed |")
    lines.append("|---|---|---:|---:|---:|---:|---:|---:|---:|---|")
    for pair in pairs:
        floor = fmt_ms(pair.floor)
        if pair.floor.ms and pair.ours_inprocess.ms:
            floor += f" ({pair.ours_inprocess.ms / pair.floor.ms:.2f})"
        cells = [pair.source.name, pair.target, fmt_ms(pair.ours_process), fmt_ms(pair.ours_inprocess), floor]
        for peer in PEERS:
            measure = pair.peers[peer]
            base = pair.ours_inprocess if peer == "Pillow" else pair.ours_process
            r = ratio(measure, base)
            cells.append(fmt_ms(measure) + (f" ({r:.2f}×)" if r else ""))
        cells.append(", ".join(missed_goals(pair)) or "–")
        lines.append("| " + " | ".join(cells) + " |")

    lines += ["", "Output sizes in KiB (ours / smallest peer after ours), our peak resident memory and its "
              "budget in MiB (of the `zelvo-bench-one` process), and what the floor is made of (ms).", ""]
    lines.append("| source | target | ours | ImageMagick | GraphicsMagick | vips | Pillow | peak RSS | budget | floor from |")
    lines.append("|---|---|---:|---:|---:|---:|---:|---:|---:|---|")
    for pair in pairs:
        smallest = smallest_peer(pair)
        ours = fmt_kib(pair.ours_process)
        if smallest and pair.ours_process.bytes:
            ours += f" ({pair.ours_process.bytes / smallest:.2f})"
        cells = [pair.source.name, pair.target, ours]
        cells += [fmt_kib(pair.peers[peer]) for peer in PEERS]
        rss, budget = pair.ours_process.rss_kib, memory_budget_kib(pair)
        cells.append("–" if rss is None else f"{rss / 1024:.1f}")
        cells.append("–" if budget is None else f"{budget / 1024:.1f}")
        cells.append(pair.floor_parts or pair.floor.note or "–")
        lines.append("| " + " | ".join(cells) + " |")

    lines += ["", "Summary per target: total ms over the pairs every tool managed, the geometric mean of the "
              "peer/ours ratios (in-proc/floor for the floor), and how many pairs meet each goal.", ""]
    lines.append("| target | ours | in-proc | floor | ImageMagick | GraphicsMagick | vips | Pillow | fastest | ½IM | floor ≤ 1.3 | size | memory |")
    lines.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for target in args.targets:
        group = [p for p in pairs if p.target == target]
        complete = [p for p in group if p.ours_process.ms is not None and p.ours_inprocess.ms is not None
                    and p.floor.ms is not None and all(p.peers[peer].ms is not None for peer in PEERS)]
        total = lambda get: sum(get(p).ms for p in complete)
        g_floor = geomean([p.ours_inprocess.ms / p.floor.ms for p in group
                           if p.floor.ms and p.ours_inprocess.ms])
        cells = [target, f"{total(lambda p: p.ours_process):.0f}", f"{total(lambda p: p.ours_inprocess):.0f}",
                 f"{total(lambda p: p.floor):.0f}" + (f" ({g_floor:.2f})" if g_floor else "")]
        for peer in PEERS:
            base = (lambda p: p.ours_inprocess) if peer == "Pillow" else (lambda p: p.ours_process)
            g = geomean([ratio(p.peers[peer], base(p)) for p in group])
            cells.append(f"{total(lambda p: p.peers[peer]):.0f}" + (f" ({g:.2f}×)" if g else ""))
        missed = [missed_goals(p) for p in group]
        for goal in ("fastest", "½IM", "floor", "size", "memory"):
            if goal == "size" and target not in SIZED_TARGETS:
                cells.append("–")
            else:
                cells.append(f"{sum(1 for m in missed if goal not in m and 'failed' not in m)}/{len(group)}")
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def decoded_bytes(source):
    """Bytes of the first frame as a decoder holds it: bands x bytes per band."""
    try:
        with Image.open(source) as image:
            width, height = image.size
            bands = len(image.getbands())
            depth = 2 if image.mode.startswith("I;16") or image.mode in ("I", "F") else 1
            return width * height * bands * depth
    except Exception:
        return None


def measure_floor(floor_tool, runs, source, target):
    if not floor_tool.exists():
        return Measure(note="no floor tool"), ""
    run = subprocess.run([str(floor_tool), "--repeat", str(runs), str(source), target],
                         capture_output=True, text=True)
    fields = run.stdout.strip().split("\t")
    if run.returncode != 0 or len(fields) < 4:
        return Measure(note="n/a"), ""
    decode_ms, decoder, encode_ms, encoder = float(fields[0]), fields[1], float(fields[2]), fields[3]
    read_ms, write_ms = (float(fields[5]), float(fields[6])) if len(fields) >= 7 else (0.0, 0.0)
    return (Measure(ms=read_ms + decode_ms + encode_ms + write_ms),
            f"read {read_ms:.1f} + {decoder} {decode_ms:.1f} + {encoder} {encode_ms:.1f} + write {write_ms:.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("images", type=Path)
    parser.add_argument("--bin", type=Path, required=True,
                        help="folder with zelvo-bench-one, zelvo-bench-convert, zelvo-bench-floor, zelvo-bench-measure")
    parser.add_argument("--results", type=Path)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--only", default="", help="comma-separated image names (stems) to keep")
    parser.add_argument("--targets", default=",".join(TARGETS), help="comma-separated subset of " + ",".join(TARGETS))
    args = parser.parse_args()
    args.targets = [t for t in args.targets.split(",") if t]
    if unknown := [t for t in args.targets if t not in TARGETS]:
        parser.error(f"unknown targets: {unknown}")
    args.load_at_start = " ".join(f"{x:.2f}" for x in os.getloadavg())

    sources = sorted(p for p in args.images.iterdir()
                     if p.suffix.lower() in SOURCE_EXTENSIONS and (not args.only or p.stem in args.only.split(",")))
    if not sources:
        sys.exit(f"no images in {args.images}")
    bin_dir = args.bin.resolve()
    global MEASURE
    MEASURE = bin_dir / "zelvo-bench-measure"
    one, converter, floor_tool = bin_dir / "zelvo-bench-one", bin_dir / "zelvo-bench-convert", bin_dir / "zelvo-bench-floor"

    with tempfile.TemporaryDirectory(prefix="zelvo-bench-") as temp:
        work = Path(temp)
        inprocess = measure_ours_inprocess(converter, args.runs, sources, work)
        pairs = []
        for source in sources:
            decoded = decoded_bytes(source)
            for target in args.targets:
                pair = Pair(source, target, decoded_bytes=decoded)
                stem = f"{source.stem}-{source.suffix[1:]}"
                out = work / f"ours-{stem}{OUR_EXTENSIONS[target]}"
                pair.ours_process = best_of(args.runs, [str(one), str(source), str(TARGETS[target]), str(out)], out)
                pair.ours_inprocess = inprocess.get((source, target), Measure(note="failed"))
                pair.floor, pair.floor_parts = measure_floor(floor_tool, max(args.runs, 3), source, target)
                for tool in ("ImageMagick", "GraphicsMagick"):
                    out = work / f"{tool}-{stem}.{target}"
                    pair.peers[tool] = best_of(args.runs, magick_command(tool, source, target, out), out)
                out = work / f"vips-{stem}.{target}"
                pair.peers["vips"] = best_of(args.runs, vips_command(source, target, out), out)
                pair.peers["Pillow"] = measure_pillow(args.runs, source, target, work / f"pillow-{stem}.{target}")
                pairs.append(pair)
                print(f"{source.name} -> {target}: ours {fmt_ms(pair.ours_process)} / in-proc "
                      f"{fmt_ms(pair.ours_inprocess)} / floor {fmt_ms(pair.floor)}; " +
                      ", ".join(f"{peer} {fmt_ms(pair.peers[peer])}" for peer in PEERS) +
                      f"; missed: {', '.join(missed_goals(pair)) or '-'}", file=sys.stderr)
                for f in work.glob("*-" + stem + "*"):
                    f.unlink()

    text = report(pairs, args)
    print(text)
    if args.results:
        args.results.parent.mkdir(parents=True, exist_ok=True)
        args.results.write_text(text + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
