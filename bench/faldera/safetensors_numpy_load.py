"""Reference side of the weight-file load benchmark.

  safetensors_numpy_load.py write <file> <megabytes>   writes an F32 file with the safetensors package
  safetensors_numpy_load.py time <file> <loads> <out>  loads it into numpy <loads> times, after one warm-up
                                                       load, and writes one duration in seconds per line
"""
import sys
import time

import numpy as np
from safetensors.numpy import load_file, save_file


def write(path, megabytes):
    rng = np.random.default_rng(7)
    # 4 MiB tensors, as many as fit the requested size.
    tensors = {f"layer{i:03d}.weight": rng.standard_normal((1024, 1024), dtype=np.float32)
               for i in range(max(1, megabytes // 4))}
    save_file(tensors, path, metadata={"purpose": "benchmark"})


def measure(path, loads, out):
    load_file(path)
    durations = []
    for _ in range(loads):
        start = time.perf_counter()
        tensors = load_file(path)
        durations.append(time.perf_counter() - start)
        del tensors
    with open(out, "w", encoding="ascii") as f:
        f.write("\n".join(repr(d) for d in durations) + "\n")


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(sys.argv[2], int(sys.argv[3]))
    else:
        measure(sys.argv[2], int(sys.argv[3]), sys.argv[4])
