#!/usr/bin/python3
"""Times our converter against ImageMagick, GraphicsMagick, libvips and Pillow.

Every image of the folder is converted to each of the five targets by every tool at the same
settings: JPEG quality 75, PNG lossless with each tool's default compression, TIFF with LZW, GIF
and BMP with each tool's defaults; multi-frame sources give their first frame. Each pair is run
--runs times per tool; the fastest wall time and the fastest CPU time count, and the highest peak.

--sizes picks the picture sizes in megapixels: 1 is the folder's pictures as they are; any other
N is every picture scaled from its original to about N million pixels and written in the five
source formats (bench/scaled.py), made once and kept in --scaled.

Every tool runs as a user would start it, with its own thread default: libvips with one worker
per core, ImageMagick and GraphicsMagick with their OpenMP default (VIPS_CONCURRENCY,
OMP_NUM_THREADS and MAGICK_THREAD_LIMIT are taken out of their environment); our converter with
the engine's own default. Every command starts through zelvo-bench-measure, which reports its
wall time, its CPU time (user + system of every thread: steady on a shared, loaded machine, and
it charges the spinning of idle worker threads) and its peak resident memory; CPU / wall is the
number of cores it kept busy. Pillow runs in a child Python process of its own, which times the
conversion alone (without the interpreter's start) while the launcher takes its peak memory.

Ours is zelvo-bench-one, one process per conversion like the command-line tools. On the
pictures as they are (size 1) ours is also timed in-process (zelvo-bench-convert --repeat, Convert
file itself, the fair comparison for Pillow's conversion-only time), and the floor of the pair:
reading the source file, the fastest decode of it and the fastest encode of the target that the
codec libraries alone manage at our settings, and writing the result to a new file
(zelvo-bench-floor), compared with our in-process time.

Memory budget of a pair: for BMP, JPEG, TIFF and PNG targets from a source whose data comes in row
order (baseline JPEG, non-interlaced PNG, TIFF, BMP) without a rotation, libvips's peak + 16 MiB;
for every other pair, 1.5 x the decoded image's bytes + 30 MiB.

usage: run.py --bin BUILD/bin [--results FILE] [--runs N] [--sizes 1,4,16,64] [--scaled DIR]
              [--only NAME,NAME] [--targets bmp,png] [--from jpg,png] [--skip 64:*.bmp:gif,...]
              [--timeout SECONDS] <image folder>
Normally started through scripts/bench.sh.
"""
import argparse
import fnmatch
import math
import os
import platform
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

from PIL import Image

TARGETS = {"bmp": 1, "jpg": 2, "gif": 3, "tiff": 4, "png": 5}
OUR_EXTENSIONS = {"bmp": ".bmp", "jpg": ".jpg", "gif": ".gif", "tiff": ".tiff", "png": ".png"}
SOURCE_EXTENSIONS = {".bmp": "bmp", ".jpg": "jpg", ".jpeg": "jpg", ".gif": "gif", ".tif": "tif",
                     ".tiff": "tif", ".png": "png"}
PEERS = ["ImageMagick", "GraphicsMagick", "vips", "Pillow"]
THREAD_VARIABLES = ("VIPS_CONCURRENCY", "OMP_NUM_THREADS", "MAGICK_THREAD_LIMIT")
MIB = 1024 * 1024
SIZED_TARGETS = ("jpg", "png", "tiff")  # same settings everywhere; BMP and GIF sizes follow the format and the dithering
STREAMED_TARGETS = ("bmp", "jpg", "tiff", "png")


@dataclass
class Measure:
    wall: float | None = None        # ms, fastest run; None when the tool failed or has no saver
    cpu: float | None = None         # ms, fastest run
    cores: float | None = None       # CPU / wall of the run with the fastest wall time
    rss_kib: int | None = None       # highest peak over the runs
    bytes: int | None = None
    note: str = ""

    def add(self, wall, cpu, rss_kib=None):
        if self.wall is None or wall < self.wall:
            self.wall = wall
            self.cores = cpu / wall if wall > 0 else None
        self.cpu = cpu if self.cpu is None else min(self.cpu, cpu)
        if rss_kib is not None:
            self.rss_kib = max(self.rss_kib or 0, rss_kib)

    @property
    def ok(self):
        return self.wall is not None


