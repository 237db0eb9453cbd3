"""The two compiled demosaic networks in JAX, computed the way the C++ operators compute them.

Input: NHWC batches of the 3-plane mosaic (each CFA sample in the plane of its colour, zeros elsewhere),
gamma-encoded. Output: the gamma-encoded RGB of the full valid window, (H - 4D - 2) x (W - 4D - 2) pixels,
whose pixel (0, 0) sits at input pixel (2D + 1, 2D + 1). The engine's product-export tiles only crop this
window further. Parameters keep PyTorch's OIHW layout, which is what the weight file stores.
"""

from __future__ import annotations

import dataclasses

import jax
import jax.numpy as jnp
import numpy as np
from jax import lax


@dataclasses.dataclass(frozen=True)
class Variant:
    name: str  # "bayer" or "xtrans"
    architecture: str
    pack_channels: int
    width: int  # trunk and post channels
    depth: int  # trunk layers
    cfa_period: int
    tile: dict  # the tile_* metadata values
    checkpoint_sha256: str
    min_extent: int

    @property
    def border(self) -> int:
        """Input pixels on each side without output (the natural border)."""
        return 2 * self.depth + 1


BAYER = Variant("bayer", "bayer_s24_d8", 4, 24, 8, 2,
                {"tile_input": 1086, "tile_output": 1024, "tile_border": 31, "tile_pad": 32, "tile_step": 1024},
                "f00fb0e4f4a49e32344ffb0add583bee98c7d5dbfda6c593b5b066d08f9de69f", 36)
XTRANS = Variant("xtrans", "xtrans_p2_s32_d4", 12, 32, 4, 6,
                 {"tile_input": 1048, "tile_output": 1024, "tile_border": 12, "tile_pad": 12, "tile_step": 1020},
                 "f985ba64404a4ef9e4662d4f556d184de1e47127ab046f7140fa4b614f4c7546", 20)
VARIANTS = {"bayer": BAYER, "xtrans": XTRANS}


