"""The project's own OpenCL demosaic programs (Bayer RCD, X-Trans interpolation), run on the first CPU device
(PoCL) through pyopencl with the kernels' sources from the source tree."""

from __future__ import annotations

import os
import pathlib

import numpy as np

import faldera_data

SHADERS = pathlib.Path(__file__).resolve().parents[1] / "src/decoders/processor/operators/gpu/opencl_shader"


def _bayer_code(pattern: np.ndarray) -> int:
    """2 bits per cell position 2 (y & 1) + (x & 1), the layout of raw_cfa_color."""
    return sum(int(pattern[p // 2, p % 2]) << (2 * p) for p in range(4))


class OpenClDemosaic:
    def __init__(self):
        os.environ.setdefault("POCL_CACHE_DIR", "/tmp/varnix-eval-pocl")
        import pyopencl as cl

        self.cl = cl
        devices = [d for p in cl.get_platforms() for d in p.get_devices(cl.device_type.CPU)]
        if not devices:
            raise RuntimeError("no OpenCL CPU device")
        self.ctx = cl.Context([devices[0]])
        self.queue = cl.CommandQueue(self.ctx)
        read = lambda *names: "\n".join((SHADERS / n).read_text() for n in names)
        rcd = cl.Program(self.ctx, read("raw_utils_opencl.cl", "debayer_rcd.cl")).build("-cl-std=CL1.2")
        xtrans = cl.Program(self.ctx, read("xtrans_interpolate.cl")).build("-cl-std=CL1.2")
        self.kernels = {name: cl.Kernel(program, name) for program, names in
                        [(rcd, ["rcd_green", "rcd_rb_at_rb", "rcd_rb_at_g"]), (xtrans, ["xtrans_green", "xtrans_red_blue"])]
                        for name in names}

    def _run(self, name, size, *args):
        kernel = self.kernels[name]
        kernel.set_args(*args)
        self.cl.enqueue_nd_range_kernel(self.queue, kernel, size, None)

    def __call__(self, planes: np.ndarray, variant_name: str) -> np.ndarray:
        """planes: [H, W, 3] 3-plane mosaic in [0, 1] -> [H, W, 3] RGB."""
        cl, ctx, q = self.cl, self.ctx, self.queue
        h, w, _ = planes.shape
        cfa = np.ascontiguousarray(planes.sum(axis=-1), np.float32)
        mf = cl.mem_flags
        src = cl.Buffer(ctx, mf.READ_ONLY | mf.COPY_HOST_PTR, hostbuf=cfa)
        a = cl.Buffer(ctx, mf.READ_WRITE, h * w * 16)
        b = cl.Buffer(ctx, mf.READ_WRITE, h * w * 16)
        size, W, H = (w, h), np.int32(w), np.int32(h)
        if variant_name == "bayer":
            code = np.uint32(_bayer_code(faldera_data.BAYER_PATTERN))
            self._run("rcd_green", size, src, W, H, W, code, a, W)
            self._run("rcd_rb_at_rb", size, src, W, H, W, code, a, b, W)
            self._run("rcd_rb_at_g", size, src, W, H, W, code, b, a, W)
            result = a
        else:
            table = cl.Buffer(ctx, mf.READ_ONLY | mf.COPY_HOST_PTR,
                              hostbuf=np.ascontiguousarray(faldera_data.XTRANS_PATTERN, np.uint8))
            self._run("xtrans_green", size, src, W, H, W, table, a, W)
            self._run("xtrans_red_blue", size, src, W, H, W, table, a, b, W)
            result = b
        out = np.empty((h, w, 4), np.float32)
        cl.enqueue_copy(q, out, result)
        q.finish()
        return out[..., :3]
