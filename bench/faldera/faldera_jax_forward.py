"""Times the forward pass of one network in JAX/XLA on the CPU, with the weights of a weight file.

Usage: faldera_jax_forward.py <weights.safetensors> <bayer|xtrans> <extent|HEIGHTxWIDTH> <passes> <durations file>

Writes the seconds of each compiled pass (after one warm-up pass that compiles) to the durations file.
Uses the training program's model, which computes what the C++ operators compute.
"""
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "training"))
import jax  # noqa: E402
from safetensors.numpy import load_file  # noqa: E402

import faldera_model  # noqa: E402


def main(weights, variant_name, size, passes, durations_file):
    variant = faldera_model.VARIANTS[variant_name]
    params = {k: jax.numpy.asarray(v) for k, v in load_file(weights).items() if k not in ("pack.weight", "unpack.weight")}
    height, _, width = size.partition("x")
    shape = (1, int(height), int(width or height), 3)
    planes = jax.numpy.asarray(np.random.default_rng(7).uniform(0, 1, shape).astype(np.float32))
    run = jax.jit(lambda p, x: faldera_model.forward(variant, p, x))
    run(params, planes).block_until_ready()
    durations = []
    for _ in range(passes):
        start = time.perf_counter()
        run(params, planes).block_until_ready()
        durations.append(time.perf_counter() - start)
    with open(durations_file, "w") as f:
        f.write("\n".join(str(d) for d in durations))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])