@dataclass
class Pair:
    source: Path
    target: str
    size: int
    decoded_bytes: int | None = None
    row_order: bool = False           # baseline JPEG, plain PNG, TIFF, BMP, not rotated
    ours: Measure = field(default_factory=Measure)
    inproc: Measure | None = None
    peers: dict = field(default_factory=dict)
    floor: Measure | None = None
    floor_parts: str = ""


MEASURE = None  # zelvo-bench-measure, set in main()
TIMEOUT = 900.0
PEER_ENVIRONMENT = {k: v for k, v in os.environ.items() if k not in THREAD_VARIABLES}


def run_timed(command, env=None, capture=False):
    """Runs command once through the launcher; returns (wall ms, CPU ms, peak RSS KiB, exit code,
    stdout). A command past --timeout is killed with its whole process group."""
    process = subprocess.Popen([str(MEASURE), *command], stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True, errors="replace", env=env,
                               start_new_session=True)
    try:
        out, err = process.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        return None, None, None, "timeout", ""
    said = [line.strip() for line in err.splitlines() if line.strip() and not line.startswith("zelvo-bench-measure: ")]
    code = process.returncode
    if code != 0 and said:  # what the tool said last tells why it failed, e.g. a resource limit
        code = f"{code}: {said[-1][:80].replace('|', '/')}"
    for line in err.splitlines():
        if line.startswith("zelvo-bench-measure: "):
            cpu, rss, wall = (float(v) for v in line.split()[1:4])
            return wall, cpu, int(rss), code, out or ""
    return None, None, None, code or 1, out or ""


def best_of(runs, command, output, env=None):
    measure = Measure()
    for _ in range(runs):
        if output.exists():
            output.unlink()
        wall, cpu, rss, code, _ = run_timed(command, env)
        if code != 0 or not output.exists() or output.stat().st_size == 0:
            return Measure(note=code if code == "timeout" else f"exit {code}")
        measure.add(wall, cpu, rss)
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


def pillow_child(source, target, output, runs):
    """In the child process: converts runs times and prints "wall-ms cpu-ms" per run."""
    Image.MAX_IMAGE_PIXELS = None  # the 64 MP pictures are ours, not a decompression bomb
    for _ in range(runs):
        wall_start, cpu_start = time.perf_counter(), time.process_time()
        try:
            pillow_save(source, target, output)
        except Exception as error:  # a tool that cannot do the pair is reported, not fatal
            print(f"error {type(error).__name__}", flush=True)
            return 1
        print(f"{(time.perf_counter() - wall_start) * 1000:.3f} {(time.process_time() - cpu_start) * 1000:.3f}",
              flush=True)
    return 0


def measure_pillow(runs, source, target, output):
    command = [sys.executable, str(Path(__file__).resolve()), "--pillow-child", str(source), target,
               str(output), str(runs)]
    _, _, rss, code, out = run_timed(command, PEER_ENVIRONMENT, capture=True)
    measure = Measure()
    for line in out.splitlines():
        if line.startswith("error "):
            return Measure(note=line.split()[1])
        wall, cpu = (float(v) for v in line.split())
        measure.add(wall, cpu)
    if code != 0 or not measure.ok or not output.exists():
        return Measure(note=code if code == "timeout" else f"exit {code}")
    measure.rss_kib = rss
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
                source = next(s for s in group if s.name == Path(path).name)
                measure = Measure(note="failed")
                if status == "ok":
                    measure = Measure(bytes=int(size))
                    measure.add(float(wall), float(cpu))
                results[(source, target)] = measure
            shutil.rmtree(out, ignore_errors=True)
    return results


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
    return (Measure(cpu=read_ms + decode_ms + encode_ms + write_ms),
            f"read {read_ms:.1f} + {decoder} {decode_ms:.1f} + {encoder} {encode_ms:.1f} + write {write_ms:.1f}")


def describe_source(source):
    """(decoded bytes of the first frame as a decoder holds it: bands x bytes per band,
    whether its data comes in row order without a rotation, "W×H")."""
    try:
        with Image.open(source) as image:
            width, height = image.size
            bands = len(image.getbands())
            depth = 2 if image.mode.startswith("I;16") or image.mode in ("I", "F") else 1
            rotated = image.getexif().get(0x0112, 1) in (5, 6, 7, 8)
            row_order = (image.format in ("BMP", "TIFF")
                         or (image.format == "JPEG" and not image.info.get("progressive"))
                         or (image.format == "PNG" and not image.info.get("interlace")))
            return width * height * bands * depth, row_order and not rotated, f"{width}×{height}"
    except Exception:
        return None, False, "?"


