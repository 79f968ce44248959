"""The build steps of one cost run (scripts/build-cost.sh, scripts/ci-time.sh).

Reads a build folder's .ninja_log (wall time of each output) and the step
log that scripts/time-step.sh writes (user and sys time of each compile and
link) and names each step by its target and, for a unity batch, the .cpp
files it includes.

    python3 scripts/build_steps.py BUILD STEP_LOG COUNT [JOBS]

prints the COUNT costliest translation units and the COUNT costliest links
by CPU time.
"""
import os
import re
import sys


def ninja_walls(out):
    """Wall seconds per output; the last entry of an output wins."""
    walls = {}
    with open(os.path.join(out, ".ninja_log")) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if not line.startswith("#") and len(parts) >= 4:
                walls[parts[3]] = (int(parts[1]) - int(parts[0])) / 1000.0
    return walls


def step_cpus(step_log):
    """CPU seconds (user + sys) per output of the step log."""
    cpus = {}
    with open(step_log) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 4:
                try:
                    cpus[parts[3]] = float(parts[1]) + float(parts[2])
                except ValueError:
                    pass
    return cpus


def is_compile(output):
    return output.endswith(".o") or output.endswith(".gch")


def label(out, obj):
    m = re.match(r"(.*/)?CMakeFiles/([^/]+)\.dir/(.*)\.o$", obj)
    if not m:
        return obj
    _, target, rel = m.groups()
    if rel.startswith("Unity/"):
        try:
            with open(os.path.join(out, obj[:-2])) as f:
                names = re.findall(r'#include "([^"]+)"', f.read())
        except OSError:
            names = []
        return f"{target} {rel[6:]} ({' '.join(os.path.basename(n) for n in names)})"
    if "cmake_pch" in rel:
        return f"{target} precompiled header"
    return f"{target} {os.path.basename(rel)}"


def print_top(out, cpus, walls, top, jobs, over=None):
    compiles = sorted(((t, o) for o, t in cpus.items() if is_compile(o)), reverse=True)
    links = sorted(((t, o) for o, t in cpus.items() if not is_compile(o) and o != "?"), reverse=True)
    print(f"costliest {top} translation units by CPU time (user + sys; wall under -j{jobs}):")
    for t, o in compiles[:top]:
        flag = "  OVER 60 s" if over is not None and t > over else ""
        print(f"  {t:7.1f} s  (wall {walls.get(o, 0):6.1f} s)  {label(out, o)}{flag}")
    print(f"costliest {top} links by CPU time ({len(links)} links, {sum(t for t, _ in links):.1f} s in all):")
    for t, o in links[:top]:
        print(f"  {t:7.1f} s  (wall {walls.get(o, 0):6.1f} s)  {os.path.basename(o)}")
    return compiles, links


if __name__ == "__main__":
    out, step_log, top = sys.argv[1], sys.argv[2], int(sys.argv[3])
    jobs = sys.argv[4] if len(sys.argv) > 4 else "?"
    print_top(out, step_cpus(step_log), ninja_walls(out), top, jobs)
