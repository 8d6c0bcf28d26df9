#!/usr/bin/env python3
"""Runs the README's NumPy reader of snapshot files on files grainview wrote.

Usage: snapshot_snippet_check.py GRAINVIEW README.md. Exits 77 (skipped)
without numpy.
"""
import os
import re
import subprocess
import sys
import tempfile

try:
    import numpy as np
except ImportError:
    print("numpy missing: skipped")
    sys.exit(77)

GRID = (3, 2, 2)


def readme_reader(readme):
    """The function definition of the README's Python block that reads snapshots."""
    with open(readme, encoding="utf-8") as f:
        blocks = re.findall(r"```python\n(.*?)```", f.read(), re.S)
    code = next(b for b in blocks if "def read_snapshots" in b)
    definition = code[: code.index("return blocks") + len("return blocks")] + "\n"
    scope = {}
    exec(definition, scope)
    return scope["read_snapshots"]


def frame(time, values):
    """A frame of one entry a point (two where a value is a pair)."""
    lines = [time]
    for p, v in enumerate(values):
        if isinstance(v, tuple):
            lines.append(f"2 {p + 1} {v[0]} {p + 2} {v[1]}")
        else:
            lines.append(f"1 {p + 1} {v}")
    return "\n".join(lines) + "\n"


def main():
    grainview, readme = sys.argv[1], sys.argv[2]
    read_snapshots = readme_reader(readme)
    first = [0.5, (0.25, 0.75), 1.0, 0.0, 1e200, -0.3, 0.9, (0.6, 0.4), 0.125, 1e-3, 2.0, 0.7]
    second = [v if not isinstance(v, float) else v / 2 for v in first]
    expected_first = np.array([sum(x * x for x in (v if isinstance(v, tuple) else (v,))) for v in first])
    expected_second = np.array([sum(x * x for x in (v if isinstance(v, tuple) else (v,))) for v in second])
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "frames.txt"), "w") as f:
            f.write(frame("0", first) + frame("60", second))
        command = [grainview, "--headless", "-q", "--grid", "3,2,2", "--checkpoints", "0,60", "frames.txt"]
        for _ in range(2):  # the second run appends a second block to each file
            subprocess.run(command, cwd=work, check=True, stdout=subprocess.DEVNULL)
        failures = []
        for name, time, expected in (("grain_0.dat", 0.0, expected_first), ("grain_60.dat", 60.0, expected_second)):
            blocks = read_snapshots(os.path.join(work, name), grid=GRID)
            if len(blocks) != 2:
                failures.append(f"{name}: {len(blocks)} blocks, not 2")
                continue
            for t, sums in blocks:
                if t != time:
                    failures.append(f"{name}: time {t}, not {time}")
                if sums.shape != GRID:
                    failures.append(f"{name}: shape {sums.shape}")
                    continue
                # Seven significant digits are written; infinity stays infinity.
                if not np.allclose(sums.ravel(), expected, rtol=1e-6, atol=0):
                    failures.append(f"{name}: {sums.ravel()} against {expected}")
        if not np.isinf(read_snapshots(os.path.join(work, "grain_0.dat"), grid=GRID)[0][1][1, 0, 0]):
            failures.append("the overflowed square is not infinity")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