# ---- goals and ratios ------------------------------------------------------------------------

def ours_against(pair, peer):
    """Pillow's time is its conversion alone, so it is set against our in-process time where
    there is one; the command-line tools against one process of ours."""
    if peer == "Pillow" and pair.inproc is not None and pair.inproc.ok:
        return pair.inproc
    return pair.ours


def exempt(pair, peer):
    # Pillow writes GIF through a fixed palette without dithering: no equal settings.
    return pair.target == "gif" and peer == "Pillow"


def worst_ratio(pair, key):
    """Highest ours / peer over the peers that managed the pair, with that peer's name."""
    worst = None
    for peer in PEERS:
        theirs = getattr(pair.peers[peer], key)
        ours = getattr(ours_against(pair, peer), key)
        if exempt(pair, peer) or not theirs or ours is None:
            continue
        r = ours / theirs
        if worst is None or r > worst[0]:
            worst = (r, peer)
    return worst


def smallest_peer(pair):
    sizes = [pair.peers[peer].bytes for peer in PEERS if pair.peers[peer].bytes]
    return min(sizes) if sizes else None


def least_peer_memory(pair):
    peaks = [pair.peers[peer].rss_kib for peer in PEERS if pair.peers[peer].rss_kib]
    return min(peaks) if peaks else None


def memory_budget(pair):
    """(budget KiB, rule) of the pair."""
    vips = pair.peers["vips"]
    if pair.target in STREAMED_TARGETS and pair.row_order and vips.rss_kib:
        return vips.rss_kib + 16 * 1024, "vips + 16"
    if pair.decoded_bytes is None:
        return None, ""
    return (1.5 * pair.decoded_bytes + 30 * MIB) / 1024, "1.5× + 30"


def missed_goals(pair):
    """The goals this pair misses, by short name."""
    if not pair.ours.ok or (pair.inproc is not None and not pair.inproc.ok):
        return ["failed"]
    missed = []
    for key, name in (("wall", "wall"), ("cpu", "CPU")):
        worst = worst_ratio(pair, key)
        if worst and worst[0] >= 1:
            missed.append(name)
    smallest = smallest_peer(pair)
    if pair.target in SIZED_TARGETS and smallest and pair.ours.bytes and pair.ours.bytes > 1.05 * smallest:
        missed.append("size")
    budget, _ = memory_budget(pair)
    if budget and pair.ours.rss_kib and pair.ours.rss_kib > budget:
        missed.append("memory")
    if pair.floor is not None:
        im = pair.peers["ImageMagick"].cpu
        if im and pair.ours.cpu > 0.5 * im:
            missed.append("½IM")
        if pair.floor.cpu and pair.inproc.cpu > 1.3 * pair.floor.cpu:
            missed.append("floor")
    return missed


# ---- the report ------------------------------------------------------------------------------

def fmt_ms(value):
    if value is None:
        return "–"
    return f"{value:.1f}" if value < 100 else f"{value:.0f}"


def fmt_tool(measure):
    """wall / CPU ms, cores, peak MiB."""
    if not measure.ok:
        return measure.note or "n/a"
    cell = f"{fmt_ms(measure.wall)} / {fmt_ms(measure.cpu)}"
    if measure.cores is not None:
        cell += f" · {measure.cores:.2f}"
    if measure.rss_kib:
        cell += f" · {measure.rss_kib / 1024:.0f}"
    return cell


def fmt_kib(measure):
    return "–" if measure.bytes is None else f"{measure.bytes / 1024:.1f}"


def geomean(values):
    values = [v for v in values if v]
    return math.exp(sum(math.log(v) for v in values) / len(values)) if values else None


def fmt_ratios(values):
    """Geometric mean and, in brackets, the worst (highest) of ours / peer ratios."""
    values = [v for v in values if v]
    if not values:
        return "–"
    return f"{geomean(values):.2f} ({max(values):.2f})"


def first_line(command):
    try:
        return subprocess.run(command, capture_output=True, text=True, env=PEER_ENVIRONMENT).stdout.splitlines()[0]
    except (OSError, IndexError):
        return "missing"


def versions():
    import PIL
    return [first_line(["/usr/bin/convert", "-version"]).replace("Version: ", ""),
            first_line(["gm", "version"]), first_line(["vips", "--version"]), f"Pillow {PIL.__version__}"]


