"""Double-precision reference of both demosaic networks, written from their topology, and the fixtures
that check the C++ networks against it.

Usage: faldera_reference.py <output directory>

Writes, with the official safetensors package:
- bayer.safetensors, xtrans.safetensors: every required metadata value, the fixed pack and unpack
  weights, and random learned weights;
- cases_bayer.safetensors, cases_xtrans.safetensors: for each input size HxW a random 1x3xHxW input
  ("input_HxW") and the reference RGB without and with the output gamma ("rgb_HxW", "rgb_gamma_HxW",
  out_h x out_w x 3, interleaved);
- files the loader must refuse (or accept), named after the fault, with manifest.json listing each file,
  the variant it is loaded as and the expected outcome.
"""
import json
import os
import sys

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view
from safetensors.numpy import save_file

COMMON_METADATA = {"format": "faldera-pytorch-state_dict", "architecture_version": "1", "pack_factor": "2"}

VARIANTS = {
    "bayer": {
        "metadata": {
            "architecture": "bayer_s24_d8", "variant": "bayer", "cfa_period": "2", "tile_input": "1086",
            "tile_output": "1024", "tile_border": "31", "tile_pad": "32", "tile_step": "1024",
            "checkpoint_sha256": "f00fb0e4f4a49e32344ffb0add583bee98c7d5dbfda6c593b5b066d08f9de69f",
        },
        "pack": 4, "channels": 24, "depth": 8,
        "natural_border": 17, "export_border": 31, "export_min": 190, "export_even": True,
        "sizes": [(36, 36), (190, 190), (48, 82), (190, 196)],
    },
    "xtrans": {
        "metadata": {
            "architecture": "xtrans_p2_s32_d4", "variant": "xtrans", "cfa_period": "6", "tile_input": "1048",
            "tile_output": "1024", "tile_border": "12", "tile_pad": "12", "tile_step": "1020",
            "checkpoint_sha256": "f985ba64404a4ef9e4662d4f556d184de1e47127ab046f7140fa4b614f4c7546",
        },
        "pack": 12, "channels": 32, "depth": 4,
        "natural_border": 9, "export_border": 12, "export_min": 152, "export_even": False,
        "sizes": [(20, 20), (152, 152), (36, 62), (158, 170)],
    },
}


