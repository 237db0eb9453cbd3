# Weight files and device memory: files written by the safetensors package load with identical values;
# then load throughput against that package and the arena's Allocate cost (ratio lines).
# Builds: safetensors_python_test safetensors_load_bench transient_arena_bench
set -euo pipefail
VARNIX_PYTHON="$PWD/.venv/bin/python" VARNIX_SOURCE_DIR="$PWD" "$bin/safetensors_python_test" --gtest_brief=1 | tail -n 2
"$bin/safetensors_load_bench" --benchmark_color=false 2>/dev/null | grep -a -o "ratio .*"
"$bin/transient_arena_bench" --benchmark_color=false 2>/dev/null | grep -a -o "ratio .*"
