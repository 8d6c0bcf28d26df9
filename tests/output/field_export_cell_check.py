#!/usr/bin/env python3
"""Checks the cell-centred export of field_export_fixture: one voxel per
grid point on a lattice of corners, the fields as cell data, and the same
values as the point export of the same frames.

Usage: field_export_cell_check.py FIXTURE. Exits 77 (skipped) without h5py.
"""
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
FIELDS = ("sum_sq", "grain_id", "entries")


def check(ok, what):
    if not ok:
        print("FAIL:", what)
        sys.exit(1)


def main():
    fixture = sys.argv[1]
    work = tempfile.mkdtemp(prefix="field_export_cell_check_")
    try:
        point_dir, cell_dir = os.path.join(work, "point"), os.path.join(work, "cell")
        os.mkdir(point_dir)
        os.mkdir(cell_dir)
        subprocess.run([fixture, point_dir], check=True)
        subprocess.run([fixture, cell_dir, "cell"], check=True)

        with h5py.File(os.path.join(point_dir, "fields.h5"), "r") as points, \
                h5py.File(os.path.join(cell_dir, "fields.h5"), "r") as cells:
            check("centering" not in points.attrs, "the point export has no centering attribute")
            check(cells.attrs["centering"] == "cell", "centering attribute")
            check("--export-centering cell" in cells.attrs["options"], "options name the centering")
            check("--export-centering" not in points.attrs["options"], "point options as before")
            check(list(cells["geometry"].keys()) == ["corners"], f"geometry {list(cells['geometry'].keys())}")
            corners = cells["geometry/corners"][...]
            # Corner (i, j, k) of the (NX+1)(NY+1)(NZ+1) lattice at x = i, y = j, z = k, k fastest.
            want = np.array([(i, j, k) for i in range(NX + 1) for j in range(NY + 1) for k in range(NZ + 1)],
                            dtype=np.float32)
            check(corners.shape == ((NX + 1) * (NY + 1) * (NZ + 1), 3), f"corners shape {corners.shape}")
            check(np.array_equal(corners, want), "corner positions")
            check(sorted(cells["frames"].keys()) == sorted(points["frames"].keys()), "the same frames")
            for name in cells["frames"]:
                for field in FIELDS:
                    c, p = cells[f"frames/{name}/{field}"], points[f"frames/{name}/{field}"]
                    check(c.shape == (NX, NY, NZ) and c.dtype == p.dtype, f"{field} shape and type")
                    check(np.array_equal(c[...], p[...]), f"frame {name} {field} values")
                check(cells[f"frames/{name}"].attrs["time"] == points[f"frames/{name}"].attrs["time"], "time")

            root = ET.parse(os.path.join(cell_dir, "fields.xmf")).getroot()
            grids = root.findall("./Domain/Grid/Grid")
            check(len(grids) == 2, "xdmf grids")
            for g in grids:
                topology = g.find("Topology")
                check(topology.get("TopologyType") == "3DSMesh", "structured topology")
                check(topology.get("Dimensions") == f"{NX + 1} {NY + 1} {NZ + 1}", "corner lattice dimensions")
                item = g.find("Geometry/DataItem")
                check(item.text == "fields.h5:/geometry/corners", f"geometry path {item.text}")
                check(item.get("Dimensions") == f"{(NX + 1) * (NY + 1) * (NZ + 1)} 3", "geometry dimensions")
                attributes = g.findall("Attribute")
                check(sorted(a.get("Name") for a in attributes) == sorted(FIELDS), "attributes")
                for a in attributes:
                    check(a.get("Center") == "Cell", f"{a.get('Name')} is cell data")
                    data = a.find("DataItem")
                    check(data.get("Dimensions") == f"{NX} {NY} {NZ}", "a value per voxel")
                    file_name, path = data.text.split(":")
                    check(cells[path].shape == (NX, NY, NZ), f"{path} holds a value per voxel")

            # The voxel of point (i, j, k) is the cell whose lowest corner is
            # corner (i, j, k): with the lattice in the same order as the
            # points, cell n of a structured grid of corner dimensions
            # (NX+1, NY+1, NZ+1) starts at that corner.
            for i, j, k in ((0, 0, 0), (NX - 1, NY - 1, NZ - 1), (2, 3, 1)):
                first = (i * (NY + 1) + j) * (NZ + 1) + k
                check(tuple(corners[first]) == (i, j, k), f"lowest corner of voxel {(i, j, k)}")
                far = ((i + 1) * (NY + 1) + j + 1) * (NZ + 1) + k + 1
                check(tuple(corners[far]) == (i + 1, j + 1, k + 1), f"highest corner of voxel {(i, j, k)}")

        root = ET.parse(os.path.join(point_dir, "fields.xmf")).getroot()
        for g in root.findall("./Domain/Grid/Grid"):
            check(g.find("Topology").get("Dimensions") == f"{NX} {NY} {NZ}", "point export unchanged")
            check(all(a.get("Center") == "Node" for a in g.findall("Attribute")), "point data")
        print("ok")
    finally:
        shutil.rmtree(work)


main()
