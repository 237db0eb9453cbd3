# Framewatch: three seconds of synthetic preview requests written to a report, then charted.
# Builds: framewatch_synthetic framewatch_bench
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
report="$out/framewatch-report.log"
rm -f "$report"
VARNIX_PREVIEW_PERF_LOG="$report" "$bin/framewatch_synthetic" 3 | cut -c1-160
"$root/.venv/bin/python" "$root/scripts/framewatch_chart.py" "$report" -o "$out/framewatch-chart.png"
"$bin/framewatch_bench" --benchmark_color=false 2>/dev/null | grep -E "goal|writer;"
