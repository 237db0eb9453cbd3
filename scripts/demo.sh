#!/usr/bin/env bash
# The main job end to end: installs what it runs, then builds and runs each step in turn, so that the
# first developed picture comes before the rest is built. Each step names its targets on a "# Builds:" line.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
started=$SECONDS
bash scripts/install-deps.sh --demo
cmake --preset host >/dev/null
bin="$root/build/host/bin"
out="$root/build/demo"
mkdir -p "$out"
export POCL_CACHE_DIR="$out/pocl-cache" VARNIX_OPENCL_DEVICE=pthread

for step in "$root"/scripts/demo.d/*.sh; do
  [ -e "$step" ] || continue
  read -ra targets <<<"$(sed -n 's/^# Builds: //p' "$step")"
  if ((${#targets[@]})) && ! cmake --build --preset host -j "$(nproc)" --target "${targets[@]}" >"$out/build.log" 2>&1; then
    tail -n 40 "$out/build.log"
    exit 1
  fi
  echo "== $(basename "$step" .sh) ($((SECONDS - started)) s since the start)"
  bin="$bin" out="$out" bash "$step"
done
echo "demo finished in $((SECONDS - started)) s; outputs in $out"
