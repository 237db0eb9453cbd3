#!/usr/bin/env bash
# The main job end to end: installs, builds the host backend and runs what the system offers.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
cmake --preset host >/dev/null
cmake --build --preset host -j "$(nproc)"
bin="$root/build/host/bin"
out="$root/build/demo"
mkdir -p "$out"
export POCL_CACHE_DIR="$out/pocl-cache" VARNIX_OPENCL_DEVICE=pthread

for step in "$root"/scripts/demo.d/*.sh; do
  [ -e "$step" ] || continue
  echo "== $(basename "$step" .sh)"
  bin="$bin" out="$out" bash "$step"
done
echo "demo finished; outputs in $out"
