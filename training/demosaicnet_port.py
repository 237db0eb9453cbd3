"""The pretrained networks of the `demosaicnet` package (Gharbi et al. 2016) without PyTorch.

The package ships its weights as legacy (pre-zip) PyTorch pickles; they are read here with a small unpickler
and the two released architectures are run in JAX, unpadded, exactly as the package's modules define them.
Both take and return sRGB-encoded values, their training domain.
"""

from __future__ import annotations

import collections
import pathlib
import pickle
import struct

import jax
import jax.numpy as jnp
import numpy as np
from jax import lax


class _Storage:
    def __init__(self, key):
        self.key = key
        self.data = None


class _Unpickler(pickle.Unpickler):
    def __init__(self, f, storages):
        super().__init__(f)
        self.storages = storages

    def find_class(self, module, name):
        if module == "collections" and name == "OrderedDict":
            return collections.OrderedDict
        if module == "torch._utils" and name == "_rebuild_tensor_v2":
            return lambda storage, offset, size, stride, *rest: (storage, offset, tuple(size), tuple(stride))
        if module == "torch" and name == "FloatStorage":
            return name
        raise pickle.UnpicklingError(f"unexpected class {module}.{name}")

    def persistent_load(self, pid):
        kind, storage_type, key = pid[0], pid[1], pid[2]
        if kind != "storage" or storage_type != "FloatStorage":
            raise pickle.UnpicklingError(f"unexpected persistent id {pid}")
        return self.storages.setdefault(key, _Storage(key))


def load_state_dict(path) -> dict[str, np.ndarray]:
    with open(path, "rb") as f:
        for _ in range(3):  # magic number, protocol version, system information
            pickle.load(f)
        storages: dict[str, _Storage] = {}
        state = _Unpickler(f, storages).load()
        for key in pickle.load(f):
            (count,) = struct.unpack("<q", f.read(8))
            storages[key].data = np.frombuffer(f.read(4 * count), "<f4")
    out = {}
    for name, (storage, offset, size, stride) in state.items():
        out[name] = np.lib.stride_tricks.as_strided(storage.data[offset:], size, [4 * s for s in stride]).copy()
    return out


def _weights_dir() -> pathlib.Path:
    import importlib.util

    return pathlib.Path(importlib.util.find_spec("demosaicnet").submodule_search_locations[0]) / "data"


def _conv(x, w, b, stride=1):
    y = lax.conv_general_dilated(x, jnp.transpose(jnp.asarray(w), (2, 3, 1, 0)), (stride, stride), "VALID",
                                 dimension_numbers=("NHWC", "HWIO", "NHWC"))
    return y + jnp.asarray(b)


def _crop_like(src, h, w):
    top, left = (src.shape[1] - h) // 2, (src.shape[2] - w) // 2
    return src[:, top:top + h, left:left + w]


def _bayer_forward(p, mosaic):
    f = _conv(mosaic, p["main_processor.pack_mosaic.weight"], p["main_processor.pack_mosaic.bias"], stride=2)
    for i in range(1, 16):
        f = jax.nn.relu(_conv(f, p[f"main_processor.conv{i}.weight"], p[f"main_processor.conv{i}.bias"]))
    width = f.shape[-1] // 2
    residual = _conv(f[..., :width] * f[..., width:], p["residual_predictor.weight"], p["residual_predictor.bias"])
    # Grouped transposed 2x2 convolution, stride 2: group g turns residual channels 4g..4g+3 into colour g.
    n, h, w, _ = residual.shape
    up = jnp.einsum("nhwgi,giyx->nhywxg", residual.reshape(n, h, w, 3, 4),
                    jnp.asarray(p["upsampler.weight"]).reshape(3, 4, 2, 2)).reshape(n, 2 * h, 2 * w, 3)
    up = up + jnp.asarray(p["upsampler.bias"])
    packed = jnp.concatenate([_crop_like(mosaic, 2 * h, 2 * w), up], axis=-1)
    hidden = jax.nn.relu(_conv(packed, p["fullres_processor.post_conv.weight"], p["fullres_processor.post_conv.bias"]))
    return _conv(hidden, p["fullres_processor.output.weight"], p["fullres_processor.output.bias"])


def _xtrans_forward(p, mosaic):
    f = mosaic
    for i in range(1, 12):
        f = jax.nn.relu(_conv(f, p[f"main_processor.conv{i}.weight"], p[f"main_processor.conv{i}.bias"]))
    packed = jnp.concatenate([_crop_like(mosaic, f.shape[1], f.shape[2]), f], axis=-1)
    hidden = jax.nn.relu(_conv(packed, p["fullres_processor.post_conv.weight"], p["fullres_processor.post_conv.bias"]))
    return _conv(hidden, p["fullres_processor.output.weight"], p["fullres_processor.output.bias"])


class Demosaicnet:
    """border: input pixels lost on each side (31 Bayer, 12 X-Trans)."""

    def __init__(self, variant_name: str):
        self.params = load_state_dict(_weights_dir() / f"{variant_name}.pth")
        self.border = 31 if variant_name == "bayer" else 12
        forward = _bayer_forward if variant_name == "bayer" else _xtrans_forward
        self._run = jax.jit(lambda mosaic: forward(self.params, mosaic))

    def __call__(self, planes: np.ndarray) -> np.ndarray:
        """planes: [H, W, 3] 3-plane sRGB mosaic (even H, W) -> [H - 2 border, W - 2 border, 3] sRGB."""
        return np.asarray(self._run(jnp.asarray(planes[None])))[0]
