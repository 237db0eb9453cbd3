"""Writes weight files with the official safetensors package, plus what a reader must find in them.

Usage: write_safetensors_fixtures.py <output directory>

For every loadable file the manifest lists its metadata and, per tensor, the shape and a raw
little-endian float32 dump of the values; files a reader must refuse are written as well.
"""
import json
import os
import sys

import numpy as np
from safetensors.numpy import save_file


def main(out_dir):
    rng = np.random.default_rng(20240611)
    special = np.array(
        [np.nan, np.inf, -np.inf, -0.0, np.finfo(np.float32).smallest_subnormal, np.finfo(np.float32).max],
        dtype=np.float32,
    )
    files = {
        "mixed.safetensors": (
            {
                "pack.weight": rng.standard_normal((4, 3, 3, 3), dtype=np.float32),
                "pack.bias": rng.standard_normal((4,), dtype=np.float32),
                "special": special,
                "none": np.zeros((0, 5), dtype=np.float32),
                "one": np.array([42.5], dtype=np.float32),
                "Upper": np.arange(6, dtype=np.float32).reshape(2, 3),
            },
            {"variant": "bayer", "unicode": "\u00fc\u20ac", "json": '{"a": [1, 2]}', "": "empty key"},
        ),
        "large.safetensors": ({"trunk": rng.standard_normal((64, 32, 3, 3), dtype=np.float32)}, None),
        "empty.safetensors": ({}, {"only": "metadata"}),
        "scalar.safetensors": ({"s": np.array(1.0, dtype=np.float32)}, None),
        "half.safetensors": ({"h": np.ones((2,), dtype=np.float16)}, None),
    }
    manifest = {}
    for file_name, (tensors, metadata) in files.items():
        save_file(tensors, os.path.join(out_dir, file_name), metadata=metadata)
        entry = {"metadata": metadata or {}, "tensors": {}}
        for name, array in tensors.items():
            raw = f"{file_name}.{len(entry['tensors'])}.f32"
            array.astype("<f4").tofile(os.path.join(out_dir, raw))
            entry["tensors"][name] = {"shape": list(array.shape), "raw": raw}
        manifest[file_name] = entry
    with open(os.path.join(out_dir, "manifest.json"), "w", encoding="utf-8") as out:
        json.dump(manifest, out)


if __name__ == "__main__":
    main(sys.argv[1])
