"""Demosaic quality on the validation photographs and on the first five: PSNR (8-bit sRGB, 32-pixel border
excluded) per image, their mean, the PSNR of the pooled error and a false-colour PSNR, for the baselines, the
shipped networks and any other weight files; and montages of zoomed hard regions.

    training/.venv/bin/python training/evaluate.py [--engine build/host/bin/faldera_demosaic_file [--opencl]]
        [--weights 'LABEL=training/.data/runs/long-{variant}/best.safetensors' ...] [--passes 8 ...]

Every method sees the same mosaic of the same photograph. The classical and OpenCL methods run on linear and
on sRGB-encoded values and keep the better domain; demosaicnet runs on sRGB values (its training domain); the
shipped networks run as the engine runs them (linear mosaic, signed power 1/2.2 in, 2.2 out).
"""

from __future__ import annotations

import argparse
import functools
import json
import pathlib
import subprocess
import tempfile
import time

import numpy as np
from PIL import Image, ImageDraw

import faldera_data as data
import faldera_model

ROOT = pathlib.Path(__file__).resolve().parents[1]
BORDER = 32

MONTAGE_CROP, MONTAGE_ZOOM, MONTAGE_ROWS = 64, 4, 4


def _window(image):
    return image[BORDER:-BORDER, BORDER:-BORDER]


def _errors8(reference8: np.ndarray, srgb: np.ndarray) -> np.ndarray:
    """Result minus reference on the 8-bit scale inside the scored window."""
    result8 = np.round(np.clip(srgb, 0.0, 1.0) * 255.0)
    return _window(result8) - _window(reference8).astype(np.float64)


def _psnr8(mse: float) -> float:
    return float(10.0 * np.log10(255.0 ** 2 / mse))


def psnr(reference8: np.ndarray, srgb: np.ndarray) -> float:
    return _psnr8(np.mean(_errors8(reference8, srgb) ** 2))


EDGE_SHARE = 0.1  # the pixels with the steepest reference luminance where false colour is measured
_LUMA = np.array([0.2126, 0.7152, 0.0722])


def _edge_chroma_errors(reference8: np.ndarray, srgb: np.ndarray) -> np.ndarray:
    """Chroma error energy (8-bit scale, mean of the R - Y and B - Y errors squared) at the EDGE_SHARE of the
    window's pixels with the largest reference luminance gradient: the false colour that demosaicers leave
    on edges and fine texture, where they differ most."""
    ref = _window(reference8).astype(np.float64)
    err = _errors8(reference8, srgb)
    y = ref @ _LUMA
    gy, gx = np.gradient(y)
    magnitude = np.hypot(gy, gx)
    edges = magnitude >= np.quantile(magnitude, 1.0 - EDGE_SHARE)
    err_y = err @ _LUMA
    chroma = 0.5 * ((err[..., 0] - err_y) ** 2 + (err[..., 2] - err_y) ** 2)
    return chroma[edges]


def scores(references: dict, outputs: dict) -> dict:
    """Per-image PSNR, their mean, the PSNR of the pooled error (every scored pixel of every image alike) and
    the pooled false-colour PSNR (chroma error at luminance edges; higher means less false colour)."""
    per_image, sums, counts, chroma = {}, 0.0, 0, []
    for name, ref in references.items():
        err = _errors8(ref, outputs[name])
        per_image[name] = _psnr8(np.mean(err ** 2))
        sums, counts = sums + float(np.sum(err ** 2)), counts + err.size
        chroma.append(_edge_chroma_errors(ref, outputs[name]))
    return {"per_image": per_image, "mean": float(np.mean(list(per_image.values()))), "pooled": _psnr8(sums / counts),
            "false_colour": _psnr8(float(np.mean(np.concatenate(chroma))))}


def place(image: np.ndarray, inner: np.ndarray) -> np.ndarray:
    """A network output without its border, centred in a canvas of the input's size (the border is excluded)."""
    canvas = np.zeros_like(image, dtype=np.float32)
    by, bx = (image.shape[0] - inner.shape[0]) // 2, (image.shape[1] - inner.shape[1]) // 2
    if by > BORDER or bx > BORDER:
        raise ValueError("output border exceeds the excluded border")
    canvas[by:by + inner.shape[0], bx:bx + inner.shape[1]] = inner
    return canvas


def in_domain(method, domain):
    """Runs method(planes) -> rgb on linear or sRGB-encoded values; returns sRGB."""
    def run(srgb8, variant_name):
        if domain == "srgb":
            return method(data.mosaic_planes(srgb8 / 255.0, variant_name), variant_name)
        return data.linear_to_srgb(method(data.linear_mosaic(srgb8, variant_name), variant_name))
    return run


