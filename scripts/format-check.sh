#!/usr/bin/env bash
# Fails when a tracked C++ or CUDA source differs from what .clang-format makes of it, listing the files.
# To fix: the same file list through `clang-format -i`.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
git ls-files -z '*.cpp' '*.h' '*.hpp' '*.cu' '*.cuh' | xargs -0 clang-format --dry-run --Werror
