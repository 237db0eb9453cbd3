#!/usr/bin/env bash
# The build as a new user starts it: CMake's default generator (Unix Makefiles), no preset. Builds the
# libraries whose kernel files the host backend rewrites into the build tree (nested source folders
# included) and the OpenCL asset folder, then runs the kernel test program.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
build=build/makefiles
cmake -S . -B "$build" -DVARNIX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target gpu_host_kernel_test Optiline
ctest --test-dir "$build" -R '^gpu_host_kernel_test' --output-on-failure
