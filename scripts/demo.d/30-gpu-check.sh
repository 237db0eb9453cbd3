# varnix-gpu-check: verifies the packaged OpenCL sources against runtime-assets.sha256, then builds every
# registered program on the PoCL CPU device. The full output with the build trace goes to gpu-check.log.
# Builds: varnix-gpu-check
set -euo pipefail
"$bin/varnix-gpu-check" --opencl | tee "$out/gpu-check.log" | grep -v '^opencl\.program\.build\.'
