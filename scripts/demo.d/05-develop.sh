# Develop camera raw files: DNG samples written from public photographs and a chart, recorded through
# real lenses of the lensfun database (Bayer in two phases, X-Trans), developed by varnix-develop into
# 16-bit PNG pictures: neural demosaic, camera colour, lens correction (the chart also on OpenCL, and
# once without correction to compare).
# Builds: varnix-develop raw_sample_lens
set -euo pipefail
samples="$out/raw-samples"
pictures="$out/developed"
mkdir -p "$pictures"
.venv/bin/python scripts/make_raw_samples.py --out "$samples" --lens-tool "$bin/raw_sample_lens" >/dev/null
for raw in "$samples"/*.dng; do
  "$bin/varnix-develop" "$raw" -o "$pictures/$(basename "$raw" .dng).png" --force
done
chart="$samples/nikon_bggr_chart.dng"
"$bin/varnix-develop" "$chart" -o "$pictures/nikon_bggr_chart.opencl.png" --lens-backend opencl --force
"$bin/varnix-develop" "$chart" -o "$pictures/nikon_bggr_chart.uncorrected.png" --no-lens --force
echo "raw samples:        $samples"
echo "developed pictures: $pictures"
