#!/usr/bin/env python3
"""Regenerates docs/tensorel_kernels.md: registers, spills and shared memory of every Tensorel and
Tilegate kernel as ptxas reports them for sm_86, the theoretical occupancy on sm_86 at the launch geometry
the operators use, from CUDA's header-only occupancy calculator, and the kernels each network's pass and
the engine launch.

usage: scripts/tensorel_kernel_table.py [--build-dir build/tensorel-cuda]
The build directory is a configured cuda-preset tree (for the generated export header)."""

import argparse
import glob
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CUDA = "/usr/local/cuda"
ARCH = "86"

SOURCES = ["src/tensorel/*.cu", "src/tilegate/*.cu"]

# What one forward pass launches, in order (kernel, launches), and what the engine adds around it.
PASSES = [
    ("Bayer network (`BayerFaldera::ForwardHwcChannelsLast`)", [
        ("Conv2d2x2s2Kernel", "1 (pack)"), ("Conv2d3x3s1TiledKernel<8, 16, 24, 8>", "1 (trunk layer 0)"),
        ("UnpackNchwToHwcKernel", "1"), ("Conv2d3x3s1NhwcTiledKernel<24, 8, 16>", "7 (trunk layers 1-7)"),
        ("Residual1x1NhwcKernel", "1"), ("UnpackCropConcatNhwcKernel", "1"),
        ("FusedPostOutputNhwcToHwcKernel<24>", "1")]),
    ("X-Trans network (`XTransFaldera::ForwardHwcChannelsLast`)", [
        ("Conv2d2x2s2Kernel", "1 (pack)"), ("Conv2d3x3s1TiledKernel<8, 16, 32, 8>", "1 (trunk layer 0)"),
        ("UnpackNchwToHwcKernel", "1"), ("cutlass::Kernel<ImplicitGemmConvolution<...>> (trunk Fprop)",
                                         "3 (trunk layers 1-3)"),
        ("Residual1x1NhwcKernel", "1"), ("UnpackCropConcatNhwcKernel", "1"),
        ("FusedPostOutputNhwcToHwcKernel<32>", "1")]),
    ("Engine (`Tilegate`), around a pass", [
        ("PowSignedKernelGray", "1 per prepared CFA (PrepareNeuralEngineCfa)"),
        ("PackCfaMosaicKernel", "1 per whole frame"), ("PackReflectPaddedCfaTileKernel", "1 per student tile"),
        ("PowSignedKernelRgb", "1 per finished whole frame (FinishNeuralEngineRgb)")]),
]


def tiled_smem_bytes(chunk, cout, tile_h=8, tile_w=16):
    """A tiled 3x3 kernel's dynamic shared memory: the input patch with its one-pixel halo for `chunk`
    channels, then their 3x3 weights for `cout` outputs (TiledSmemBytes in conv2d.cu, PostSmemBytes in
    fused_ops.cu)."""
    return (chunk * (tile_h + 2) * (tile_w + 2) + cout * chunk * 9) * 4


# Launch geometry by kernel name: (threads per block, dynamic shared memory bytes). Element-wise and
# gather kernels run 256 threads without dynamic shared memory.
GEOMETRY = [
    (r"Conv2d3x3s1TiledKernel<8, 16, (\d+), 8>", lambda m: (128, tiled_smem_bytes(8, int(m.group(1))))),
    (r"Conv2d3x3s1NhwcTiledKernel<24, 8, 16>", lambda m: (128, tiled_smem_bytes(8, 24))),
    (r"FusedPostOutputNhwcToHwcKernel<(\d+)>", lambda m: (128, tiled_smem_bytes(6, int(m.group(1))))),
    (r"Residual1x1NhwcKernel", lambda m: (192, 0)),
    (r"ImplicitGemmConvolution|ImplicitGemmTrunkKernel", lambda m: (64, 10752)),
    (r"Pitched2DKernel", lambda m: (256, 0)),
    (r".", lambda m: (256, 0)),
]

OCCUPANCY_PROGRAM = r"""
#include <cstdio>
#include "cuda_occupancy.h"
int main() {
  cudaOccDeviceProp prop;
  prop.computeMajor = 8; prop.computeMinor = 6;
  prop.maxThreadsPerBlock = 1024; prop.maxThreadsPerMultiprocessor = 1536;
  prop.regsPerBlock = 65536; prop.regsPerMultiprocessor = 65536; prop.warpSize = 32;
  prop.sharedMemPerBlock = 49152; prop.sharedMemPerMultiprocessor = 102400; prop.numSms = 84;
  prop.sharedMemPerBlockOptin = 101376; prop.reservedSharedMemPerBlock = 1024;
  cudaOccDeviceState state;
  int regs, threads; size_t static_smem, dynamic_smem;
  while (std::scanf("%d %zu %d %zu", &regs, &static_smem, &threads, &dynamic_smem) == 4) {
    cudaOccFuncAttributes attributes;
    attributes.maxThreadsPerBlock = 1024;
    attributes.numRegs = regs;
    attributes.sharedSizeBytes = static_smem;
    cudaOccResult result;
    if (cudaOccMaxActiveBlocksPerMultiprocessor(&result, &prop, &attributes, &state, threads, dynamic_smem) !=
        CUDA_OCC_SUCCESS) {
      std::printf("-1\n");
      continue;
    }
    std::printf("%d\n", result.activeBlocksPerMultiprocessor);
  }
}
"""


def cutlass_include():
    found = glob.glob(os.path.join(ROOT, ".venv/lib/python3*/site-packages/cutlass_library/source/include"))
    if not found:
        sys.exit("CUTLASS headers not found: run scripts/install-deps.sh")
    return found[0]


