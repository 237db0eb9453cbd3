#!/usr/bin/env python3
"""Writes realistic camera raw samples (DNG) for varnix-develop from public photographs.

Each sample is a photograph (scikit-image's bundled data) or a synthetic chart taken as the linear
scene, recorded through a real lens of the lensfun database (its distortion, lateral chromatic
aberration and vignetting, applied by the raw_sample_lens fixture program through lensfun's own
modifier), turned into the camera's own colour space with the camera's colour matrix, white-balanced
the way a sensor sees daylight, sampled by the colour filter mosaic and quantised between the camera's
black and white levels. The DNG carries the matching tags: CFA layout, levels, ColorMatrix1 (D65),
AsShotNeutral, Make/Model, orientation and the EXIF lens tags.

Beside every sample <name>.dng it writes <name>.source.tif, the ideal scene before the lens as a
16-bit sRGB picture the right way up, and samples.json describing what each file was meant to carry.
"width" and "height" are those of the sensor; a portrait sample lies on its side there.

    make_raw_samples.py --out DIR --lens-tool PATH/raw_sample_lens [--set demo|test|errors|damaged|orientations|bench]
    make_raw_samples.py --out DIR --set fuzz

The "fuzz" set is the seeds of the raw-input fuzzer (its corpus is tests/tools/develop/raw_input_corpus):
tiny files of every filter phase and odd sizes, and variants of their tags, without a manifest.
"""
import argparse
import json
import pathlib
import subprocess
import sys
import tempfile

import numpy as np
import skimage.data
import skimage.transform
import tifffile

XYZ_FROM_SRGB = np.array([[0.412453, 0.357580, 0.180423],
                          [0.212671, 0.715160, 0.072169],
                          [0.019334, 0.119193, 0.950227]])

# Colour codes of a CFA: 0 red, 1 green, 2 blue.
BAYER = {"RGGB": [0, 1, 1, 2], "BGGR": [2, 1, 1, 0], "GRBG": [1, 0, 2, 1], "GBRG": [1, 2, 0, 1],
         "GGRB": [1, 1, 0, 2]}  # the last no camera has: its greens lie side by side
XTRANS = [[1, 2, 1, 1, 0, 1],
          [0, 1, 0, 2, 1, 2],
          [1, 2, 1, 1, 0, 1],
          [1, 0, 1, 1, 2, 1],
          [2, 1, 2, 0, 1, 0],
          [1, 0, 1, 1, 2, 1]]

# XYZ to camera matrices (D65) as published for these cameras' raw files.
CAMERAS = {
    "canon-5d3": {"make": "Canon", "model": "Canon EOS 5D Mark III", "black": 2048, "white": 15000,
                  "matrix": [6722, -635, -963, -4287, 12460, 2028, -908, 2162, 5668]},
    "nikon-d750": {"make": "NIKON CORPORATION", "model": "NIKON D750", "black": 600, "white": 15520,
                   "matrix": [9020, -2890, -715, -4535, 12436, 2348, -934, 1919, 7086]},
    "fuji-xt2": {"make": "FUJIFILM", "model": "X-T2", "black": 1024, "white": 16383,
                 "matrix": [11434, -4948, -1210, -3746, 12042, 1903, -666, 1479, 5235]},
}

LENSES = {
    "ef24-105": {"make": "Canon", "model": "Canon EF 24-105mm f/4L IS USM"},
    "nikkor16-35": {"make": "Nikon", "model": "Nikon AF-S Nikkor 16-35mm f/4G ED VR"},
    "xf18-55": {"make": "Fujifilm", "model": "XF18-55mmF2.8-4 R LM OIS"},
}


def srgb_to_linear(v):
    return np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4)


def linear_to_srgb(v):
    v = np.clip(v, 0.0, 1.0)
    return np.where(v <= 0.0031308, 12.92 * v, 1.055 * v ** (1 / 2.4) - 0.055)


