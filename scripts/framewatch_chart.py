#!/usr/bin/env python3
"""Charts a preview performance report (the window lines Framewatch appends) as a PNG.

Top: end-to-end latency p50, p95 and max of every window over time. Bottom: the outcome counts of
every window as stacked bars, with the cumulative lost count.

usage: framewatch_chart.py REPORT [-o CHART.png] [--title TEXT]
"""
import argparse
import datetime
import pathlib
import re
import sys

import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import matplotlib.pyplot as plt  # noqa: E402

WINDOW_LINE = re.compile(
    r"^(?P<stamp>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}) \[INFO\] \[tid=[0-9a-f]+\] "
    r"\[varnix\.preview\.perf\] window_ms=(?P<window_ms>\d+)(?P<rest>.*)$")
E2E = re.compile(r" e2e_ms p50=(?P<p50>-?[\d.]+) p95=(?P<p95>-?[\d.]+) max=(?P<max>-?[\d.]+)")
OUTCOMES = ("presented", "coalesced", "cancelled", "failed", "stale", "dropped")
COLOURS = ("tab:green", "tab:blue", "tab:gray", "tab:red", "tab:olive", "tab:orange")


class Window:
    def __init__(self, end, length_s, counts, lost, e2e):
        self.end = end
        self.length_s = length_s
        self.counts = counts
        self.lost = lost
        self.e2e = e2e


def parse_window(line):
    """A Window for a window line, None for any other line."""
    match = WINDOW_LINE.match(line.rstrip("\r\n"))
    if not match:
        return None
    rest = match.group("rest")
    counts = {}
    for key in OUTCOMES + ("lost",):
        value = re.search(r" %s=(\d+)" % key, rest)
        if value is None:
            return None
        counts[key] = int(value.group(1))
    e2e = E2E.search(rest)
    if e2e is None:
        return None
    end = datetime.datetime.strptime(match.group("stamp"), "%Y-%m-%dT%H:%M:%S.%f")
    lost = counts.pop("lost")
    latency = tuple(float(e2e.group(k)) for k in ("p50", "p95", "max"))
    return Window(end, int(match.group("window_ms")) / 1000.0, counts, lost, latency)


def read_windows(path):
    windows, skipped = [], 0
    with open(path, encoding="utf-8", errors="replace") as report:
        for line in report:
            window = parse_window(line)
            if window is None:
                skipped += line.strip() != ""
            else:
                windows.append(window)
    return windows, skipped


def positions(windows):
    """Bar spans and line points: seconds on the report's clock, or window numbers when the windows
    were closed too quickly one after another (flushes) to be told apart in time."""
    origin = windows[0].end - datetime.timedelta(seconds=windows[0].length_s)
    ends = [(w.end - origin).total_seconds() for w in windows]
    if len(windows) == 1 or all(b - a >= 0.01 for a, b in zip(ends, ends[1:])):
        starts = [end - max(w.length_s, 0.01) for end, w in zip(ends, windows)]
        widths = [end - start for start, end in zip(starts, ends)]
        return starts, widths, ends, "seconds since %s" % origin.strftime("%Y-%m-%d %H:%M:%S")
    numbers = list(range(1, len(windows) + 1))
    return [n - 0.4 for n in numbers], [0.8] * len(windows), numbers, "window"


def draw(windows, output, title):
    starts, widths, ends, x_label = positions(windows)

    fig, (latency, outcomes) = plt.subplots(2, 1, figsize=(11, 7), sharex=True,
                                            gridspec_kw={"height_ratios": [3, 2]})
    for index, (label, style) in enumerate((("p50", "o-"), ("p95", "s-"), ("max", "^--"))):
        latency.plot(ends, [w.e2e[index] for w in windows], style, markersize=3, label=label)
    latency.set_ylabel("end-to-end latency (ms)")
    latency.set_title(title)
    latency.grid(True, alpha=0.3)
    latency.legend(loc="best")

    bottom = [0] * len(windows)
    for outcome, colour in zip(OUTCOMES, COLOURS):
        heights = [w.counts[outcome] for w in windows]
        outcomes.bar(starts, heights, width=widths, bottom=bottom, align="edge", color=colour,
                     edgecolor="white", linewidth=0.3, label=outcome)
        bottom = [b + h for b, h in zip(bottom, heights)]
    outcomes.step(ends, [w.lost for w in windows], where="post", color="black", linewidth=1,
                  label="lost (cumulative)")
    outcomes.set_ylim(0, max(bottom + [w.lost for w in windows] + [1]) * 1.4)  # room for the legend
    outcomes.set_ylabel("requests per window")
    outcomes.set_xlabel(x_label)
    outcomes.grid(True, axis="y", alpha=0.3)
    outcomes.legend(loc="best", ncol=4, fontsize="small")

    fig.tight_layout()
    fig.savefig(output, format="png", dpi=100)
    plt.close(fig)


def main(argv):
    parser = argparse.ArgumentParser(description="Chart a preview performance report as a PNG.")
    parser.add_argument("report", type=pathlib.Path, help="report file with window lines")
    parser.add_argument("-o", "--output", type=pathlib.Path,
                        help="PNG to write (default: the report path with .png)")
    parser.add_argument("--title", default=None, help="chart title (default: the report's name)")
    args = parser.parse_args(argv)

    try:
        windows, skipped = read_windows(args.report)
    except OSError as error:
        print("framewatch_chart: cannot read %s: %s" % (args.report, error.strerror or error),
              file=sys.stderr)
        return 2
    if not windows:
        print("framewatch_chart: no window lines in %s" % args.report, file=sys.stderr)
        return 1
    if skipped:
        print("framewatch_chart: skipped %d lines that are not window lines" % skipped, file=sys.stderr)

    output = args.output or args.report.with_suffix(".png")
    if output.resolve() == args.report.resolve():
        print("framewatch_chart: the chart would overwrite the report %s; pass -o" % args.report,
              file=sys.stderr)
        return 2
    try:
        draw(windows, output, args.title or args.report.name)
    except OSError as error:
        print("framewatch_chart: cannot write %s: %s" % (output, error.strerror or error),
              file=sys.stderr)
        return 2
    print("%s: %d windows" % (output, len(windows)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
