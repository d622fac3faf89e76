#!/usr/bin/python3
"""Replays every file of a findings folder with its fuzz target and prints one entry per distinct
fault: the target, the fault line, how many findings share it, the smallest of them, and the
top frames of the stack that lie in the project's own code (outside fuzz/).

usage: summarize_findings.py <findings folder> <folder of the fuzz binaries> <repository root>
"""
import collections
import os
import re
import subprocess
import sys
from pathlib import Path

findings, binaries, repo = (Path(a).resolve() for a in sys.argv[1:4])
kinds = ("crash", "timeout", "oom", "leak", "slow-unit")
fault_line = re.compile(r"fuzz check failed: .*|SUMMARY: .*|ERROR: libFuzzer: .*|runtime error: .*")
frame = re.compile(r"^\s+#\d+ 0x[0-9a-f]+ in (.+?) (/\S+)$")

groups = collections.defaultdict(list)
for path in sorted(p for p in findings.iterdir() if p.is_file()):
    target = next((path.name.split(f"-{k}-")[0] for k in kinds if f"-{k}-" in path.name), None)
    binary = binaries / target if target else None
    if not binary or not binary.exists():
        groups[(str(target), "no fuzz target to replay it with", ())].append(path)
        continue
    env = dict(os.environ, UBSAN_OPTIONS="print_stacktrace=1")
    try:
        run = subprocess.run([str(binary), "-timeout=10", "-rss_limit_mb=2048", str(path)],
                             capture_output=True, text=True, errors="replace", timeout=120, env=env)
        output = run.stderr + run.stdout
    except subprocess.TimeoutExpired:
        output = "SUMMARY: hangs when replayed"
    match = fault_line.search(output)
    fault = match.group(0) if match else "no fault on replay (flaky or fixed)"
    fault = re.sub(r"0x[0-9a-f]+", "0x…", fault)
    ours = []
    for line in output.splitlines():
        m = frame.match(line)
        if m and m.group(2).startswith(str(repo)) and "/fuzz/" not in m.group(2):
            ours.append(f"{m.group(1).split('(')[0]} {Path(m.group(2)).relative_to(repo)}")
    groups[(target, fault, tuple(ours[:4]))].append(path)

for (target, fault, frames), paths in sorted(groups.items()):
    smallest = min(paths, key=lambda p: p.stat().st_size)
    print(f"* {target}: {fault}")
    print(f"  {len(paths)} finding(s); smallest {smallest.name} ({smallest.stat().st_size} bytes)")
    for f in frames:
        print(f"    in {f}")
print(f"{sum(len(p) for p in groups.values())} finding(s), {len(groups)} distinct")