def photo(name, width, height):
    """A bundled photograph cropped to the aspect ratio and resized; linear RGB in [0, 1]."""
    loaded = skimage.data.stereo_motorcycle()[0] if name == "motorcycle" else getattr(skimage.data, name)()
    image = loaded.astype(np.float64) / 255.0
    h, w = image.shape[:2]
    if w * height > h * width:
        crop = round(h * width / height)
        image = image[:, (w - crop) // 2:(w - crop) // 2 + crop]
    else:
        crop = round(w * height / width)
        image = image[(h - crop) // 2:(h - crop) // 2 + crop]
    resized = skimage.transform.resize(image, (height, width), order=3, anti_aliasing=True, mode="reflect")
    return srgb_to_linear(np.clip(resized, 0.0, 1.0))


def chart(width, height, spacing=64, line=2.0):
    """Dark straight lines every `spacing` pixels on a light field, antialiased (4x4 supersampling)."""
    sub = (np.arange(4) + 0.5) / 4 - 0.5
    ys = np.arange(height)[:, None, None, None] + sub[None, None, :, None]
    xs = np.arange(width)[None, :, None, None] + sub[None, None, None, :]
    cy, cx = (height - 1) / 2, (width - 1) / 2

    def on_line(v, centre):
        d = np.abs((v - centre) - spacing * np.round((v - centre) / spacing))
        return d < line / 2

    ink = (on_line(ys, cy) | on_line(xs, cx)).mean(axis=(2, 3))
    value = 0.75 - 0.7 * ink
    return np.repeat(value[:, :, None], 3, axis=2)


def record_through_lens(scene, sample, lens_tool, work):
    camera, lens = CAMERAS[sample["camera"]], LENSES[sample["lens"]]
    height, width = scene.shape[:2]
    source, recorded = work / "scene.f32", work / "recorded.f32"
    scene.astype("<f4").tofile(source)
    subprocess.run([lens_tool, camera["make"], camera["model"], lens["make"], lens["model"],
                    str(sample["focal"]), str(sample["aperture"]), str(sample["distance"]),
                    str(width), str(height), str(source), str(recorded)],
                   check=True, stdout=subprocess.DEVNULL)
    return np.fromfile(recorded, dtype="<f4").reshape(height, width, 3).astype(np.float64)


def camera_from_srgb(camera):
    return (np.array(camera["matrix"], dtype=np.float64).reshape(3, 3) / 10000.0) @ XYZ_FROM_SRGB


def mosaic(linear, camera, cfa):
    """Quantised raw values: the sensor's response to the scene, white at the green channel's white level."""
    response = linear @ camera_from_srgb(camera).T
    white_response = camera_from_srgb(camera).sum(axis=1)
    signal = response / white_response[1]
    period = len(cfa)
    height, width = linear.shape[:2]
    colours = np.tile(np.array(cfa), (height // period + 1, width // period + 1))[:height, :width]
    values = np.take_along_axis(signal, colours[:, :, None], axis=2)[:, :, 0]
    raw = camera["black"] + np.clip(values, 0.0, 1.0) * (camera["white"] - camera["black"])
    return np.round(raw).astype(np.uint16), white_response / white_response[1]


def rationals(values, denominator=10000):
    out = []
    for v in values:
        out += [int(round(v * denominator)), denominator]
    return tuple(out)


def cfa_tags(cfa, plane_colours=(0, 1, 2)):
    flat = [c for row in cfa for c in row]
    return [(33421, "H", 2, (len(cfa), len(cfa[0])), True), (33422, "B", len(flat), tuple(flat), True),
            (50710, "B", len(plane_colours), tuple(plane_colours), True), (50711, "H", 1, 1, True)]


def write_dng(path, raw, camera, neutral, sample, layout_tags, color_matrix=None, photometric=32803):
    """`layout_tags`: the CFA tags (empty for linear data); `color_matrix`: ColorMatrix1 values."""
    lens = LENSES.get(sample.get("lens"), {})
    if color_matrix is None:
        color_matrix = np.array(camera["matrix"]) / 10000.0
    tags = [
        (271, "s", 0, camera["make"], True),
        (272, "s", 0, camera["model"], True),
        (274, "H", 1, sample.get("orientation", 1), True),
        (50706, "B", 4, (1, 4, 0, 0), True),
        (50707, "B", 4, (1, 1, 0, 0), True),
        (50708, "s", 0, camera["model"], True),
        (50713, "H", 2, (1, 1), True),
        (50714, "H", 1, camera["black"], True),
        (50717, "H", 1, camera["white"], True),
        (50721, "2i", len(color_matrix), rationals(color_matrix), True),
        (50778, "H", 1, 21, True),
        (50728, "2I", len(neutral), rationals(neutral, 1000000), True),
        (33434, "2I", 1, (1, 125), True),
        (34855, "H", 1, 200, True),
        (306, "s", 0, "2023:06:14 09:41:27", True),
    ]
    tags += list(layout_tags)
    if lens:
        tags += [(33437, "2I", 1, rationals([sample["aperture"]], 100), True),
                 (37386, "2I", 1, rationals([sample["focal"]], 100), True),
                 (37382, "2I", 1, rationals([sample["distance"]], 100), True),
                 (42035, "s", 0, lens["make"], True),
                 (42036, "s", 0, lens["model"], True)]
    tifffile.imwrite(path, raw, photometric=photometric, compression=None, subfiletype=0, extratags=tags,
                     metadata=None, software=False, planarconfig="contig")


def write_source_picture(path, linear):
    encoded = np.round(linear_to_srgb(linear) * 65535.0).astype(np.uint16)
    tifffile.imwrite(path, encoded, photometric="rgb", metadata=None, software=False)


SAMPLE_SETS = {
    "demo": [
        {"name": "canon_rggb_astronaut", "camera": "canon-5d3", "lens": "ef24-105", "cfa": "RGGB",
         "scene": ("photo", "astronaut"), "width": 1536, "height": 1000,
         "focal": 24.0, "aperture": 4.0, "distance": 3.0, "orientation": 1},
        {"name": "nikon_bggr_chart", "camera": "nikon-d750", "lens": "nikkor16-35", "cfa": "BGGR",
         "scene": ("chart",), "width": 1200, "height": 800,
         "focal": 16.0, "aperture": 5.6, "distance": 2.0, "orientation": 1},
        {"name": "fuji_xtrans_motorcycle", "camera": "fuji-xt2", "lens": "xf18-55", "cfa": "xtrans-1-2",
         "scene": ("photo", "motorcycle"), "width": 900, "height": 600,
         "focal": 18.0, "aperture": 4.0, "distance": 1.5, "orientation": 6},
    ],
    "bench": [
        {"name": "canon_rggb_24mp", "camera": "canon-5d3", "lens": "ef24-105", "cfa": "RGGB",
         "scene": ("photo", "astronaut"), "width": 6000, "height": 4000, "through_lens": False,
         "focal": 24.0, "aperture": 4.0, "distance": 3.0, "orientation": 1},
    ],
}
# The tests' samples: the demo's, each small enough for the whole-frame path. The photographs are
# enlarged less than in the demo (enlarged ones are easier to demosaic), the X-Trans one as there: its
# network needs that much to reach 30 dB PSNR against the scene.
SAMPLE_SETS["test"] = [dict(sample, width=size[0], height=size[1])
                       for sample, size in zip(SAMPLE_SETS["demo"], [(768, 500), (600, 400), (900, 600)])]


def cfa_table(name):
    if name.startswith("xtrans"):
        _, dy, dx = name.split("-")
        rows = [XTRANS[(r + int(dy)) % 6] for r in range(6)]
        return [[row[(c + int(dx)) % 6] for c in range(6)] for row in rows]
    flat = BAYER[name]
    return [flat[:2], flat[2:]]


def make_sample(sample, out, lens_tool, work):
    camera = CAMERAS[sample["camera"]]
    width, height = sample["width"], sample["height"]
    # A portrait shot (orientation 6: turn 90 degrees clockwise to view) lies on its side on the sensor.
    portrait = sample.get("orientation", 1) == 6
    upright_size = (height, width) if portrait else (width, height)
    upright = photo(sample["scene"][1], *upright_size) if sample["scene"][0] == "photo" else chart(*upright_size)
    scene = np.rot90(upright, 1) if portrait else upright
    recorded = record_through_lens(scene, sample, lens_tool, work) if sample.get("through_lens", True) else scene
    cfa = cfa_table(sample["cfa"])
    raw, neutral = mosaic(recorded, camera, cfa)
    write_dng(out / (sample["name"] + ".dng"), raw, camera, neutral, sample, cfa_tags(cfa))
    write_source_picture(out / (sample["name"] + ".source.tif"), upright)
    lens = LENSES[sample["lens"]]
    return {"file": sample["name"] + ".dng", "source": sample["name"] + ".source.tif",
            "scene": list(sample["scene"]), "width": width, "height": height, "cfa": cfa,
            "camera_make": camera["make"], "camera_model": camera["model"],
            "black": camera["black"], "white": camera["white"], "color_matrix": camera["matrix"],
            "as_shot_neutral": [round(v, 6) for v in neutral],
            "lens_make": lens["make"], "lens_model": lens["model"], "focal": sample["focal"],
            "aperture": sample["aperture"], "distance": sample["distance"],
            "orientation": sample.get("orientation", 1), "through_lens": sample.get("through_lens", True)}


def make_error_samples(out, size=(96, 64)):
    """Raw files the developer must refuse: a linear (demosaiced) DNG, a 4-colour CFA, a Bayer CFA
    with its greens side by side and a Bayer DNG whose header claims 30000 x 30000 pixels."""
    camera = CAMERAS["canon-5d3"]
    width, height = size
    linear = np.full((height, width, 3), 4000, dtype=np.uint16)
    write_dng(out / "linear.dng", linear, camera, [0.5, 1.0, 0.7], {}, [], photometric=34892)
    # Cyan, yellow, green, magenta cells (DNG colour codes 3, 5, 1, 4).
    cmyg = np.full((height, width), 4000, dtype=np.uint16)
    write_dng(out / "four_colour.dng", cmyg, camera, [0.5, 1.0, 0.7, 0.8], {},
              cfa_tags([[3, 5], [1, 4]], plane_colours=(3, 4, 5, 1)),
              color_matrix=[0.5, 0.1, 0.0, 0.1, 0.5, 0.1, 0.0, 0.1, 0.5, 0.3, 0.3, 0.3])
    tiny_dng(out / "greens_in_a_row.dng", "GGRB", size=size)
    overwrite_tags(tiny_dng(out / "oversized.dng", size=size), {256: 30000, 257: 30000})
    return {"linear": "linear.dng", "four_colour": "four_colour.dng", "greens_in_a_row": "greens_in_a_row.dng",
            "oversized": "oversized.dng"}


def write_nikon_raw(path, raw, camera, cfa):
    """The layout of an uncompressed NEF: a TIFF/EP mosaic with the maker's Make and Model, no DNG tags."""
    tags = [(271, "s", 0, camera["make"], True), (272, "s", 0, camera["model"], True), (274, "H", 1, 1, True)]
    tags += cfa_tags(cfa)[:2]
    tifffile.imwrite(path, raw, photometric=32803, compression=None, subfiletype=0, extratags=tags,
                     metadata=None, software=False)


def damage(path, kind):
    """The raw file at `path` with its image data cut, stripped, zeroed or saturated; returns its manifest entry."""
    with tifffile.TiffFile(path) as tiff:
        page = tiff.pages[0]
        start = page.dataoffsets[0]
        end = page.dataoffsets[-1] + page.databytecounts[-1]
    data = bytearray(path.read_bytes())
    if kind == "cut":
        data = data[:start + (end - start) // 2]
    elif kind == "stripped":
        data = data[:start]
    else:
        data[start:end] = (b"\0" if kind == "zeroed" else b"\xff") * (end - start)
    damaged = path.with_name(f"{path.stem}_{kind}{path.suffix}")
    damaged.write_bytes(bytes(data))
    return {"file": damaged.name, "damage": kind, "data_offset": start}


def make_damaged_samples(out):
    """Raw files of three layouts whose image data is missing or broken, each beside its intact original."""
    scene = photo("astronaut", 120, 84)
    originals = []
    for name, camera, cfa, extension in [("canon_rggb", "canon-5d3", "RGGB", ".dng"),
                                         ("fuji_xtrans", "fuji-xt2", "xtrans-0-0", ".dng"),
                                         ("nikon_bggr", "nikon-d750", "BGGR", ".nef")]:
        camera, cfa = CAMERAS[camera], cfa_table(cfa)
        raw, neutral = mosaic(scene, camera, cfa)
        path = out / (name + extension)
        if extension == ".nef":
            write_nikon_raw(path, raw, camera, cfa)
        else:
            write_dng(path, raw, camera, neutral, {}, cfa_tags(cfa))
        originals.append(path)
    manifest = {}
    for path in originals:
        manifest[path.stem] = {"file": path.name, "damage": "none"}
        for kind in ["cut", "stripped", "zeroed", "saturated"]:
            entry = damage(path, kind)
            manifest[pathlib.Path(entry["file"]).stem] = entry
    return manifest


def make_orientation_samples(out):
    """One Bayer mosaic of a size off the networks' filter phase, written with each EXIF orientation 1 to 8."""
    camera, cfa = CAMERAS["canon-5d3"], cfa_table("RGGB")
    raw, neutral = mosaic(photo("astronaut", 151, 101), camera, cfa)
    manifest = {}
    for orientation in range(1, 9):
        name = f"orientation_{orientation}"
        write_dng(out / (name + ".dng"), raw, camera, neutral, {"orientation": orientation}, cfa_tags(cfa))
        manifest[name] = {"file": name + ".dng", "orientation": orientation}
    return manifest


# LibRaw reads nothing below 22 pixels a side.
TINY_SIZE = (24, 22)


def tiny_dng(path, cfa_name="RGGB", camera="canon-5d3", size=TINY_SIZE, extra_tags=(), orientation=1, dtype=np.uint16):
    """A DNG of the astronaut (not through a lens) at `size`; 8-bit data gets levels to match."""
    camera = dict(CAMERAS[camera])
    if dtype == np.uint8:
        camera.update(black=16, white=255)
    cfa = cfa_table(cfa_name)
    raw, neutral = mosaic(photo("astronaut", *size), camera, cfa)
    if dtype == np.uint8:
        raw = raw.astype(np.uint8)
    write_dng(path, raw, camera, neutral, {"orientation": orientation}, cfa_tags(cfa) + list(extra_tags))
    return path


def overwrite_tags(path, values):
    """The file with the values of existing tags of its first directory replaced: {code: value}."""
    with tifffile.TiffFile(path, mode="r+b") as tiff:
        for code, value in values.items():
            tiff.pages[0].tags[code].overwrite(value)


def make_fuzz_seeds(out):
    """Seeds of the raw-input fuzzer: the samples' cameras and layouts shrunk, every Bayer phase, X-Trans
    phases, odd sizes, and the tags a raw reader decides by (dimensions, bits per sample, filter layout,
    black and white levels, crop, orientation, colour matrices) set to other values, broken ones included."""
    seeds = [tiny_dng(out / "canon_rggb.dng"),
             tiny_dng(out / "nikon_bggr.dng", "BGGR", "nikon-d750"),
             tiny_dng(out / "fuji_xtrans_portrait.dng", "xtrans-1-2", "fuji-xt2", (30, 24), orientation=6)]
    seeds += [tiny_dng(out / f"bayer_{name.lower()}_23x25.dng", name, size=(23, 25)) for name in ["GRBG", "GBRG"]]
    seeds += [tiny_dng(out / f"xtrans_{dy}_{dx}_25x23.dng", f"xtrans-{dy}-{dx}", "fuji-xt2", (25, 23))
              for dy, dx in [(0, 0), (2, 5), (3, 3), (4, 1), (5, 4)]]
    seeds.append(tiny_dng(out / "rggb_8bit.dng", dtype=np.uint8))
    # Wider than one student tile, so the tile plan runs.
    seeds.append(tiny_dng(out / "rggb_8bit_tiles.dng", size=(1040, 22), dtype=np.uint8))
    nikon = out / "nikon_bggr.nef"
    camera = CAMERAS["nikon-d750"]
    write_nikon_raw(nikon, mosaic(photo("astronaut", *TINY_SIZE), camera, cfa_table("BGGR"))[0], camera,
                    cfa_table("BGGR"))
    seeds.append(nikon)
    seeds += [out / name for name in make_error_samples(out, TINY_SIZE).values()]

    # Tags the writer sets, given other values.
    variants = {
        "size_zero_width": {256: 0},
        "bits_12": {258: 12},
        "bits_14": {258: 14},
        "bits_32": {258: 32},
        "pattern_1x2": {33421: (1, 2)},
        "pattern_6x6_bayer": {33421: (6, 6)},
        "black_above_white": {50714: 16000},
        "white_zero": {50717: 0},
        "orientation_3": {274: 3},
        "orientation_5": {274: 5},
        "orientation_8": {274: 8},
        "orientation_9": {274: 9},
        "matrix_zero": {50721: (0, 1) * 9},
        "matrix_singular": {50721: (1, 1) * 9},
        "neutral_zero": {50728: (0, 1) * 3},
        "neutral_tiny": {50728: (1, 1000000, 1, 1, 1, 1)},
    }
    for name, values in variants.items():
        overwrite_tags(tiny_dng(out / f"rggb_{name}.dng"), values)
        seeds.append(out / f"rggb_{name}.dng")
    # Tags the writer leaves out: black levels per cell, crops, a second colour matrix.
    additions = {
        "black_per_cell": [(50713, "H", 2, (2, 2), True), (50714, "H", 4, (2000, 2100, 2050, 1990), True)],
        "active_area_inverted": [(50829, "I", 4, (20, 21, 2, 3), True)],
        "active_area_one_period": [(50829, "I", 4, (0, 0, 2, 2), True)],
        "default_crop": [(50719, "I", 2, (1, 1), True), (50720, "I", 2, (20, 18), True)],
        "two_matrices": [(50722, "2i", 9, rationals([0.8, -0.1, 0.0, -0.3, 1.1, 0.2, 0.0, 0.1, 0.6]), True),
                         (50779, "H", 1, 17, True)],
    }
    for name, tags in additions.items():
        seeds.append(tiny_dng(out / f"rggb_{name}.dng", extra_tags=tags))
    # A margin of odd width on every side (rows top, left, bottom, right).
    seeds.append(tiny_dng(out / "rggb_active_area.dng", size=(28, 26),
                          extra_tags=[(50829, "I", 4, (1, 3, 24, 27), True)]))
    seeds.append(out / damage(out / "canon_rggb.dng", "cut")["file"])
    return seeds


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True, type=pathlib.Path)
    parser.add_argument("--lens-tool")
    parser.add_argument("--set", choices=["demo", "test", "errors", "damaged", "orientations", "bench", "fuzz"],
                        default="demo")
    args = parser.parse_args()
    if args.set in ("demo", "test", "bench") and not args.lens_tool:
        parser.error(f"--lens-tool is needed for the {args.set} set")
    args.out.mkdir(parents=True, exist_ok=True)
    if args.set == "fuzz":
        for seed in make_fuzz_seeds(args.out):
            print(seed)
        return 0
    manifest = {}
    with tempfile.TemporaryDirectory() as work:
        if args.set == "errors":
            manifest = make_error_samples(args.out)
        elif args.set == "damaged":
            manifest = make_damaged_samples(args.out)
        elif args.set == "orientations":
            manifest = make_orientation_samples(args.out)
        else:
            for sample in SAMPLE_SETS[args.set]:
                manifest[sample["name"]] = make_sample(sample, args.out, args.lens_tool, pathlib.Path(work))
                print(args.out / manifest[sample["name"]]["file"])
    (args.out / "samples.json").write_text(json.dumps(manifest, indent=1) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
