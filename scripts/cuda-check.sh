#!/usr/bin/env bash
# Proves that every .cu file compiles and links with nvcc for sm_75/80/86 + PTX 86. Nothing runs.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
export PATH="/usr/local/cuda/bin:$PATH"
cmake --preset cuda >/dev/null
cmake --build --preset cuda -j "$(nproc)"
