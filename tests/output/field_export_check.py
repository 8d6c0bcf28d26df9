#!/usr/bin/env python3
"""Checks what field_export_fixture wrote against values computed here.

Usage: field_export_check.py FIXTURE DIR. Exits 77 (skipped) without h5py.
"""
import csv
import math
import os
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

try:
    import h5py
    import numpy as np
except ImportError:
    print("h5py or numpy missing: skipped")
    sys.exit(77)

NX, NY, NZ = 6, 4, 3


def frame(f):
    """Per point: the grain (-1 without entries), the entry count, the sum of squares."""
    grain = np.full((NX, NY, NZ), -1, dtype=np.int32)
    entries = np.zeros((NX, NY, NZ), dtype=np.uint8)
    sum_sq = np.zeros((NX, NY, NZ), dtype=np.float64)
    for i in range(NX):
        for j in range(NY):
            for k in range(NZ):
                count = (i + 2 * j + 3 * k + f) % 4
                pairs = [((7 * i + 3 * j + 5 * k + 11 * s + f) % 6 - 1,
                          (((i + 1) * (s + 2) + j * k + f) % 7) / 7.0) for s in range(1, count + 1)]
                entries[i, j, k] = count
                if pairs:
                    best = max(range(count), key=lambda n: (pairs[n][1], -n))  # lower slot wins a tie
                    grain[i, j, k] = pairs[best][0]
                    total = 0.0
                    for _, v in pairs:
                        total += v * v
                    sum_sq[i, j, k] = total
    return grain, entries, sum_sq


def table(grain, entries):
    rows = {}
    for i in range(NX):
        for j in range(NY):
            for k in range(NZ):
                if entries[i, j, k] == 0:
                    continue
                g = int(grain[i, j, k])
                r = rows.setdefault(g, {"volume": 0, "faces": 0, "neighbours": set(), "pos": [[], [], []]})
                r["volume"] += 1
                for d, x in enumerate((i, j, k)):
                    r["pos"][d].append(x)
                for d in range(3):
                    for step in (-1, 1):
                        q = [i, j, k]
                        q[d] = (q[d] + step) % (NX, NY, NZ)[d]
                        if entries[tuple(q)] == 0 or grain[tuple(q)] == g:
                            continue
                        r["faces"] += 1
                        r["neighbours"].add(int(grain[tuple(q)]))
    for g, r in rows.items():
        centroid = []
        for d, n in enumerate((NX, NY, NZ)):
            angles = [2 * math.pi * x / n for x in r["pos"][d]]
            c, s = sum(map(math.cos, angles)), sum(map(math.sin, angles))
            if math.hypot(c, s) < 1e-9 * r["volume"]:
                centroid.append(None)
            else:
                centroid.append((math.atan2(s, c) % (2 * math.pi)) / (2 * math.pi) * n)
        r["centroid"] = centroid
        r["radius"] = (3 * r["volume"] / (4 * math.pi)) ** (1 / 3)
    return rows


def check(ok, what):
    if not ok:
        print("FAIL:", what)
        sys.exit(1)


