#!/usr/bin/env bash
# Cross-builds the libraries that port to Windows (mingw-w64) and runs their tests under Wine.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)"

# One Wine session for the whole run, its services started here with no output attached: a service
# started under ctest would keep that test's output pipe open until the session ends.
export WINEPREFIX="$root/build/windows/wine"
/usr/lib/wine/wineserver -p
trap '/usr/lib/wine/wineserver -k || true' EXIT
build/windows/wine-run cmd /c exit </dev/null >/dev/null 2>&1
ctest --preset windows
