#!/usr/bin/env bash
# Installs every build and test dependency: Debian packages and the Python virtualenv used for
# fixtures, cross-checks and the CUTLASS headers. A fast no-op when everything is present.
# With --demo only what the main job builds and runs: no Windows cross toolchain, Wine, clang or CUTLASS.
set -euo pipefail
demo_only=false
[ "${1:-}" = "--demo" ] && demo_only=true

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

debian_packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev
  qt6-base-dev libopencv-core-dev libopencv-imgcodecs-dev libopencv-imgproc-dev libraw-dev libraw-bin liblensfun-dev liblensfun-data-v1
  libexiv2-dev liblcms2-dev libpng-dev libjpeg62-turbo-dev
  nlohmann-json3-dev libutfcpp-dev libboost-context-dev
  ocl-icd-opencl-dev opencl-headers pocl-opencl-icd clinfo
  python3-venv python3-dev
)
# The fuzzers and format check (clang), the Windows build and its tests under Wine.
$demo_only || debian_packages+=(clang clang-format lld libclang-rt-14-dev g++-mingw-w64-x86-64-posix googletest wine64)

missing=()
for p in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

venv="$root/.venv"
# name==version pins a package to exactly that version.
python_packages=(numpy safetensors matplotlib tifffile==2026.3.3 scikit-image==0.26.0)
$demo_only || python_packages+=(nvidia-cutlass)
if [ ! -x "$venv/bin/python" ]; then
  /usr/bin/python3 -m venv "$venv"
fi
if ! "$venv/bin/python" - "${python_packages[@]}" <<'PY' 2>/dev/null
import importlib.metadata, sys
for requirement in sys.argv[1:]:
    name, _, pinned = requirement.partition("==")
    if importlib.metadata.version(name) != (pinned or importlib.metadata.version(name)):
        sys.exit(1)
PY
then
  "$venv/bin/pip" install -q --disable-pip-version-check "${python_packages[@]}"
fi
