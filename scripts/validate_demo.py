#!/usr/bin/env python3
"""Checks grainview's statistics of the demo run against what normal grain
growth does in 3D, and prints each figure next to its reference.

    validate_demo.py STATS.csv GRAINS.csv [FIT_FROM]

Reads only grainview's own outputs: the per-frame statistics and the
per-grain table. Exits 1 when a figure lies outside its range.
"""
import csv
import sys


def read_rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def line_fit(xs, ys):
    n = len(xs)
    mx, my = sum(xs) / n, sum(ys) / n
    sxx = sum((x - mx) ** 2 for x in xs)
    sxy = sum((x - mx) * (y - my) for x, y in zip(xs, ys))
    syy = sum((y - my) ** 2 for y in ys)
    slope = sxy / sxx
    r2 = sxy * sxy / (sxx * syy) if syy > 0 else 1.0
    return slope, my - slope * mx, r2


def growth_exponent(times, radii):
    """n of R^n - R0^n = k t: the n whose R^n lies closest to a line in t."""
    best = None
    n = 0.5
    while n <= 8.0 + 1e-9:
        _, _, r2 = line_fit(times, [r ** n for r in radii])
        if best is None or r2 > best[1]:
            best = (n, r2)
        n += 0.005
    return best[0]


def main():
    stats = read_rows(sys.argv[1])
    grains = read_rows(sys.argv[2])
    fit_from = float(sys.argv[3]) if len(sys.argv) > 3 else 60.0
    late = [r for r in stats if float(r["time"]) >= fit_from and r["mean_grain_radius"]]
    times = [float(r["time"]) for r in late]
    radii = [float(r["mean_grain_radius"]) for r in late]
    counts = [int(r["grains"]) for r in stats]
    n = growth_exponent(times, radii)
    neighbours = sum(float(r["mean_neighbours"]) for r in late) / len(late)
    last_frame = stats[-1]["frame"]
    last = [float(g["radius"]) for g in grains if g["frame"] == last_frame]
    largest = max(last) / (sum(last) / len(last))

    checks = [
        ("grain count falls in every frame", all(b <= a for a, b in zip(counts, counts[1:])),
         f"{counts[0]} -> {counts[-1]} grains", "normal grain growth"),
        (f"growth exponent n of R^n - R0^n = k t (t >= {fit_from:g}, <R> per grain)", 1.7 <= n <= 2.3,
         f"n = {n:.2f}", "2 (Burke and Turnbull 1952; Hillert 1965): 2 +/- 0.3"),
        (f"mean face neighbours (t >= {fit_from:g})", 13.0 <= neighbours <= 14.0,
         f"{neighbours:.2f}", "about 13.5-13.8 (Anderson, Grest and Srolovitz 1989; Mason et al. 2015): 13-14"),
        (f"largest R/<R> at t = {stats[-1]['time']}", 1.7 <= largest <= 2.3,
         f"{largest:.2f} of {len(last)} grains", "up to 2.25 (Hillert 1965), near 2 in 3D simulations: 1.7-2.3"),
    ]
    # The same fit from 20%, 33% and 50% of the run on: how much n rests on
    # where the fit starts.
    end = float(stats[-1]["time"])
    for share in (0.2, 1 / 3, 0.5):
        start = share * end
        window = [r for r in stats if float(r["time"]) >= start - 1e-9 and r["mean_grain_radius"]]
        n_window = growth_exponent([float(r["time"]) for r in window], [float(r["mean_grain_radius"]) for r in window])
        checks.append((f"growth exponent n fitted from t = {start:g} ({share:.0%} of the run)",
                       1.65 <= n_window <= 2.35, f"n = {n_window:.2f}", "2 +/- 0.35"))
    ok = True
    for name, passed, value, reference in checks:
        print(f"{'ok  ' if passed else 'FAIL'} {name}: {value}; expected {reference}")
        ok = ok and passed
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
