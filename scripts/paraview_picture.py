#!/usr/bin/env pvpython
"""Draws the last frame of a grainview field export with ParaView.

Usage:
  xvfb-run -a pvpython scripts/paraview_picture.py FILE.xmf OUT.png
      [--reader xdmf3|xdmf] [--field grain_id|sum_sq] [--size WIDTHxHEIGHT]

Opens FILE.xmf (the XDMF description next to the export's FILE.h5), goes
to its last time step and saves OUT.png with two views side by side:

- left, the surface of the box, each grain in its own colour (grain_id) or
  the sums of squares (sum_sq), seen from the corner (63, 63, 63);
- right, the plane z = 0 (k = 0) seen from +z with x to the right and y
  upwards: the same plane, the same way round, as grainview's window and
  --png pictures, so that the two can be held side by side.

--reader xdmf3 (the default) uses the Xdmf3 reader, --reader xdmf the
legacy XDMF reader; both read the export. The path is made absolute before
it is handed to the reader: the Xdmf3 reader finds the .h5 file named in
the description by gluing it onto the description's path, which goes wrong
for a bare file name without a directory.
"""
import argparse
import os
import sys

from paraview.simple import (
    AssignViewToLayout,
    Calculator,
    ColorBy,
    ExtractSubset,
    CreateLayout,
    CreateView,
    ExtractSurface,
    GetAnimationScene,
    GetColorTransferFunction,
    GetTimeKeeper,
    SaveScreenshot,
    Show,
    Text,
    XDMFReader,
    Xdmf3ReaderS,
)


def parse_arguments():
    parser = argparse.ArgumentParser(description="Picture of the last frame of a grainview field export.")
    parser.add_argument("xmf", help="the export's XDMF description (FILE.xmf)")
    parser.add_argument("png", help="the picture to write")
    parser.add_argument("--reader", choices=("xdmf3", "xdmf"), default="xdmf3")
    parser.add_argument("--field", choices=("grain_id", "sum_sq"), default="grain_id")
    parser.add_argument("--size", default="1200x600", help="WIDTHxHEIGHT in pixels (default 1200x600)")
    arguments = parser.parse_args()
    try:
        width, height = (int(n) for n in arguments.size.lower().split("x"))
    except ValueError:
        parser.error("--size wants WIDTHxHEIGHT, e.g. 1200x600")
    arguments.size = [width, height]
    return arguments


def open_export(path, which):
    path = os.path.abspath(path)
    if not os.path.isfile(path):
        sys.exit("paraview_picture.py: cannot open %s: no such file" % path)
    if which == "xdmf3":
        return Xdmf3ReaderS(FileName=[path])
    return XDMFReader(FileNames=[path])


def colour_field(source, field):
    """The source and array to colour by.

    Grain ids are numbered through the whole run, so neighbouring grains
    often have close ids and would get close colours on a plain colour
    map. The ids are spread over 0..1023 by a multiplicative hash first;
    points without entries (grain -1) get -1000, below the colour range,
    and are drawn black."""
    if field == "sum_sq":
        return source, "sum_sq"
    spread = Calculator(Input=source)
    spread.ResultArrayName = "grain_colour"
    spread.ResultArrayType = "Int"
    spread.Function = "grain_id < 0 ? -1000 : ((grain_id * 40503) % 1024)"
    return spread, "grain_colour"


def set_colours(field, array):
    lut = GetColorTransferFunction(array)
    if field == "sum_sq":
        # Grain interiors are near 1, boundaries lower: grey, dark boundaries.
        lut.ApplyPreset("Grayscale", True)
        lut.RescaleTransferFunction(0.0, 1.0)
    else:
        lut.ApplyPreset("Turbo", True)
        # A margin on either side keeps the grains off Turbo's near-black ends.
        lut.RescaleTransferFunction(-160.0, 1183.0)
        lut.UseBelowRangeColor = 1
        lut.BelowRangeColor = [0.0, 0.0, 0.0]
    lut.AutomaticRescaleRangeMode = "Never"
    return lut


