"""Checks the JAX networks against a float64 NCHW reference written from the topology table (fixed pack and
unpack weights used as convolutions, as the weight file describes them) on random weights and mosaics.

    training/.venv/bin/python training/check_model.py
"""

from __future__ import annotations

import numpy as np

import faldera_model


def conv_nchw(x, w, b=None, stride=1):
    """Valid cross-correlation, x [C, H, W], w [O, C, kh, kw]."""
    _, H, W = x.shape
    _, _, kh, kw = w.shape
    ho, wo = (H - kh) // stride + 1, (W - kw) // stride + 1
    y = np.zeros((w.shape[0], ho, wo))
    for ky in range(kh):
        for kx in range(kw):
            patch = x[:, ky:ky + stride * (ho - 1) + 1:stride, kx:kx + stride * (wo - 1) + 1:stride]
            y += np.einsum("oc,chw->ohw", w[:, :, ky, kx], patch)
    return y if b is None else y + b[:, None, None]


def reference(variant, params, planes):
    """planes [3, H, W] -> [3, H - 4D - 2, W - 4D - 2], all in float64."""
    p = {k: np.asarray(v, np.float64) for k, v in params.items()}
    f = conv_nchw(planes, faldera_model.fixed_pack_weight(variant).astype(np.float64), stride=2)
    for i in range(variant.depth):
        f = np.maximum(conv_nchw(f, p[f"trunk.{i}.weight"], p[f"trunk.{i}.bias"]), 0.0)
    r = conv_nchw(f, p["residual.weight"], p["residual.bias"])
    # Grouped 2x2 stride-2 transposed convolution with the unpack weight: channel j feeds plane j // 4.
    unpack = faldera_model.fixed_unpack_weight()
    up = np.zeros((3, 2 * r.shape[1], 2 * r.shape[2]))
    for j in range(12):
        for ky in range(2):
            for kx in range(2):
                up[j // 4, ky::2, kx::2] += unpack[j, 0, ky, kx] * r[j]
    o = (planes.shape[1] - up.shape[1]) // 2
    cat = np.concatenate([planes[:, o:o + up.shape[1], o:o + up.shape[2]], up])
    hidden = np.maximum(conv_nchw(cat, p["post_conv.weight"], p["post_conv.bias"]), 0.0)
    return conv_nchw(hidden, p["output.weight"], p["output.bias"])


def main():
    rng = np.random.default_rng(7)
    worst = 0.0
    for variant in faldera_model.VARIANTS.values():
        params = {name: (rng.standard_normal(shape) * 0.3).astype(np.float32)
                  for name, shape in faldera_model.learned_shapes(variant).items()}
        H, W = 2 * variant.min_extent + 6, 2 * variant.min_extent
        codes = rng.integers(0, 3, (H, W))
        planes = (rng.random((H, W))[..., None] * (codes[..., None] == np.arange(3))).astype(np.float32)
        got = np.asarray(faldera_model.forward(variant, params, planes[None]))[0].transpose(2, 0, 1)
        want = reference(variant, params, planes.transpose(2, 0, 1).astype(np.float64))
        rel = float(np.abs(got - want).max() / np.abs(want).max())
        worst = max(worst, rel)
        print(f"{variant.architecture}: output {got.shape[1]}x{got.shape[2]}, max relative difference {rel:.2e}")
    if worst > 1e-5:
        raise SystemExit("framework model differs from the reference")


if __name__ == "__main__":
    main()