def ptxas_report(source, exports):
    command = [
        f"{CUDA}/bin/nvcc", "-std=c++20", "-O3", "--expt-relaxed-constexpr", "--ftz=true",
        "-DVARNIX_GPU_BACKEND_CUDA=1", "-I", os.path.join(ROOT, "src"), "-I", exports,
        "-isystem", cutlass_include(), "-isystem", "/usr/include/opencv4",
        f"--generate-code=arch=compute_{ARCH},code=sm_{ARCH}", "-Xptxas", "-v", "-c", source, "-o", os.devnull,
    ]
    run = subprocess.run(command, capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"nvcc failed on {source}:\n{run.stderr}")
    return run.stderr


def demangle(names):
    run = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True)
    return run.stdout.splitlines()


def parse(report):
    kernels = {}
    current = None
    for line in report.splitlines():
        m = re.search(r"Compiling entry function '(\S+)' for 'sm_(\d+)'", line)
        if m:
            current = m.group(1)
            kernels[current] = {"stack": 0, "spill_stores": 0, "spill_loads": 0, "regs": 0, "smem": 0}
            continue
        if current is None:
            continue
        m = re.search(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads", line)
        if m:
            kernels[current].update(stack=int(m.group(1)), spill_stores=int(m.group(2)), spill_loads=int(m.group(3)))
        m = re.search(r"Used (\d+) registers", line)
        if m:
            kernels[current]["regs"] = int(m.group(1))
            m = re.search(r"(\d+) bytes smem", line)
            kernels[current]["smem"] = int(m.group(1)) if m else 0
    return kernels


def short_name(demangled):
    # Drop the namespaces and the parameter list; keep the template arguments.
    if "ImplicitGemmConvolution" in demangled:
        return "cutlass::Kernel<ImplicitGemmConvolution<...>> (trunk Fprop)"
    name = demangled.replace("(anonymous namespace)::", "")
    for namespace in ("varnix::cuda::nn::", "varnix::CUDA::", "varnix::"):
        name = name.replace(namespace, "")
    return re.sub(r"\(.*\)$", "", name).removeprefix("void ")


def geometry(name):
    for pattern, rule in GEOMETRY:
        m = re.search(pattern, name)
        if m:
            return rule(m)
    raise AssertionError(name)


def occupancy(rows):
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "occupancy.cpp")
        binary = os.path.join(tmp, "occupancy")
        with open(source, "w") as f:
            f.write(OCCUPANCY_PROGRAM)
        subprocess.run(["g++", "-std=c++17", "-O1", "-I", f"{CUDA}/include", source, "-o", binary], check=True)
        lines = "".join(f"{r['regs']} {r['smem']} {r['threads']} {r['dynamic']}\n" for r in rows)
        run = subprocess.run([binary], input=lines, capture_output=True, text=True, check=True)
        return [int(v) for v in run.stdout.split()]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build/tensorel-cuda"))
    args = parser.parse_args()
    exports = os.path.join(os.path.abspath(args.build_dir), "exports")
    for header in ("tensorel_export.h", "tilegate_export.h"):
        if not os.path.exists(os.path.join(exports, header)):
            sys.exit(f"{exports}/{header} missing: configure the cuda preset into {args.build_dir}")

    rows = []
    sources = sorted(source for pattern in SOURCES for source in glob.glob(os.path.join(ROOT, pattern)))
    for source in sources:
        kernels = parse(ptxas_report(source, exports))
        for mangled, demangled in zip(kernels, demangle(list(kernels))):
            name = short_name(demangled)
            threads, dynamic = geometry(name)
            rows.append(dict(kernels[mangled], file=os.path.basename(source), name=name, threads=threads,
                             dynamic=dynamic))
    for row, blocks in zip(rows, occupancy(rows)):
        row["blocks"] = blocks
        row["occupancy"] = blocks * row["threads"] / 1536 if blocks >= 0 else float("nan")

    out = [
        "# GPU kernel resources",
        "",
        f"Generated by `scripts/tensorel_kernel_table.py` from `ptxas -v` (sm_{ARCH}, the cuda preset's flags) and",
        "CUDA's occupancy calculator (`cuda_occupancy.h`) for an sm_86 device (1536 threads, 64K registers and",
        "100 KB shared memory per SM) at the launch geometry the operators use. Do not edit by hand.",
        "",
        "| Source | Kernel | Registers | Spill stores / loads (bytes) | Stack (bytes) | Static smem (bytes) "
        "| Threads | Dynamic smem (bytes) | Blocks/SM | Occupancy |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        out.append(f"| {r['file']} | `{r['name']}` | {r['regs']} | {r['spill_stores']} / {r['spill_loads']} | "
                   f"{r['stack']} | {r['smem']} | {r['threads']} | {r['dynamic']} | {r['blocks']} | "
                   f"{r['occupancy']:.0%} |")
    spills = [r["name"] for r in rows if r["spill_stores"] or r["spill_loads"]]
    out += ["", f"Kernels: {len(rows)}. Kernels with spills: {', '.join(spills) if spills else 'none'}.", ""]
    names = {r["name"] for r in rows}
    for title, kernels in PASSES:
        out += [f"## {title}", "", "| Kernel | Launches |", "|---|---|"]
        for kernel, launches in kernels:
            if kernel not in names:
                sys.exit(f"{kernel} of {title} is not in the table")
            out.append(f"| `{kernel}` | {launches} |")
        out.append("")
    with open(os.path.join(ROOT, "docs/tensorel_kernels.md"), "w") as f:
        f.write("\n".join(out))
    print(f"docs/tensorel_kernels.md: {len(rows)} kernels, {len(spills)} with spills")


if __name__ == "__main__":
    main()
