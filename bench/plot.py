#!/usr/bin/env python3
"""Tables and a plot from the event benchmark's JSON output.

usage: bench/plot.py RESULTS.json [OUT.svg]

Prints, as Markdown: one row per single-threaded configuration (time per
event of direct, floor, fair floor and stage, the stage against both floors,
allocations and copies per event); for the contended runs, aggregate
throughput against both floors; time per extra list element; and the timing
targets. Every figure is the median over the repetitions in the file; the
stage's ratios to the fair floor also show the lowest and highest
repetition. Writes an SVG (standard library only) of time per event against
the number of sessions and of streams, single-threaded, on log scales.
"""

import json
import math
import re
import statistics
import sys

NAME = re.compile(r"^(\w+)/sessions:(\d+)/streams:(\d+)/manual_time/threads:(\d+)")
PATHS = ["downstream", "upstream", "stream_on_off"]
GRID = [1, 8, 64]
LONG = 1024
THREADS = [2, 4, 8]
TIME_TARGET = 1.05
THROUGHPUT_TARGET = 0.95


class Row:
    """One configuration's repetitions."""

    def __init__(self):
        self.runs = []

    def median(self, counter):
        values = [run[counter] for run in self.runs if counter in run]
        return statistics.median(values) if values else None

    def spread(self, counter):
        values = [run[counter] for run in self.runs if counter in run]
        return (min(values), max(values)) if values else (None, None)

    def ratio(self, counter):
        low, high = self.spread(counter)
        if len(self.runs) < 2:
            return f"{self.median(counter):.2f}"
        return f"{self.median(counter):.2f} ({low:.2f}–{high:.2f})"


def load(path):
    with open(path, encoding="utf-8") as results:
        data = json.load(results)
    iterations, medians = {}, {}
    for bench in data["benchmarks"]:
        match = NAME.match(bench.get("run_name", bench["name"]))
        if not match or bench.get("error_occurred"):
            continue
        key = (match.group(1), int(match.group(2)), int(match.group(3)), int(match.group(4)))
        if bench.get("run_type") == "aggregate":
            if bench.get("aggregate_name") == "median":
                medians.setdefault(key, Row()).runs.append(bench)
        else:
            iterations.setdefault(key, Row()).runs.append(bench)
    # Each repetition where the file has them; else the medians alone.
    for key, row in medians.items():
        iterations.setdefault(key, row)
    return data.get("context", {}), iterations


def configurations():
    for sessions in GRID:
        for streams in GRID:
            yield sessions, streams
    yield LONG, 1
    yield 1, LONG


def slope(rows, path, along, length):
    """ns per extra list element, from 1 to `length` along sessions or streams."""
    low = rows.get((path, 1, 1, 1))
    high = rows.get((path, length, 1, 1) if along == "sessions" else (path, 1, length, 1))
    if not low or not high:
        return None
    return {b: (high.median(b) - low.median(b)) / (length - 1)
            for b in ("floor_ns", "fair_ns", "stage_ns")}


