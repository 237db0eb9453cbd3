"""Checks the JAX networks and the fixed tensors of the weight writer against the model library's float64
reference (tests/faldera/faldera_reference.py, written independently from the topology) on random weights
and inputs, at natural and product-export sizes.

    training/.venv/bin/python training/check_model.py
"""

from __future__ import annotations

import importlib.util
import pathlib

import numpy as np

import faldera_model

ROOT = pathlib.Path(__file__).resolve().parents[1]
TOLERANCE = 1e-5


def load_reference():
    spec = importlib.util.spec_from_file_location("faldera_reference", ROOT / "tests/faldera/faldera_reference.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main():
    reference = load_reference()
    rng = np.random.default_rng(7)
    worst = 0.0
    for name, variant in faldera_model.VARIANTS.items():
        weights = reference.random_weights(name, rng)
        pack, unpack = reference.fixed_weights(name)
        if not (np.array_equal(pack, faldera_model.fixed_pack_weight(variant))
                and np.array_equal(unpack, faldera_model.fixed_unpack_weight())):
            raise SystemExit(f"{name}: fixed pack or unpack weight differs from the reference")
        params = {key: weights[key] for key in faldera_model.learned_shapes(variant)}
        for H, W in reference.VARIANTS[name]["sizes"]:
            x = rng.uniform(0.0, 1.0, (3, H, W)).astype(np.float32)
            want = reference.forward(name, weights, x.astype(np.float64), gamma=False)
            got = np.asarray(faldera_model.forward(variant, params, x.transpose(1, 2, 0)[None]))[0]
            # The framework returns the whole valid window; product-export sizes crop it further.
            cy, cx = (got.shape[0] - want.shape[0]) // 2, (got.shape[1] - want.shape[1]) // 2
            got = got[cy:cy + want.shape[0], cx:cx + want.shape[1]]
            rel = float(np.abs(got - want).max() / np.abs(want).max())
            worst = max(worst, rel)
            print(f"{variant.architecture} {H}x{W}: output {want.shape[0]}x{want.shape[1]}, "
                  f"max relative difference {rel:.1e}")
    if worst > TOLERANCE:
        raise SystemExit(f"framework model differs from the reference by {worst:.1e} (> {TOLERANCE:.0e})")


if __name__ == "__main__":
    main()
