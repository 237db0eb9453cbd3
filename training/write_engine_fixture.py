"""Writes the shipped-weights test fixture: for each network, a validation crop's linear one-channel mosaic
(what the engine is given), the network's input planes made from it (the gamma-encoded mosaic, what the model
library is given) and the training framework's output for them, so that the C++ tests can show that the
shipped files compute what was trained, in the model library and through the engine.

    training/.venv/bin/python training/write_engine_fixture.py
"""

from __future__ import annotations

import pathlib

import jax
import numpy as np
from safetensors.numpy import save_file

import faldera_data as data
import faldera_model

ROOT = pathlib.Path(__file__).resolve().parents[1]
OUT = ROOT / "tests/faldera/data"
# The motorcycle's cooling fins: fine stripes and coloured edges, a whole number of X-Trans periods.
PHOTO, TOP, LEFT, SIZE = "motorcycle", 240, 396, 84


def main():
    photo = next(p for p in data.photos(data.OLD_VALIDATION) if p.name == PHOTO)
    crop = data.load_photo(photo)[TOP:TOP + SIZE, LEFT:LEFT + SIZE]
    OUT.mkdir(parents=True, exist_ok=True)
    for variant in faldera_model.VARIANTS.values():
        params = faldera_model.load_weights(variant, ROOT / "src/config/models" / f"{variant.name}.safetensors")
        mosaic = data.linear_mosaic(crop, variant.name)
        planes = data.signed_power(mosaic, data.GAMMA)
        rgb = np.asarray(jax.jit(lambda x: faldera_model.forward(variant, params, x))(planes[None]))[0]
        path = OUT / f"{variant.name}_validation_crop.safetensors"
        save_file({"cfa": np.ascontiguousarray(mosaic.sum(axis=-1), np.float32),
                   "input": np.ascontiguousarray(planes.transpose(2, 0, 1)[None], np.float32),
                   "rgb": np.ascontiguousarray(rgb, np.float32)}, str(path),
                  metadata={"photo": PHOTO, "top": str(TOP), "left": str(LEFT)})
        print(f"wrote {path.relative_to(ROOT)}: cfa {SIZE}x{SIZE}, input 3x{SIZE}x{SIZE}, "
              f"rgb {rgb.shape[0]}x{rgb.shape[1]}")


if __name__ == "__main__":
    main()
