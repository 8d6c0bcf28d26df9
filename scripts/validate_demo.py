#!/usr/bin/env python3
"""Checks grainview's statistics of the demo run against what normal grain
growth does, and prints each figure next to its reference.

    validate_demo.py STATS.csv GRAINS.csv FIT.csv

Reads only grainview's own outputs: the per-frame statistics, the
per-grain table and the growth fit written beside the plot. The growth
exponent is computed here again by the plot's definition (R is
mean_grain_radius, the frames those from the fit's fit_from on, n where
1 - R^2 of the line of R^n against t is smallest, its interval where
1 - R^2 stays within 1 + 1/(m - 3) times that) and must agree with the fit
file. A plane (the statistics say mean_area) is checked against the 2D
references. Exits 1 when a figure lies outside its range.
"""
import csv
import sys


def read_rows(path):
    with open(path, newline="") as f:
        lines = [line for line in f if not line.startswith("#")]
    return list(csv.DictReader(lines))


def unexplained(times, radii, n):
    ys = [r ** n for r in radii]
    m = len(times)
    mt, my = sum(times) / m, sum(ys) / m
    stt = sum((t - mt) ** 2 for t in times)
    sty = sum((t - mt) * (y - my) for t, y in zip(times, ys))
    syy = sum((y - my) ** 2 for y in ys)
    return 1.0 - sty * sty / (stt * syy) if syy > 0 else 1.0


def growth_exponent(times, radii, step=0.001):
    """n of R^n - R0^n = k t and its interval, by a scan over [0.5, 8]."""
    ns = [0.5 + i * step for i in range(int(7.5 / step) + 1)]
    u = [unexplained(times, radii, n) for n in ns]
    best = min(range(len(ns)), key=u.__getitem__)
    limit = u[best] * (1.0 + 1.0 / (len(times) - 3))
    low = high = best
    while low > 0 and u[low - 1] <= limit:
        low -= 1
    while high + 1 < len(ns) and u[high + 1] <= limit:
        high += 1
    return ns[best], ns[low], ns[high]


def main():
    stats = read_rows(sys.argv[1])
    grains = read_rows(sys.argv[2])
    fit = read_rows(sys.argv[3])[0]
    plane = "mean_area" in stats[0]
    fit_from = float(fit["fit_from"])
    late = [r for r in stats if float(r["time"]) >= fit_from and r["mean_grain_radius"]]
    times = [float(r["time"]) for r in late]
    radii = [float(r["mean_grain_radius"]) for r in late]
    counts = [int(r["grains"]) for r in stats]
    n, low, high = growth_exponent(times, radii)
    plot_n = float(fit["n"]) if fit["n"] else float("nan")
    neighbours = sum(float(r["mean_neighbours"]) for r in late) / len(late)
    last_frame = stats[-1]["frame"]
    last = [float(g["radius"]) for g in grains if g["frame"] == last_frame]
    largest = max(last) / (sum(last) / len(last))

    exponent = (f"growth exponent n of R^n - R0^n = k t (t >= {fit_from:g}, {len(times)} frames, "
                "R = mean_grain_radius)")
    checks = [
        ("grain count falls in every frame", all(b <= a for a, b in zip(counts, counts[1:])),
         f"{counts[0]} -> {counts[-1]} grains", "normal grain growth"),
        (exponent, 1.7 <= n <= 2.3, f"n = {n:.2f} +/- {(high - low) / 2:.2f}",
         "2 (Burke and Turnbull 1952; Hillert 1965): 2 +/- 0.3"),
        ("the plot's fit (PLOT.fit.csv) gives the same n", abs(plot_n - n) <= 0.01,
         f"n = {plot_n:.3f} +/- {float(fit['n_error'] or 'nan'):.3f}", f"{n:.3f} within 0.01"),
    ]
    # The same fit from 20%, 33% and 50% of the run on: how much n rests on
    # where the fit starts.
    end = float(stats[-1]["time"])
    for share in (0.2, 1 / 3, 0.5):
        start = share * end
        window = [r for r in stats if float(r["time"]) >= start - 1e-9 and r["mean_grain_radius"]]
        n_window = growth_exponent([float(r["time"]) for r in window], [float(r["mean_grain_radius"]) for r in window])[0]
        checks.append((f"growth exponent n fitted from t = {start:g} ({share:.0%} of the run)",
                       1.65 <= n_window <= 2.35, f"n = {n_window:.2f}", "2 +/- 0.35"))
    if plane:
        checks += [
            (f"mean edge neighbours (t >= {fit_from:g})", 5.5 <= neighbours <= 6.5, f"{neighbours:.2f}",
             "6 in a plane (Euler's theorem for a trivalent network; von Neumann 1952, Mullins 1956): 5.5-6.5"),
        ]
    else:
        checks += [
            (f"mean face neighbours (t >= {fit_from:g})", 13.0 <= neighbours <= 14.0, f"{neighbours:.2f}",
             "about 13.5-13.8 (Anderson, Grest and Srolovitz 1989; Mason et al. 2015): 13-14"),
            (f"largest R/<R> at t = {stats[-1]['time']}", 1.7 <= largest <= 2.3, f"{largest:.2f} of {len(last)} grains",
             "up to 2.25 (Hillert 1965), near 2 in 3D simulations: 1.7-2.3"),
        ]
    ok = True
    for name, passed, value, reference in checks:
        print(f"{'ok  ' if passed else 'FAIL'} {name}: {value}; expected {reference}")
        ok = ok and passed
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
