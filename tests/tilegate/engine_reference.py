"""Whole-frame cases for the neural engine, computed independently: the phase-aligned crop found by
search, the signed gamma 1/2.2, the 3-plane packing with the training pattern, and the networks'
double-precision reference (tests/faldera/faldera_reference.py) on the weights written there.

Usage: engine_reference.py <fixture directory of faldera_reference.py>

Writes engine_cases.safetensors ("cfa_<case>" raw CFA, "rgb_<case>" expected gamma-encoded RGB) and
engine_cases.json (per case: kind, the camera pattern's RGB codes, crop offsets, prepared and output
sizes, output offset).
"""
import json
import os
import sys

import numpy as np
from safetensors.numpy import load_file, save_file

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "faldera"))
import faldera_reference as ref  # noqa: E402

BAYER_TRAINING = np.array([[1, 0], [2, 1]])  # G R / B G
XTRANS_TRAINING = np.array([["GBGGRG", "RGRBGB", "GBGGRG", "GRGGBG", "BGBRGR", "GRGGBG"][r] for r in range(6)])
XTRANS_TRAINING = np.array([[{"R": 0, "G": 1, "B": 2}[c] for c in row] for row in XTRANS_TRAINING])

# (case, kind, pattern rows/cols shift of the camera's pattern against the training one, height, width)
CASES = [
    ("bayer_rggb_101x80", "bayer", (0, 1), 101, 80),
    ("bayer_bggr_75x91", "bayer", (1, 0), 75, 91),
    ("bayer_gbrg_64x70", "bayer", (1, 1), 64, 70),
    ("bayer_training_37x41", "bayer", (0, 0), 37, 41),
    ("xtrans_shift_1_2_47x53", "xtrans", (1, 2), 47, 53),
    ("xtrans_training_25x26", "xtrans", (0, 0), 25, 26),
    ("xtrans_shift_5_3_61x40", "xtrans", (5, 3), 61, 40),
]


def camera_pattern(training, shift):
    """The pattern a camera would have if its mosaic started `shift` rows and columns into the training one."""
    p = training.shape[0]
    return np.array([[training[(r + shift[0]) % p, (c + shift[1]) % p] for c in range(p)] for r in range(p)])


def align(pattern, training):
    p = training.shape[0]
    for dy in range(p):
        for dx in range(p):
            if all(pattern[(dy + r) % p, (dx + c) % p] == training[r, c] for r in range(p) for c in range(p)):
                return dy, dx
    raise ValueError("pattern does not align")


def main(fixture_dir):
    rng = np.random.default_rng(99)
    tensors, meta = {}, []
    weights = {name: load_file(os.path.join(fixture_dir, f"{name}.safetensors")) for name in ("bayer", "xtrans")}
    for case, kind, shift, height, width in CASES:
        training = BAYER_TRAINING if kind == "bayer" else XTRANS_TRAINING
        period = training.shape[0]
        pattern = camera_pattern(training, shift)
        cfa = rng.uniform(0.0, 1.0, (height, width)).astype(np.float32)
        dy, dx = align(pattern, training)
        rows, cols = (height - dy) // period * period, (width - dx) // period * period
        prepared = np.sign(cfa[dy:dy + rows, dx:dx + cols]) * np.abs(cfa[dy:dy + rows, dx:dx + cols].astype(np.float64)) ** (1 / 2.2)
        even_rows, even_cols = rows // 2 * 2, cols // 2 * 2
        prepared = prepared[:even_rows, :even_cols]
        planes = np.zeros((3, even_rows, even_cols))
        for y in range(even_rows):
            for x in range(even_cols):
                planes[training[y % period, x % period], y, x] = prepared[y, x]
        rgb = ref.forward(kind, weights[kind], planes, gamma=False)
        tensors[f"cfa_{case}"] = cfa
        tensors[f"rgb_{case}"] = rgb.astype(np.float32)
        meta.append({"case": case, "kind": kind, "rgb_codes": pattern.reshape(-1).tolist(), "offset_y": dy,
                     "offset_x": dx, "prepared_height": rows, "prepared_width": cols,
                     "output_height": rgb.shape[0], "output_width": rgb.shape[1],
                     "output_offset": (even_rows - rgb.shape[0]) // 2})
    save_file(tensors, os.path.join(fixture_dir, "engine_cases.safetensors"))
    with open(os.path.join(fixture_dir, "engine_cases.json"), "w") as f:
        json.dump(meta, f, indent=1)


if __name__ == "__main__":
    main(sys.argv[1])