def caption(view, text):
    label = Text(Text=text)
    shown = Show(label, view)
    shown.WindowLocation = "Upper Center"
    shown.FontSize = 16
    shown.Color = [0.1, 0.1, 0.1]


def new_view(size):
    view = CreateView("RenderView")
    view.ViewSize = size
    view.Background = [1.0, 1.0, 1.0]
    # ParaView 5.10 and later take the background from the colour palette
    # unless told otherwise.
    if hasattr(view, "UseColorPaletteForBackground"):
        view.UseColorPaletteForBackground = 0
    view.OrientationAxesVisibility = 1
    view.OrientationAxesLabelColor = [0.1, 0.1, 0.1]
    return view


def main():
    arguments = parse_arguments()
    reader = open_export(arguments.xmf, arguments.reader)
    reader.UpdatePipelineInformation()
    times = list(reader.TimestepValues or [])
    last = times[-1] if times else 0.0

    scene = GetAnimationScene()
    scene.UpdateAnimationUsingDataTimeSteps()
    scene.AnimationTime = last
    GetTimeKeeper().Time = last

    source, array = colour_field(reader, arguments.field)
    width, height = arguments.size
    half = [max(width // 2, 1), height]

    layout = CreateLayout("export")
    box_view = new_view(half)
    plane_view = new_view(half)
    AssignViewToLayout(view=box_view, layout=layout, hint=0)
    layout.SplitHorizontal(0, 0.5)
    AssignViewToLayout(view=plane_view, layout=layout, hint=2)

    lut = GetColorTransferFunction(array)

    surface = ExtractSurface(Input=source)
    shown = Show(surface, box_view)
    ColorBy(shown, ("POINTS", array))
    shown.LookupTable = lut
    shown.InterpolateScalarsBeforeMapping = 0
    # More ambient light than the default: the faces turned from the light
    # would otherwise come out too dark to tell the grains apart.
    shown.Ambient = 0.35
    shown.Diffuse = 0.65
    box_view.CameraPosition = [180.0, 150.0, 200.0]
    box_view.CameraFocalPoint = [31.5, 31.5, 31.5]
    box_view.CameraViewUp = [0.0, 1.0, 0.0]
    box_view.ResetCamera()
    caption(box_view, "%s on the box, t = %g" % (arguments.field, last))

    # The points of z = 0 exactly, not a cut through the cells: a cut on the
    # box's own face comes out empty. The subset is counted in the grid's
    # storage order, fastest index first, and the export stores k fastest,
    # so the first range picks k = 0.
    source.UpdatePipeline(last)
    extent = list(source.GetDataInformation().GetExtent())
    plane = ExtractSubset(Input=source)
    plane.VOI = [extent[0], extent[0]] + extent[2:6]
    shown = Show(plane, plane_view)
    ColorBy(shown, ("POINTS", array))
    shown.LookupTable = lut
    shown.InterpolateScalarsBeforeMapping = 0
    plane_view.CameraPosition = [31.5, 31.5, 200.0]
    plane_view.CameraFocalPoint = [31.5, 31.5, 0.0]
    plane_view.CameraViewUp = [0.0, 1.0, 0.0]
    plane_view.CameraParallelProjection = 1
    plane_view.ResetCamera()
    caption(plane_view, "z = 0 (k = 0): x = i to the right, y = j up")

    for view in (box_view, plane_view):
        view.ViewTime = last
    # After ColorBy, which fits the colour range to the data.
    set_colours(arguments.field, array)
    SaveScreenshot(arguments.png, layout, ImageResolution=arguments.size, TransparentBackground=0)
    print("%s: time %g of %d, %s, reader %s" % (arguments.png, last, len(times), arguments.field, arguments.reader))


if __name__ == "__main__":
    main()