def main():
    fixture = sys.argv[1]
    work = tempfile.mkdtemp(prefix="field_export_check_")
    try:
        subprocess.run([fixture, work], check=True)
        names = sorted(os.listdir(work))
        check(names == ["fields.h5", "fields.xmf", "grains.csv", "stats.csv"], f"files written: {names}")

        frames = [frame(0), frame(1)]
        with h5py.File(os.path.join(work, "fields.h5"), "r") as h5:
            for name, want in (("NX", NX), ("NY", NY), ("NZ", NZ), ("periodic", 1)):
                check(int(h5.attrs[name]) == want, f"attribute {name}")
            check(float(h5.attrs["spacing"]) == 1.0, "spacing")
            check([str(s) for s in h5.attrs["source_files"]] == ["first.txt", "second.txt"], "source files")
            check(h5.attrs["program_version"] == "test 1.0", "version")
            check("--grid 6,4,3" in h5.attrs["options"], "options")
            check(sorted(h5["frames"].keys()) == ["000001", "000002"], f"groups {list(h5['frames'].keys())}")
            xyz = h5["geometry/xyz"][...]
            want_xyz = np.array([(i, j, k) for i in range(NX) for j in range(NY) for k in range(NZ)], dtype=np.float32)
            check(np.array_equal(xyz, want_xyz), "geometry")
            for f, (grain, entries, sum_sq) in enumerate(frames):
                group = h5[f"frames/{f + 1:06d}"]
                check(float(group.attrs["time"]) == 60.0 + f, "time")
                for name, want, dtype in (("sum_sq", sum_sq, np.float64), ("grain_id", grain, np.int32),
                                          ("entries", entries, np.uint8)):
                    data = group[name]
                    check(data.shape == (NX, NY, NZ), f"{name} shape {data.shape}")
                    check(data.dtype == dtype, f"{name} type {data.dtype}")
                    check(data.compression == "gzip" and data.shuffle and data.chunks is not None,
                          f"{name} chunked and compressed")
                    check(np.array_equal(data[...], want), f"frame {f + 1} {name} values")
                # -1 is an id of this data; a point without entries is told apart by entries = 0.
                check(np.any((grain == -1) & (entries > 0)) and np.any(entries == 0), "fixture covers both -1s")

        root = ET.parse(os.path.join(work, "fields.xmf")).getroot()
        grids = root.findall("./Domain/Grid/Grid")
        check(len(grids) == 2, "xdmf grids")
        check(root.find("./Domain/Grid").get("CollectionType") == "Temporal", "temporal collection")
        for f, g in enumerate(grids):
            check(float(g.find("Time").get("Value")) == 60.0 + f, "xdmf time")
            check(g.find("Topology").get("Dimensions") == f"{NX} {NY} {NZ}", "xdmf dimensions")
            for item in g.iter("DataItem"):
                file_name, path = item.text.split(":")
                check(file_name == "fields.h5", "xdmf file name")
                with h5py.File(os.path.join(work, file_name), "r") as h5:
                    check(path in h5, f"xdmf path {path}")
                    size = 1
                    for d in item.get("Dimensions").split():
                        size *= int(d)
                    check(h5[path].size == size, f"xdmf dimensions of {path}")

        with open(os.path.join(work, "grains.csv")) as f:
            rows = list(csv.DictReader(f))
        check(list(rows[0].keys()) == ["frame", "time", "grain", "volume", "radius", "centroid_i", "centroid_j",
                                       "centroid_k", "neighbours", "boundary_faces"], "grains header")
        for f, (grain, entries, _) in enumerate(frames):
            want = table(grain, entries)
            got = [r for r in rows if r["frame"] == str(f + 1)]
            check([int(r["grain"]) for r in got] == sorted(want), f"frame {f + 1} grain ids")
            for r in got:
                w = want[int(r["grain"])]
                check(float(r["time"]) == 60.0 + f, "row time")
                check(int(r["volume"]) == w["volume"], "volume")
                check(abs(float(r["radius"]) - w["radius"]) < 1e-12, "radius")
                check(int(r["neighbours"]) == len(w["neighbours"]), f"neighbours of {r['grain']}")
                check(int(r["boundary_faces"]) == w["faces"], f"faces of {r['grain']}")
                for d, n in enumerate((NX, NY, NZ)):
                    text = r["centroid_" + "ijk"[d]]
                    if w["centroid"][d] is None:
                        check(text == "", "undefined centroid is empty")
                    else:
                        diff = abs(float(text) - w["centroid"][d])
                        check(min(diff, n - diff) < 1e-9, f"centroid of {r['grain']}")

        with open(os.path.join(work, "stats.csv")) as f:
            stats = list(csv.DictReader(f))
        for f, (grain, entries, _) in enumerate(frames):
            want = table(grain, entries)
            radii = [w["radius"] for w in want.values()]
            mean = sum(radii) / len(radii)
            row = stats[f]
            check(abs(float(row["mean_grain_radius"]) - mean) < 1e-12, "mean_grain_radius")
            std = math.sqrt(sum((r - mean) ** 2 for r in radii) / len(radii))
            check(abs(float(row["radius_std"]) - std) < 1e-12, "radius_std")
            mean_neighbours = sum(len(w["neighbours"]) for w in want.values()) / len(want)
            check(abs(float(row["mean_neighbours"]) - mean_neighbours) < 1e-12, "mean_neighbours")

        # The same frames with a spacing of 0.5 and a time scale of 2.
        scaled = os.path.join(work, "scaled")
        os.mkdir(scaled)
        subprocess.run([fixture, scaled, "0.5", "2"], check=True)
        with h5py.File(os.path.join(scaled, "fields.h5"), "r") as h5:
            check(float(h5.attrs["spacing"]) == 0.5, "scaled spacing")
            check(np.array_equal(h5["geometry/xyz"][...], want_xyz * np.float32(0.5)), "scaled geometry")
            for f in range(2):
                check(float(h5[f"frames/{f + 1:06d}"].attrs["time"]) == 2 * (60.0 + f), "scaled time")
        grids = ET.parse(os.path.join(scaled, "fields.xmf")).getroot().findall("./Domain/Grid/Grid")
        check([float(g.find("Time").get("Value")) for g in grids] == [120.0, 122.0], "scaled xdmf times")
        with open(os.path.join(scaled, "grains.csv")) as f:
            check(f.readline() == "# units: length = grid spacings x 0.5, time = frame-file time x 2\n",
                  "units line")
            scaled_rows = list(csv.DictReader(f))
        check(len(scaled_rows) == len(rows), "scaled rows")
        for plain, row in zip(rows, scaled_rows):
            check(float(row["time"]) == 2 * float(plain["time"]), "scaled row time")
            check(float(row["volume"]) == int(plain["volume"]) * 0.125, "scaled volume")
            check(abs(float(row["radius"]) - float(plain["radius"]) * 0.5) < 1e-12, "scaled radius")
            check(row["boundary_faces"] == plain["boundary_faces"], "faces stay a count")
        print("ok")
    finally:
        shutil.rmtree(work)


main()