def print_tables(rows):
    print("| path | sessions | streams | direct ns | floor ns | fair floor ns | stage ns "
          "| stage / floor | stage / fair floor (min–max) | stage allocs / event "
          "| heap allocs / event | copies / event |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    single = []
    for path in PATHS:
        for sessions, streams in configurations():
            row = rows.get((path, sessions, streams, 1))
            if not row:
                continue
            heap = row.median("heap_allocs_per_event")
            print(f"| {path} | {sessions} | {streams} | {row.median('direct_ns'):.1f} "
                  f"| {row.median('floor_ns'):.1f} | {row.median('fair_ns'):.1f} "
                  f"| {row.median('stage_ns'):.1f} | {row.median('stage_per_floor'):.2f} "
                  f"| {row.ratio('stage_per_fair')} "
                  f"| {row.median('stage_allocs_per_event'):g} "
                  f"| {'n/a' if heap is None else format(heap, 'g')} "
                  f"| {row.median('copies_per_event'):g} |")
            if sessions in GRID and streams in GRID:
                single.append(((path, sessions, streams), row))
    print()
    print("| path | sessions | streams | threads | floor Mev/s | fair floor Mev/s | stage Mev/s "
          "| stage / floor | stage / fair floor (min–max) | stage allocs / event "
          "| copies / event |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    contended = []
    for path in PATHS:
        for sessions, streams in configurations():
            for threads in THREADS:
                row = rows.get((path, sessions, streams, threads))
                if not row:
                    continue
                print(f"| {path} | {sessions} | {streams} | {threads} "
                      f"| {row.median('floor_Mev_s'):.2f} | {row.median('fair_Mev_s'):.2f} "
                      f"| {row.median('stage_Mev_s'):.2f} "
                      f"| {row.median('throughput_vs_floor'):.2f} "
                      f"| {row.ratio('throughput_vs_fair')} "
                      f"| {row.median('stage_allocs_per_event'):g} "
                      f"| {row.median('copies_per_event'):g} |")
                contended.append(((path, sessions, streams, threads), row))
    print()
    print("| path | along | elements | floor ns / element | fair floor ns / element "
          "| stage ns / element |")
    print("|---|---|---:|---:|---:|---:|")
    for path in PATHS:
        for along in ("sessions", "streams"):
            for length in (GRID[-1], LONG):
                found = slope(rows, path, along, length)
                if found:
                    print(f"| {path} | {along} | 1 → {length} | {found['floor_ns']:.2f} "
                          f"| {found['fair_ns']:.2f} | {found['stage_ns']:.2f} |")
    print()
    print_targets(single, contended)


def print_targets(single, contended):
    if single:
        ratios = [row.median("stage_per_fair") for _, row in single]
        met = sum(r <= TIME_TARGET for r in ratios)
        print(f"- one thread, median stage / fair floor <= {TIME_TARGET:.2f}: {met} of "
              f"{len(ratios)} configurations of the grid (medians {min(ratios):.2f} to "
              f"{max(ratios):.2f})")
        missed = [f"{k[0]} {k[1]} x {k[2]} ({row.median('stage_per_fair'):.2f})"
                  for k, row in single if row.median("stage_per_fair") > TIME_TARGET]
        if missed:
            print("  - above: " + ", ".join(missed))
    if contended:
        ratios = [row.median("throughput_vs_fair") for _, row in contended]
        met = sum(r >= THROUGHPUT_TARGET for r in ratios)
        print(f"- 2/4/8 threads, median throughput stage / fair floor >= "
              f"{THROUGHPUT_TARGET:.2f}: {met} of {len(ratios)} configurations (medians "
              f"{min(ratios):.2f} to {max(ratios):.2f})")
        missed = [f"{k[0]} {k[1]} x {k[2]} x {k[3]} threads "
                  f"({row.median('throughput_vs_fair'):.2f})"
                  for k, row in contended if row.median("throughput_vs_fair") < THROUGHPUT_TARGET]
        if missed:
            print("  - below: " + ", ".join(missed))
    rows = [row for _, row in single] + [row for _, row in contended]
    if rows:
        allocs = max(row.median("stage_allocs_per_event") for row in rows)
        copies = max(row.median("copies_per_event") for row in rows)
        print(f"- stage allocations per event at most {allocs:g}, copies per event at most "
              f"{copies:g}")


# --- SVG, written by hand -------------------------------------------------

WIDTH, HEIGHT = 980, 420
PANEL_W, PANEL_H = 400, 300
COLOURS = {1: "#1b9e77", 8: "#d95f02", 64: "#7570b3"}
DASH = {"stage_ns": "", "fair_ns": "7,3", "floor_ns": "3,3", "direct_ns": "1,4"}
LABEL = {"stage_ns": "stage", "fair_ns": "fair floor", "floor_ns": "floor",
         "direct_ns": "direct"}
X_COUNTS = GRID + [LONG]


def escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def panel(out, left, top, title, rows, along):
    """Time per event (downstream, one thread) against `along`, one line per
    count of the other dimension and per baseline; both axes logarithmic."""
    values = [row.median(b) for row in rows.values() for b in DASH if row.median(b)]
    y_low = 10 ** math.floor(math.log10(min(values))) if values else 1
    y_high = 10 ** math.ceil(math.log10(max(values))) if values else 10

    def x_of(count):
        return left + PANEL_W * math.log(count) / math.log(LONG)

    def y_of(value):
        span = math.log10(y_high) - math.log10(y_low)
        return top + PANEL_H - PANEL_H * (math.log10(value) - math.log10(y_low)) / span

    out.append(f'<text x="{left + PANEL_W / 2}" y="{top - 12}" text-anchor="middle" '
               f'font-weight="bold">{escape(title)}</text>')
    out.append(f'<rect x="{left}" y="{top}" width="{PANEL_W}" height="{PANEL_H}" '
               'fill="none" stroke="#888"/>')
    decade = y_low
    while decade <= y_high:
        y = y_of(decade)
        out.append(f'<line x1="{left}" y1="{y:.1f}" x2="{left + PANEL_W}" y2="{y:.1f}" '
                   'stroke="#ddd"/>')
        out.append(f'<text x="{left - 6}" y="{y + 4:.1f}" text-anchor="end">{decade:g}</text>')
        decade *= 10
    for count in X_COUNTS:
        out.append(f'<text x="{x_of(count):.1f}" y="{top + PANEL_H + 18}" '
                   f'text-anchor="middle">{count}</text>')
    out.append(f'<text x="{left + PANEL_W / 2}" y="{top + PANEL_H + 38}" '
               f'text-anchor="middle">{along} (log scale)</text>')
    out.append(f'<text x="{left - 44}" y="{top + PANEL_H / 2}" text-anchor="middle" '
               f'transform="rotate(-90 {left - 44} {top + PANEL_H / 2})">'
               'ns per event (log scale)</text>')
    other = "streams" if along == "sessions" else "sessions"
    for fixed in GRID:
        for baseline in DASH:
            points = []
            for count in X_COUNTS:
                key = (count, fixed) if along == "sessions" else (fixed, count)
                row = rows.get(key)
                if row and row.median(baseline):
                    points.append(f"{x_of(count):.1f},{y_of(row.median(baseline)):.1f}")
            if len(points) < 2:
                continue
            dash = f' stroke-dasharray="{DASH[baseline]}"' if DASH[baseline] else ""
            out.append(f'<polyline points="{" ".join(points)}" fill="none" '
                       f'stroke="{COLOURS[fixed]}" stroke-width="2"{dash}>'
                       f'<title>{LABEL[baseline]}, {other} {fixed}</title></polyline>')


def write_svg(path, rows, context):
    single = {(s, m): rows.get(("downstream", s, m, 1)) for s, m in configurations()}
    single = {k: v for k, v in single.items() if v}
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT + 60}" '
           'font-family="sans-serif" font-size="12">',
           f'<rect width="{WIDTH}" height="{HEIGHT + 60}" fill="white"/>']
    panel(out, 80, 40, "Downstream module event, 1 thread: against sessions", single,
          "sessions")
    panel(out, 560, 40, "... against streams per session", single, "streams")
    legend_y = HEIGHT + 10
    x = 80
    for fixed in GRID:
        out.append(f'<line x1="{x}" y1="{legend_y}" x2="{x + 24}" y2="{legend_y}" '
                   f'stroke="{COLOURS[fixed]}" stroke-width="3"/>')
        out.append(f'<text x="{x + 30}" y="{legend_y + 4}">other dimension = {fixed}</text>')
        x += 170
    for baseline in DASH:
        dash = f' stroke-dasharray="{DASH[baseline]}"' if DASH[baseline] else ""
        out.append(f'<line x1="{x}" y1="{legend_y}" x2="{x + 24}" y2="{legend_y}" '
                   f'stroke="black" stroke-width="2"{dash}/>')
        out.append(f'<text x="{x + 30}" y="{legend_y + 4}">{LABEL[baseline]}</text>')
        x += 95
    repetitions = max((len(row.runs) for row in single.values()), default=0)
    note = (f"{context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz, "
            f"{context.get('date', '')}; median of {repetitions} repetitions")
    out.append(f'<text x="80" y="{HEIGHT + 40}" fill="#666">{escape(note)}</text>')
    out.append("</svg>")
    with open(path, "w", encoding="utf-8") as svg:
        svg.write("\n".join(out) + "\n")


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    context, rows = load(argv[1])
    if not rows:
        print("no event benchmark results in " + argv[1], file=sys.stderr)
        return 1
    print_tables(rows)
    if len(argv) > 2:
        write_svg(argv[2], rows, context)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
