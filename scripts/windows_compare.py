#!/usr/bin/env python3
"""Converts every file of the given folders to each of the five formats with the Linux and the
Windows zelvo-bench-one (the latter under Wine, in one process per build through --batch) and
compares the outputs byte for byte.

  windows_compare.py LINUX_TOOL WINDOWS_TOOL WORK_FOLDER SOURCE_FOLDER...

Prints a summary and every pair whose outcome differs; exits 1 when any pair differs."""
import hashlib
import os
import subprocess
import sys
from pathlib import Path

TARGETS = {1: "bmp", 2: "jpg", 3: "gif", 4: "tiff", 5: "png"}


def windows_path(path: Path) -> str:
    return "Z:" + str(path.resolve()).replace("/", "\\")


def run_batch(command, lines, list_file: Path):
    list_file.write_text("".join("\t".join(line) + "\n" for line in lines), encoding="utf-8")
    result = subprocess.run(command + [str(list_file) if command[0] != "wine" else windows_path(list_file)],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return result.stdout.decode("utf-8", "replace").splitlines()


def digest(path: Path):
    try:
        return hashlib.sha256(path.read_bytes()).hexdigest()
    except FileNotFoundError:
        return None


def main():
    linux_tool, windows_tool, work = Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3])
    sources = []
    for folder in map(Path, sys.argv[4:]):
        sources += sorted(p for p in folder.rglob("*") if p.is_file())
    pairs = []
    for source in sources:
        for number, extension in TARGETS.items():
            name = f"{len(pairs):05d}.{extension}"
            pairs.append((source, number, name))
    for side in ("linux", "windows"):
        (work / side).mkdir(parents=True, exist_ok=True)
        for old in (work / side).iterdir():
            old.unlink()

    run_batch([str(linux_tool), "--batch"],
              [(str(s), str(n), str(work / "linux" / name)) for s, n, name in pairs],
              work / "linux.list")
    run_batch(["wine", windows_path(windows_tool), "--batch"],
              [(windows_path(s), str(n), windows_path(work / "windows" / name)) for s, n, name in pairs],
              work / "windows.list")

    same = both_failed = 0
    differences = []
    for source, number, name in pairs:
        a, b = digest(work / "linux" / name), digest(work / "windows" / name)
        if a == b:
            same += 1
            both_failed += a is None
        else:
            sizes = [(work / side / name).stat().st_size if (work / side / name).exists() else None
                     for side in ("linux", "windows")]
            differences.append((source, TARGETS[number], sizes))
    print(f"{len(pairs)} conversions of {len(sources)} files: {same} identical "
          f"({same - both_failed} written byte for byte alike, {both_failed} refused by both), "
          f"{len(differences)} different")
    for source, target, (linux_size, windows_size) in differences:
        print(f"  DIFFERENT {source} -> {target}: Linux {linux_size} bytes, Windows {windows_size} bytes")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
