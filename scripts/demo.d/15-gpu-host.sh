# Host device backend: the CUDA test kernels run on two CPU workers, then the tiled 3x3 convolution
# against single-thread loops (ratio lines; the goal is stated in the first).
# Builds: gpu_host_kernel_test gpu_host_bench
set -euo pipefail
VARNIX_GPU_HOST_WORKERS=2 "$bin/gpu_host_kernel_test" --gtest_brief=1 | tail -n 2
"$bin/gpu_host_bench" --benchmark_filter=Conv --benchmark_color=false 2>/dev/null | grep -a -o "ratio .*"
