# Chronicle: cost of a disabled statement and stderr throughput, each against spdlog.
# Builds: chronicle_bench
"$bin/chronicle_bench" --benchmark_min_time=0.05 --benchmark_color=false 2>/dev/null