def fixed_pack_weight(variant: Variant) -> np.ndarray:
    """[P, 3, 2, 2]: Bayer sums the planes per cell position, X-Trans copies plane c to channels 4c..4c+3."""
    w = np.zeros((variant.pack_channels, 3, 2, 2), np.float32)
    for c in range(3):
        for q in range(4):
            k = q if variant.name == "bayer" else 4 * c + q
            w[k, c, q // 2, q % 2] = 1.0
    return w


def fixed_unpack_weight() -> np.ndarray:
    """[12, 1, 2, 2]: channel j goes to plane j // 4 at cell position j % 4."""
    w = np.zeros((12, 1, 2, 2), np.float32)
    for j in range(12):
        w[j, 0, (j % 4) // 2, j % 2] = 1.0
    return w


def learned_shapes(variant: Variant) -> dict[str, tuple[int, ...]]:
    C = variant.width
    shapes = {}
    for i in range(variant.depth):
        shapes[f"trunk.{i}.weight"] = (C, variant.pack_channels if i == 0 else C, 3, 3)
        shapes[f"trunk.{i}.bias"] = (C,)
    shapes.update({"residual.weight": (12, C, 1, 1), "residual.bias": (12,),
                   "post_conv.weight": (C, 6, 3, 3), "post_conv.bias": (C,),
                   "output.weight": (3, C, 1, 1), "output.bias": (3,)})
    return shapes


def _interpolation_kernels(variant: Variant) -> np.ndarray:
    """[3, 3, 3]: per colour plane, a 3x3 kernel that fills the plane's missing samples. Bilinear for Bayer;
    for X-Trans a box normalised by the colour's share of the 6x6 cell (only approximately interpolating)."""
    if variant.name == "bayer":
        rb = np.array([[1, 2, 1], [2, 4, 2], [1, 2, 1]], np.float32) / 4
        g = np.array([[0, 1, 0], [1, 4, 1], [0, 1, 0]], np.float32) / 4
        return np.stack([rb, g, rb])
    share = np.array([8, 20, 8], np.float32) / 36
    return np.ones((3, 3, 3), np.float32) / (9 * share[:, None, None])


def init_params(variant: Variant, seed: int) -> dict[str, np.ndarray]:
    """He-normal weights and zero biases, except that the first three post channels start as interpolation of
    the input planes plus the unpacked residual, passed straight to the output: training starts from a plain
    interpolating demosaicer and learns the residual and the rest of the post stage from there."""
    rng = np.random.default_rng(seed)
    params = {}
    for name, shape in learned_shapes(variant).items():
        if name.endswith(".bias"):
            params[name] = np.zeros(shape, np.float32)
        else:
            fan_in = int(np.prod(shape[1:]))
            params[name] = (rng.standard_normal(shape) * np.sqrt(2.0 / fan_in)).astype(np.float32)
    params["residual.weight"] *= 0.1
    post, output = params["post_conv.weight"], params["output.weight"]
    post[:3] = 0.0
    output *= 0.05
    output[:, :3] = 0.0
    for k in range(3):
        post[k, k] = _interpolation_kernels(variant)[k]
        post[k, 3 + k, 1, 1] = 1.0
        output[k, k, 0, 0] = 1.0
    return params


def _conv(x, weight_oihw, bias):
    y = lax.conv_general_dilated(x, jnp.transpose(weight_oihw, (2, 3, 1, 0)), (1, 1), "VALID",
                                 dimension_numbers=("NHWC", "HWIO", "NHWC"))
    return y + bias


def forward(variant: Variant, params, planes):
    """planes: [N, H, W, 3] with H, W even. Returns [N, H - 4D - 2, W - 4D - 2, 3]."""
    n, H, W, _ = planes.shape
    h, w = H // 2, W // 2
    cells = planes.reshape(n, h, 2, w, 2, 3)
    if variant.name == "bayer":
        packed = jnp.sum(cells, axis=-1).transpose(0, 1, 3, 2, 4).reshape(n, h, w, 4)  # channel 2ky + kx
    else:
        packed = cells.transpose(0, 1, 3, 5, 2, 4).reshape(n, h, w, 12)  # channel 4c + 2ky + kx
    f = packed
    for i in range(variant.depth):
        f = jax.nn.relu(_conv(f, params[f"trunk.{i}.weight"], params[f"trunk.{i}.bias"]))
    r = _conv(f, params["residual.weight"], params["residual.bias"])
    th, tw = r.shape[1], r.shape[2]
    # Residual channel 4k + 2py + px is colour k at parity (py, px) of the full-resolution 2x2 cell.
    up = r.reshape(n, th, tw, 3, 2, 2).transpose(0, 1, 4, 2, 5, 3).reshape(n, 2 * th, 2 * tw, 3)
    oy, ox = (H - 2 * th) // 2, (W - 2 * tw) // 2
    cat = jnp.concatenate([planes[:, oy:oy + 2 * th, ox:ox + 2 * tw, :], up], axis=-1)
    hidden = jax.nn.relu(_conv(cat, params["post_conv.weight"], params["post_conv.bias"]))
    return _conv(hidden, params["output.weight"], params["output.bias"])


def save_weights(variant: Variant, params, path) -> None:
    """Writes the weight file with every metadata value and fixed tensor the C++ loader requires."""
    from safetensors.numpy import save_file

    tensors = {name: np.ascontiguousarray(np.asarray(value, np.float32)) for name, value in params.items()}
    tensors["pack.weight"] = fixed_pack_weight(variant)
    tensors["unpack.weight"] = fixed_unpack_weight()
    metadata = {"format": "faldera-pytorch-state_dict", "architecture": variant.architecture,
                "architecture_version": "1", "variant": variant.name, "cfa_period": str(variant.cfa_period),
                "pack_factor": "2", "checkpoint_sha256": variant.checkpoint_sha256}
    metadata.update({key: str(value) for key, value in variant.tile.items()})
    save_file(tensors, str(path), metadata=metadata)


def load_weights(variant: Variant, path) -> dict[str, np.ndarray]:
    from safetensors.numpy import load_file

    tensors = load_file(str(path))
    return {name: tensors[name] for name in learned_shapes(variant)}
