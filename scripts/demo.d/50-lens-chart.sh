# Lens correction: a grid recorded through a real lens's profile (distortion, chromatic aberration,
# vignetting), corrected on the CUDA path (host backend) and the OpenCL path; before/after PNG files.
# Builds: lens_chart_demo
set -euo pipefail
"$bin/lens_chart_demo" "$out/lens-chart"