def one_hot(outputs, inputs, one):
    """[outputs][inputs][2][2] with 1 where one(o, c, 2*ky + kx) holds."""
    w = np.zeros((outputs, inputs, 2, 2), dtype=np.float32)
    for o in range(outputs):
        for c in range(inputs):
            for cell in range(4):
                if one(o, c, cell):
                    w[o, c, cell // 2, cell % 2] = 1.0
    return w


def fixed_weights(name):
    if name == "bayer":
        pack = one_hot(4, 3, lambda o, c, cell: cell == o)  # every plane at cell position k -> channel k
    else:
        pack = one_hot(12, 3, lambda o, c, cell: o == 4 * c + cell)  # plane c at cell -> channel 4c + cell
    unpack = one_hot(12, 1, lambda o, c, cell: cell == o % 4)  # channel j -> plane j // 4 at cell j % 4
    return pack, unpack


def random_weights(name, rng):
    v = VARIANTS[name]
    p, ch, depth = v["pack"], v["channels"], v["depth"]
    pack, unpack = fixed_weights(name)

    def he(*shape):
        fan_in = int(np.prod(shape[1:]))
        return (rng.standard_normal(shape) * np.sqrt(2.0 / fan_in)).astype(np.float32)

    def bias(n):
        return (rng.standard_normal(n) * 0.05).astype(np.float32)

    tensors = {"pack.weight": pack, "unpack.weight": unpack,
               "trunk.0.weight": he(ch, p, 3, 3), "trunk.0.bias": bias(ch)}
    for i in range(1, depth):
        tensors[f"trunk.{i}.weight"] = he(ch, ch, 3, 3)
        tensors[f"trunk.{i}.bias"] = bias(ch)
    tensors.update({
        "residual.weight": he(12, ch, 1, 1), "residual.bias": bias(12),
        "post_conv.weight": he(ch, 6, 3, 3), "post_conv.bias": bias(ch),
        "output.weight": he(3, ch, 1, 1), "output.bias": bias(3),
    })
    return tensors


def metadata(name):
    return {**COMMON_METADATA, **VARIANTS[name]["metadata"]}


def conv2d(x, w, b=None, stride=1):
    """Unpadded cross-correlation of x [C, H, W] with w [O, C, kh, kw]."""
    kh, kw = w.shape[2], w.shape[3]
    windows = sliding_window_view(x, (kh, kw), axis=(1, 2))[:, ::stride, ::stride]
    out = np.einsum("chwij,ocij->ohw", windows, w, optimize=True)
    return out if b is None else out + b[:, None, None]


def relu(x):
    return np.maximum(x, 0.0)


def output_size(name, n, other):
    v = VARIANTS[name]
    export = n >= v["export_min"] and other >= v["export_min"]
    if v["export_even"]:
        export = export and n % 2 == 0 and other % 2 == 0
    return n - 2 * (v["export_border"] if export else v["natural_border"])


def forward(name, weights, x, gamma):
    """x: [3, H, W]; returns out_h x out_w x 3 (interleaved RGB)."""
    w = {k: t.astype(np.float64) for k, t in weights.items()}
    depth = VARIANTS[name]["depth"]
    H, W = x.shape[1:]
    t = conv2d(x, w["pack.weight"], stride=2)
    for i in range(depth):
        t = relu(conv2d(t, w[f"trunk.{i}.weight"], w[f"trunk.{i}.bias"]))
    r = conv2d(t, w["residual.weight"], w["residual.bias"])
    th, tw = r.shape[1:]
    unpacked = np.zeros((3, 2 * th, 2 * tw))
    for j in range(12):  # 2x depth-to-space through the unpack weight
        for ky in range(2):
            for kx in range(2):
                unpacked[j // 4, ky::2, kx::2] += r[j] * w["unpack.weight"][j, 0, ky, kx]
    oy, ox = (H - 2 * th) // 2, (W - 2 * tw) // 2
    concat = np.concatenate([x[:, oy:oy + 2 * th, ox:ox + 2 * tw], unpacked])
    post = relu(conv2d(concat, w["post_conv.weight"], w["post_conv.bias"]))
    out = conv2d(post, w["output.weight"], w["output.bias"])
    out_h, out_w = output_size(name, H, W), output_size(name, W, H)
    cy, cx = (out.shape[1] - out_h) // 2, (out.shape[2] - out_w) // 2
    out = out[:, cy:cy + out_h, cx:cx + out_w]
    if gamma:
        out = np.sign(out) * np.abs(out) ** 2.2
    return np.ascontiguousarray(out.transpose(1, 2, 0))


def write_cases(out_dir, name, weights, rng):
    cases = {}
    for H, W in VARIANTS[name]["sizes"]:
        x = rng.uniform(0.0, 1.0, (3, H, W)).astype(np.float32)
        cases[f"input_{H}x{W}"] = x[None]
        for gamma, key in ((False, "rgb"), (True, "rgb_gamma")):
            cases[f"{key}_{H}x{W}"] = forward(name, weights, x.astype(np.float64), gamma).astype(np.float32)
    save_file(cases, os.path.join(out_dir, f"cases_{name}.safetensors"))


def write_faulty(out_dir, weights):
    """Files the loader refuses (and one it accepts), as (file, variant, expected text or "ok")."""
    bayer, xtrans = weights["bayer"], weights["xtrans"]
    entries = []

    def write(file, variant, tensors, meta, expected):
        save_file(tensors, os.path.join(out_dir, file), metadata=meta)
        entries.append({"file": file, "variant": variant, "expected": expected})

    meta = metadata("bayer")
    write("wrong_variant.safetensors", "bayer", bayer, {**meta, "variant": "xtrans"},
          "BayerFaldera: metadata 'variant' expected 'bayer', got 'xtrans'")
    save_file(bayer, os.path.join(out_dir, "no_metadata.safetensors"))
    entries.append({"file": "no_metadata.safetensors", "variant": "bayer",
                    "expected": "BayerFaldera: metadata 'format' expected 'faldera-pytorch-state_dict', got ''"})
    write("missing_tile_step.safetensors", "bayer", bayer, {k: v for k, v in meta.items() if k != "tile_step"},
          "BayerFaldera: metadata 'tile_step' expected '1024', got ''")
    write("xtrans_as_bayer.safetensors", "bayer", xtrans, metadata("xtrans"),
          "BayerFaldera: metadata 'architecture' expected 'bayer_s24_d8', got 'xtrans_p2_s32_d4'")
    half = dict(bayer, **{"pack.weight": bayer["pack.weight"].copy()})
    half["pack.weight"].reshape(-1)[13] = 0.5
    write("pack_half.safetensors", "bayer", half, meta, "BayerFaldera: fixed one-hot mismatch for pack.weight at index 13")
    nan = dict(bayer, **{"unpack.weight": bayer["unpack.weight"].copy()})
    nan["unpack.weight"].reshape(-1)[5] = np.nan
    write("unpack_nan.safetensors", "bayer", nan, meta, "BayerFaldera: fixed one-hot mismatch for unpack.weight at index 5")
    xhalf = dict(xtrans, **{"pack.weight": xtrans["pack.weight"].copy()})
    xhalf["pack.weight"].reshape(-1)[52] = 0.5
    write("xtrans_pack_half.safetensors", "xtrans", xhalf, metadata("xtrans"),
          "XTransFaldera: fixed one-hot mismatch for pack.weight at index 52")
    # Learned numbers that are no numbers would turn every output into NaN or garbage.
    trunk_nan = dict(bayer, **{"trunk.3.weight": bayer["trunk.3.weight"].copy()})
    trunk_nan["trunk.3.weight"].reshape(-1)[17] = np.nan
    write("trunk_nan.safetensors", "bayer", trunk_nan, meta,
          "BayerFaldera: non-finite value in trunk.3.weight at index 17")
    output_inf = dict(xtrans, **{"output.bias": xtrans["output.bias"].copy()})
    output_inf["output.bias"][2] = -np.inf
    write("xtrans_output_inf.safetensors", "xtrans", output_inf, metadata("xtrans"),
          "XTransFaldera: non-finite value in output.bias at index 2")
    write("missing_trunk7_bias.safetensors", "bayer", {k: v for k, v in bayer.items() if k != "trunk.7.bias"}, meta,
          "RequireF32Tensor: key not found: trunk.7.bias")
    shape = dict(bayer, **{"residual.weight": bayer["residual.weight"].reshape(12, 24, 1).copy()})
    write("wrong_shape.safetensors", "bayer", shape, meta, "RequireF32Tensor: tensor 'residual.weight' shape mismatch; got [12, 24, 1], expected [12, 24, 1, 1]")
    f16 = dict(bayer, **{"trunk.2.weight": bayer["trunk.2.weight"].astype(np.float16)})
    write("f16.safetensors", "bayer", f16, meta, "safetensors: tensor 'trunk.2.weight' has unsupported dtype 'F16' (v1 requires F32)")
    write("extra_tensor.safetensors", "bayer", dict(bayer, **{"trunk.8.weight": bayer["trunk.7.weight"]}), meta, "ok")
    with open(os.path.join(out_dir, "bayer.safetensors"), "rb") as f:
        data = f.read()
    with open(os.path.join(out_dir, "truncated.safetensors"), "wb") as f:
        f.write(data[:-100])
    entries.append({"file": "truncated.safetensors", "variant": "bayer", "expected": "safetensors:"})
    with open(os.path.join(out_dir, "manifest.json"), "w") as f:
        json.dump(entries, f, indent=1)


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.default_rng(20261212)
    weights = {}
    for name in VARIANTS:
        weights[name] = random_weights(name, rng)
        save_file(weights[name], os.path.join(out_dir, f"{name}.safetensors"), metadata=metadata(name))
        write_cases(out_dir, name, weights[name], rng)
    write_faulty(out_dir, weights)


if __name__ == "__main__":
    main(sys.argv[1])