def colour_method(function):
    def run(planes, variant_name):
        return function(planes.sum(axis=-1), pattern="GRBG")
    return run


def weights_network(variant_name, path):
    variant = faldera_model.VARIANTS[variant_name]
    return framework_network(variant, faldera_model.load_weights(variant, path))


@functools.cache
def _jitted_forward(variant_name):
    """The parameters are an argument, not constants: validation during training compiles once per frame size."""
    import jax

    variant = faldera_model.VARIANTS[variant_name]
    return jax.jit(lambda params, planes: faldera_model.forward(variant, params, planes))


def framework_network(variant, params):
    """The JAX model with the given parameters, run as the engine runs it; returns sRGB."""
    def method(srgb8, _):
        out = np.asarray(_jitted_forward(variant.name)(params, data.engine_input(srgb8, variant.name)[None]))[0]
        return data.linear_to_srgb(place(srgb8, data.signed_power(out, 2.2)))
    return method


# (transpose, flip rows, flip columns), transpose first: the order of varnix-develop --passes.
DIHEDRAL = [(False, False, False), (False, True, True), (True, False, False), (True, True, True),
            (False, False, True), (False, True, False), (True, True, False), (True, False, True)]


def dihedral(image, transform):
    transpose, flip_rows, flip_cols = transform
    image = image.swapaxes(0, 1) if transpose else image
    image = image[::-1] if flip_rows else image
    return image[:, ::-1] if flip_cols else image


def undo_dihedral(image, transform):
    transpose, flip_rows, flip_cols = transform
    image = image[::-1] if flip_rows else image
    image = image[:, ::-1] if flip_cols else image
    return image.swapaxes(0, 1) if transpose else image