def thread_settings():
    def resource(command, label):
        try:
            out = subprocess.run(command, capture_output=True, text=True, env=PEER_ENVIRONMENT).stdout
        except OSError:
            return "?"
        for line in out.splitlines():
            if line.strip().startswith(label):
                return line.split(":", 1)[1].split("(")[0].strip()
        return "?"
    removed = [f"{k}={os.environ[k]}" for k in THREAD_VARIABLES if k in os.environ]
    return (f"threads: libvips its default, one worker per core ({os.cpu_count()}); ImageMagick "
            f"{resource(['/usr/bin/convert', '-list', 'resource'], 'Thread')} and GraphicsMagick "
            f"{resource(['gm', 'convert', '-list', 'resource'], 'Threads')} (their OpenMP defaults); ours the "
            f"engine's default; " + ("taken out of the peers' environment: " + ", ".join(removed)
                                     if removed else "no thread variable set") + ".")


def summary(pairs, sizes, targets):
    lines = ["## Summary", "",
             "Per size and target: ours / best peer (the lowest of the peers measured on the pair, for wall "
             "time, CPU time, peak memory and output size) as the geometric mean over the pairs and, in brackets, the worst pair; "
             "below 1 means ours is lower. Size only for JPEG, PNG and TIFF, whose settings are equal. "
             "Cores = CPU / wall, mean over the pairs (ours · libvips). The last four columns count the "
             "pairs that meet each goal: wall and CPU below every peer (GIF against Pillow exempt), "
             "peak within the memory budget, size at most 1.05 × the smallest peer's.", "",
             "| MP | target | pairs | wall | CPU | memory | size | cores | wall < peers | CPU < peers | memory ≤ budget | size ≤ 1.05 |",
             "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for size in sizes:
        for target in [*targets, "all"] if len(targets) > 1 else targets:
            group = [p for p in pairs if p.size == size and (target == "all" or p.target == target)]
            if not group:
                continue
            ok = [p for p in group if "failed" not in missed_goals(p)]
            missed = [missed_goals(p) for p in ok]

            def ratios(key):
                return [w[0] for p in ok if (w := worst_ratio(p, key))]

            memory = [p.ours.rss_kib / least for p in ok if p.ours.rss_kib and (least := least_peer_memory(p))]
            sized = [p for p in ok if p.target in SIZED_TARGETS]
            size_ratios = [p.ours.bytes / s for p in sized if p.ours.bytes and (s := smallest_peer(p))]
            cores_ours = [p.ours.cores for p in ok if p.ours.cores]
            cores_vips = [p.peers["vips"].cores for p in ok if p.peers["vips"].cores]
            mean = lambda v: f"{sum(v) / len(v):.2f}" if v else "–"
            count = lambda goal, among: f"{sum(1 for p in among if goal not in missed_goals(p))}/{len(among)}"
            failed = len(group) - len(ok)
            cells = [str(size) if target != "all" else f"**{size}**", target if target != "all" else "**all**",
                     f"{len(group)}" + (f" ({failed} failed)" if failed else ""),
                     fmt_ratios(ratios("wall")), fmt_ratios(ratios("cpu")), fmt_ratios(memory),
                     fmt_ratios(size_ratios) if sized else "–",
                     f"{mean(cores_ours)} · {mean(cores_vips)}",
                     count("wall", ok), count("CPU", ok), count("memory", ok),
                     count("size", sized) if sized else "–"]
            lines.append("| " + " | ".join(cells) + " |")
    return lines


def misses(pairs, sizes):
    """Every pair that misses a goal, by size and goal, with the figures that show it."""
    lines = ["## Pairs that miss a goal", "",
             "wall, CPU: ours / the peer that beat us; memory: our peak > budget in MiB; size: ours / the "
             "smallest peer's output.", ""]
    for size in sizes:
        group = [p for p in pairs if p.size == size]
        if not group:
            continue
        by_goal = {}
        for pair in group:
            name = f"{pair.source.name}→{pair.target}"
            for goal in missed_goals(pair):
                if goal in ("wall", "CPU"):
                    ratio, peer = worst_ratio(pair, "wall" if goal == "wall" else "cpu")
                    name_with = f"{name} ({ratio:.2f} {peer})"
                elif goal == "memory":
                    name_with = f"{name} ({pair.ours.rss_kib / 1024:.0f} > {memory_budget(pair)[0] / 1024:.0f})"
                elif goal == "size":
                    name_with = f"{name} ({pair.ours.bytes / smallest_peer(pair):.2f})"
                else:
                    name_with = name
                by_goal.setdefault(goal, []).append(name_with)
        lines.append(f"- **{size} MP**" + ("" if by_goal else ": none"))
        for goal, names in by_goal.items():
            lines.append(f"  - {goal} ({len(names)}/{len(group)}): " + ", ".join(names))
    lines.append("")
    return lines


def details(pairs, size, dimensions):
    group = [p for p in pairs if p.size == size]
    with_floor = any(p.floor is not None for p in group)
    lines = [f"## {size} MP" if size != 1 else "## 1 MP: the pictures as they are", ""]
    lines.append("Pictures: " + ", ".join(f"{name} {dims}" for name, dims in sorted(dimensions.items())) + ".")
    lines.append("")
    lines.append("Each tool: wall ms / CPU ms · cores (CPU / wall) · peak MiB. *budget*: our memory budget in "
                 "MiB and its rule, ✗ when our peak is above it. *size*: our output / the smallest peer's (JPEG, "
                 "PNG, TIFF). *missed*: wall, CPU (not below every peer), size (above 1.05), memory"
                 + ("; and of the older goals ½IM (CPU above half of ImageMagick's) and floor (in-proc CPU above "
                    "1.3 × the floor). *in-proc*: wall / CPU ms of Convert file repeated in one process, which "
                    "Pillow is set against; *floor*: CPU ms, in-proc / floor in brackets." if with_floor else "."))
    lines.append("")
    head = ["source", "target", "ours"] + (["in-proc", "floor"] if with_floor else []) + PEERS + ["budget", "size", "missed"]
    lines.append("| " + " | ".join(head) + " |")
    lines.append("|---|---|" + "---:|" * (len(head) - 3) + "---|")
    for pair in group:
        cells = [pair.source.name, pair.target, fmt_tool(pair.ours)]
        if with_floor:
            inproc = pair.inproc or Measure(note="–")
            cells.append(f"{fmt_ms(inproc.wall)} / {fmt_ms(inproc.cpu)}" if inproc.ok else inproc.note or "–")
            floor = pair.floor or Measure(note="–")
            cell = fmt_ms(floor.cpu) if floor.cpu else (floor.note or "–")
            if floor.cpu and inproc.cpu:
                cell += f" ({inproc.cpu / floor.cpu:.2f})"
            cells.append(cell)
        cells += [fmt_tool(pair.peers[peer]) for peer in PEERS]
        budget, rule = memory_budget(pair)
        miss = budget and pair.ours.rss_kib and pair.ours.rss_kib > budget
        cells.append("–" if budget is None else f"{budget / 1024:.0f} ({rule})" + (" ✗" if miss else ""))
        smallest = smallest_peer(pair)
        cells.append(f"{pair.ours.bytes / smallest:.2f}" if pair.target in SIZED_TARGETS and smallest
                     and pair.ours.bytes else "–")
        cells.append(", ".join(missed_goals(pair)) or "–")
        lines.append("| " + " | ".join(cells) + " |")

    lines += ["", "Output sizes in KiB (ours, with ours / the smallest peer's)"
              + (", and what the floor is made of (CPU ms)." if with_floor else "."), ""]
    head = ["source", "target", "ours"] + PEERS + (["floor from"] if with_floor else [])
    lines.append("| " + " | ".join(head) + " |")
    lines.append("|---|---|" + "---:|" * (len(PEERS) + 1) + ("---|" if with_floor else ""))
    for pair in group:
        smallest = smallest_peer(pair)
        ours = fmt_kib(pair.ours)
        if smallest and pair.ours.bytes:
            ours += f" ({pair.ours.bytes / smallest:.2f})"
        cells = [pair.source.name, pair.target, ours] + [fmt_kib(pair.peers[peer]) for peer in PEERS]
        if with_floor:
            cells.append(pair.floor_parts or (pair.floor.note if pair.floor else "") or "–")
        lines.append("| " + " | ".join(cells) + " |")
    lines.append("")
    return lines


def report(pairs, args, dimensions):
    lines = ["# Conversion benchmark", ""]
    lines.append(f"Images: `{args.images}` at {', '.join(f'{s} MP' for s in args.sizes)} (1 = as they are); "
                 f"best of {args.runs} runs per tool and pair; "
                 + (f"left out: `{','.join(args.skip)}` (size:source:target[:tool]); " if args.skip else "")
                 + f"machine: {platform.machine()}, {os.cpu_count()} "
                 f"cores, load average at start {args.load_at_start}, at the end {args.load_at_end}; "
                 f"{args.elapsed / 60:.1f} minutes" + ("." if args.finished else ", still running: the pairs so far."))
    lines.append("Tools: " + "; ".join(args.versions) + ".")
    lines.append(args.threads[0].upper() + args.threads[1:])
    lines.append("Memory budget: for BMP, JPEG, TIFF and PNG targets from a baseline JPEG, non-interlaced PNG, "
                 "TIFF or BMP source without a rotation, libvips's peak + 16 MiB; for every other pair 1.5 × the "
                 "decoded image (bands × bytes per band) + 30 MiB. vips writes BMP through its ImageMagick saver "
                 "(magicksave).")
    lines.append("")
    lines += summary(pairs, args.sizes, args.targets)
    lines.append("")
    lines += misses(pairs, args.sizes)
    for size in args.sizes:
        if any(p.size == size for p in pairs):
            lines += details(pairs, size, dimensions.get(size, {}))
    return "\n".join(lines)


# ---- the run ---------------------------------------------------------------------------------

def sources_at(size, args, log):
    """The source files of this size, sorted, narrowed by --only and --from."""
    originals = sorted(p for p in args.images.iterdir() if p.suffix.lower() in SOURCE_EXTENSIONS)
    names = sorted({p.stem for p in originals if not args.only or p.stem in args.only})
    folder = args.images
    if size != 1:
        sys.path.insert(0, str(Path(__file__).resolve().parent))
        from scaled import scaled_pictures
        folder = scaled_pictures(args.images, names, size, args.scaled, log)
    return sorted(p for p in folder.iterdir()
                  if p.suffix.lower() in SOURCE_EXTENSIONS and p.stem in names
                  and SOURCE_EXTENSIONS[p.suffix.lower()] in args.sources)


def skipped(patterns, size, source, target, tool=None):
    """Whether --skip leaves out the pair (size:source file:target patterns) or, with a tool,
    that tool on it (size:source file:target:tool patterns)."""
    pair = f"{size}:{source.name}:{target}"
    for pattern in patterns:
        if pattern.count(":") == 2 and fnmatch.fnmatchcase(pair, pattern):
            return True
        if tool and pattern.count(":") == 3 and fnmatch.fnmatchcase(f"{pair}:{tool}", pattern):
            return True
    return False


def run_size(size, sources, args, tools, work, pairs, log, written):
    one, converter, floor_tool = tools
    inprocess = measure_ours_inprocess(converter, args.runs, sources, work) if size == 1 else {}
    for source in sources:
        decoded, row_order, _ = describe_source(source)
        for target in args.targets:
            if skipped(args.skip, size, source, target):
                continue
            pair = Pair(source, target, size, decoded_bytes=decoded, row_order=row_order)
            stem = f"{source.stem}-{source.suffix[1:]}"
            out = work / f"ours-{stem}{OUR_EXTENSIONS[target]}"
            pair.ours = best_of(args.runs, [str(one), str(source), str(TARGETS[target]), str(out)], out)
            if size == 1:
                pair.inproc = inprocess.get((source, target), Measure(note="failed"))
                pair.floor, pair.floor_parts = measure_floor(floor_tool, max(args.runs, 3), source, target)
            for tool in PEERS:
                out = work / f"{tool}-{stem}.{target}"
                if skipped(args.skip, size, source, target, tool):
                    pair.peers[tool] = Measure(note="left out")
                elif tool == "vips":
                    pair.peers[tool] = best_of(args.runs, vips_command(source, target, out), out, PEER_ENVIRONMENT)
                elif tool == "Pillow":
                    pair.peers[tool] = measure_pillow(args.runs, source, target, out)
                else:
                    pair.peers[tool] = best_of(args.runs, magick_command(tool, source, target, out), out,
                                               PEER_ENVIRONMENT)
            pairs.append(pair)
            log(f"{size} MP {source.name} -> {target}: ours {fmt_tool(pair.ours)}; " +
                "; ".join(f"{peer} {fmt_tool(pair.peers[peer])}" for peer in PEERS) +
                f"; missed: {', '.join(missed_goals(pair)) or '-'}")
            for f in work.glob("*-" + stem + "*"):
                f.unlink()
        written()


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "--pillow-child":
        sys.exit(pillow_child(Path(sys.argv[2]), sys.argv[3], Path(sys.argv[4]), int(sys.argv[5])))

    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("images", type=Path)
    parser.add_argument("--bin", type=Path, required=True,
                        help="folder with zelvo-bench-one, zelvo-bench-convert, zelvo-bench-floor, zelvo-bench-measure")
    parser.add_argument("--results", type=Path)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--sizes", default="1", help="comma-separated megapixels; 1 = the pictures as they are")
    parser.add_argument("--scaled", type=Path, help="folder that keeps the scaled pictures (default: beside --results)")
    parser.add_argument("--only", default="", help="comma-separated image names (stems) to keep")
    parser.add_argument("--targets", default=",".join(TARGETS), help="comma-separated subset of " + ",".join(TARGETS))
    parser.add_argument("--from", dest="sources", default="bmp,gif,jpg,png,tif",
                        help="comma-separated source formats to keep, of bmp,gif,jpg,png,tif")
    parser.add_argument("--skip", default="",
                        help="comma-separated shell patterns of size:source file:target pairs to leave out, or of "
                             "size:source file:target:tool to leave out one peer, e.g. 64:*.bmp:gif,16:*:*:*Magick")
    parser.add_argument("--timeout", type=float, default=900, help="seconds a single command may take")
    args = parser.parse_args()
    Image.MAX_IMAGE_PIXELS = None  # the scaled pictures are ours, not decompression bombs
    args.targets = [t for t in args.targets.split(",") if t]
    if unknown := [t for t in args.targets if t not in TARGETS]:
        parser.error(f"unknown targets: {unknown}")
    args.sources = [s for s in args.sources.split(",") if s]
    if unknown := [s for s in args.sources if s not in set(SOURCE_EXTENSIONS.values())]:
        parser.error(f"unknown source formats: {unknown}")
    try:
        args.sizes = sorted({int(s) for s in args.sizes.split(",") if s})
    except ValueError:
        parser.error("--sizes takes whole megapixels, e.g. 1,4,16,64")
    if not args.sizes or min(args.sizes) < 1:
        parser.error("--sizes takes whole megapixels of at least 1")
    args.only = [n for n in args.only.split(",") if n]
    args.skip = [p for p in args.skip.split(",") if p]
    if bad := [p for p in args.skip if p.count(":") not in (2, 3)]:
        parser.error(f"--skip takes size:source:target[:tool] patterns, not {bad}")
    if args.scaled is None:
        args.scaled = (args.results.parent if args.results else Path(tempfile.gettempdir())) / "scaled"
    global MEASURE, TIMEOUT
    TIMEOUT = args.timeout
    args.load_at_start = " ".join(f"{x:.2f}" for x in os.getloadavg())
    started = time.monotonic()

    bin_dir = args.bin.resolve()
    MEASURE = bin_dir / "zelvo-bench-measure"
    tools = (bin_dir / "zelvo-bench-one", bin_dir / "zelvo-bench-convert", bin_dir / "zelvo-bench-floor")
    log = lambda message: print(message, file=sys.stderr, flush=True)

    args.versions, args.threads = versions(), thread_settings()
    pairs, dimensions = [], {}

    def write(finished=False):
        """The report so far; rewritten after every source, so a long run that is stopped still
        leaves its tables."""
        args.load_at_end = " ".join(f"{x:.2f}" for x in os.getloadavg())
        args.elapsed, args.finished = time.monotonic() - started, finished
        text = report(pairs, args, dimensions)
        if args.results:
            args.results.parent.mkdir(parents=True, exist_ok=True)
            args.results.write_text(text + "\n", encoding="utf-8")
        return text

    with tempfile.TemporaryDirectory(prefix="zelvo-bench-") as temp:
        for size in args.sizes:
            sources = sources_at(size, args, log)
            if not sources:
                sys.exit(f"no images in {args.images} for --only/--from at {size} MP")
            dimensions[size] = {s.stem: describe_source(s)[2] for s in sources}
            work = Path(temp) / f"{size}mp"
            work.mkdir()
            run_size(size, sources, args, tools, work, pairs, log, write)

    print(write(finished=True))


if __name__ == "__main__":
    main()