def ensemble_network(variant, params, passes):
    """The JAX model as `varnix-develop --passes` runs it: the photograph's mosaic under each of the first
    `passes` transforms, cropped to start on the training phase (the engine pads by mirrored pixels
    instead; the difference lies in the unscored border), each output turned back and all averaged in
    linear light."""
    period = variant.cfa_period
    training = data.pattern(variant.name)

    def method(srgb8, _):
        mosaic = data.engine_input(srgb8, variant.name).sum(axis=-1)
        h, w = mosaic.shape
        codes = np.tile(training, (h // period + 1, w // period + 1))[:h, :w]
        total, count = np.zeros((h, w, 3), np.float64), np.zeros((h, w), np.int32)
        for transform in DIHEDRAL[:passes]:
            m, c = dihedral(mosaic, transform), dihedral(codes, transform)
            dy, dx = next((dy, dx) for dy in range(period) for dx in range(period)
                          if np.array_equal(c[dy:dy + period, dx:dx + period], training))
            th, tw = (m.shape[0] - dy) // period * period, (m.shape[1] - dx) // period * period
            crop = m[dy:dy + th, dx:dx + tw]
            planes = crop[..., None] * (c[dy:dy + th, dx:dx + tw, None] == np.arange(3))
            out = np.asarray(_jitted_forward(variant.name)(params, planes[None].astype(np.float32)))[0]
            oy, ox = dy + (th - out.shape[0]) // 2, dx + (tw - out.shape[1]) // 2
            canvas, covered = np.zeros(m.shape + (3,)), np.zeros(m.shape, np.int32)
            canvas[oy:oy + out.shape[0], ox:ox + out.shape[1]] = data.signed_power(out, 2.2)
            covered[oy:oy + out.shape[0], ox:ox + out.shape[1]] = 1
            total += undo_dihedral(canvas, transform)
            count += undo_dihedral(covered, transform)
        if not (_window(count) == passes).all():
            raise ValueError("an ensemble pass does not cover the scored window")
        return data.linear_to_srgb(total / np.maximum(count, 1)[..., None])
    return method


def engine_network(program: pathlib.Path, backend: str):
    """The shipped weights through C++ (bench/faldera/faldera_demosaic_file): the one-channel linear mosaic
    in, the linear RGB window out. Backend "engine" is the neural demosaic engine as a raw frame meets it
    (its phase alignment, gamma encoding, packing, network and decode); "opencl" the same calls of the
    OpenCL engine."""
    def method(srgb8, variant_name):
        mosaic = data.linear_mosaic(srgb8, variant_name).sum(axis=-1)
        h, w = mosaic.shape
        with tempfile.TemporaryDirectory() as tmp:
            src, out = pathlib.Path(tmp) / "mosaic.f32", pathlib.Path(tmp) / "rgb.f32"
            np.ascontiguousarray(mosaic, "<f4").tofile(src)
            size = subprocess.run([str(program), variant_name, str(src), str(w), str(h), str(out), backend],
                                  check=True, capture_output=True, text=True).stdout.split()
            rgb = np.fromfile(out, "<f4").reshape(int(size[0]), int(size[1]), 3)
        return data.linear_to_srgb(place(srgb8, rgb))
    return method


def demosaicnet_method(variant_name):
    import demosaicnet_port

    net = demosaicnet_port.Demosaicnet(variant_name)

    def method(srgb8, _):
        return place(srgb8, net(data.mosaic_planes(srgb8 / 255.0, variant_name)))
    return method


def methods_for(variant_name, args):
    """name -> list of (domain label, function(srgb8, variant) -> sRGB); the best domain is kept."""
    import colour_demosaicing as cd

    import opencl_baselines

    opencl = opencl_baselines.OpenClDemosaic()
    both = lambda m: [(d, in_domain(m, d)) for d in ("linear", "srgb")]
    methods = {}
    if variant_name == "bayer":
        methods["bilinear (colour-demosaicing)"] = both(colour_method(cd.demosaicing_CFA_Bayer_bilinear))
        methods["Malvar 2004 (colour-demosaicing)"] = both(colour_method(cd.demosaicing_CFA_Bayer_Malvar2004))
        methods["Menon 2007 (colour-demosaicing)"] = both(colour_method(cd.demosaicing_CFA_Bayer_Menon2007))
        methods["RCD (project OpenCL)"] = both(opencl)
    else:
        methods["X-Trans interpolation (project OpenCL)"] = both(opencl)
    methods["demosaicnet (Gharbi 2016)"] = [("srgb", demosaicnet_method(variant_name))]
    shipped = args.weights_dir / f"{variant_name}.safetensors"
    methods["ours (training framework)"] = [("engine", weights_network(variant_name, shipped))]
    for passes in args.passes:
        variant = faldera_model.VARIANTS[variant_name]
        methods[f"ours, {passes} passes (training framework)"] = [("engine", ensemble_network(
            variant, faldera_model.load_weights(variant, shipped), passes))]
    for label, pattern in args.weights:
        path = pathlib.Path(pattern.format(variant=variant_name))
        if not path.exists():
            print(f"  {variant_name:6s} no row for {label}: {path} does not exist (yet)", flush=True)
            continue
        methods[f"ours, {label} (training framework)"] = [("engine", weights_network(variant_name, path))]
    if args.engine:
        methods["ours (C++ engine)"] = [("engine", engine_network(args.engine, "engine"))]
        if args.opencl:
            methods["ours (C++ engine, OpenCL)"] = [("engine", engine_network(args.engine, "opencl"))]
    return methods


def cached(name, domain, variant_name, split, compute):
    """Baseline outputs depend only on the photographs and the method: kept under .data between runs."""
    if name.startswith("ours"):
        return compute()
    method = name.split(" (")[0].replace(" ", "_")
    path = data.DATA / "eval_cache" / split.replace(" ", "_") / variant_name / f"{method}_{domain}.npz"
    if path.exists():
        return dict(np.load(path))
    outputs = compute()
    path.parent.mkdir(parents=True, exist_ok=True)
    np.savez(path, **outputs)
    return outputs


def evaluate(variant_name, split, methods):
    references = {p.name: data.load_photo(p) for p in data.photos(split)}
    rows, images = {}, {}
    for name, variants in methods.items():
        best = None
        for domain, run in variants:
            start = time.time()
            outputs = cached(name, domain, variant_name, split, lambda: {p: run(ref, variant_name)
                                                                       for p, ref in references.items()})
            result = scores(references, outputs)
            print(f"  {variant_name:6s} {split:14s} {name:48s} {domain:7s} mean {result['mean']:6.2f} dB  "
                  f"pooled {result['pooled']:6.2f} dB  false colour {result['false_colour']:6.2f} dB  "
                  f"({time.time() - start:5.1f} s)", flush=True)
            if best is None or result["mean"] > best[0]["mean"]:
                best = (result, domain, outputs)
        rows[name] = {"domain": best[1], **best[0]}
        images[name] = best[2]
    return references, rows, images


def markdown_tables(rows, photo_names):
    """The summary (mean of per-image PSNR, pooled PSNR, false colour) and the per-image PSNR, a row per
    photograph."""
    summary = ["| method | domain | mean PSNR | pooled PSNR | false colour |", "|---|---|---|---|---|"]
    for name, row in rows.items():
        summary.append(f"| {name} | {row['domain']} | **{row['mean']:.2f}** | {row['pooled']:.2f} | "
                       f"{row['false_colour']:.2f} |")
    per_image = ["| photograph | " + " | ".join(name.split(" (")[0] for name in rows) + " |",
                 "|" + "---|" * (len(rows) + 1)]
    for photo in photo_names:
        per_image.append(f"| {photo} | " + " | ".join(f"{row['per_image'][photo]:.2f}" for row in rows.values()) + " |")
    return "\n".join(summary) + "\n\n" + "\n".join(per_image)


def hard_regions(references, outputs):
    """The MONTAGE_ROWS windows (one per photograph) where the given outputs err most: fine stripes and
    coloured edges, the places where demosaicers differ."""
    found = []
    for photo, ref in references.items():
        err = np.mean((np.clip(outputs[photo], 0, 1) - ref / 255.0) ** 2, axis=-1)
        best = max(((float(err[y:y + MONTAGE_CROP, x:x + MONTAGE_CROP].mean()), photo, y, x)
                    for y in range(BORDER, ref.shape[0] - BORDER - MONTAGE_CROP + 1, 16)
                    for x in range(BORDER, ref.shape[1] - BORDER - MONTAGE_CROP + 1, 16)))
        found.append(best)
    return [region[1:] for region in sorted(found, reverse=True)[:MONTAGE_ROWS]]


def montage(references, images, path):
    """Rows: the hard regions of the first (simplest) method; columns: the reference and every method."""
    regions = hard_regions(references, next(iter(images.values())))
    names = ["reference"] + list(images)
    tile = MONTAGE_CROP * MONTAGE_ZOOM
    label_h, gap = 28, 4
    sheet = Image.new("RGB", (len(names) * (tile + gap), len(regions) * (tile + gap) + label_h), "white")
    draw = ImageDraw.Draw(sheet)
    for col, name in enumerate(names):
        short = name.split(" (")[0] + (" C++" if "C++" in name else "") + (" OpenCL" if ", OpenCL)" in name else "")
        draw.text((col * (tile + gap) + 4, 8), short, fill="black")
    for row, (photo, top, left) in enumerate(regions):
        for col, name in enumerate(names):
            src = references[photo] / 255.0 if name == "reference" else images[name][photo]
            crop = np.clip(src[top:top + MONTAGE_CROP, left:left + MONTAGE_CROP], 0, 1)
            im = Image.fromarray(np.round(crop * 255).astype(np.uint8)).resize((tile, tile), Image.NEAREST)
            sheet.paste(im, (col * (tile + gap), label_h + row * (tile + gap)))
        draw.text((4, label_h + row * (tile + gap) + 4), f"{photo} ({top}, {left})", fill="white")
    sheet.save(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--variant", choices=["bayer", "xtrans", "both"], default="both")
    parser.add_argument("--engine", type=pathlib.Path, help="faldera_demosaic_file, for the C++ row")
    parser.add_argument("--opencl", action="store_true",
                        help="with --engine, also the C++ row on OpenCL (VARNIX_OPENCL_DEVICE picks the device)")
    parser.add_argument("--weights-dir", type=pathlib.Path, default=ROOT / "src/config/models")
    parser.add_argument("--weights", action="append", default=[], type=lambda v: tuple(v.split("=", 1)),
                        metavar="LABEL=PATH", help="another weight file as a row; {variant} in PATH is replaced "
                        "by bayer or xtrans (e.g. 'long run=training/.data/runs/{variant}/best.safetensors')")
    parser.add_argument("--passes", action="append", default=[], type=int, choices=[2, 4, 8],
                        help="a row of the shipped weights as varnix-develop --passes runs them")
    parser.add_argument("--out", type=pathlib.Path, default=ROOT / "docs/demosaic_quality")
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    results = {}
    for variant_name in (["bayer", "xtrans"] if args.variant == "both" else [args.variant]):
        methods = methods_for(variant_name, args)
        for split, suffix in ((data.VALIDATION, ""), (data.OLD_VALIDATION, "_old")):
            references, rows, images = evaluate(variant_name, split, methods)
            results.setdefault(variant_name, {})[split] = rows
            montage(references, images, args.out / f"montage_{variant_name}{suffix}.png")
            print(f"\n{variant_name}, {split}\n\n" + markdown_tables(rows, list(references)) + "\n", flush=True)
    (args.out / f"results_{args.variant}.json").write_text(json.dumps(results, indent=1) + "\n")


if __name__ == "__main__":
    main()
