#!/usr/bin/env python3
"""Tables and a plot from the event benchmark's JSON output.

usage: bench/plot.py RESULTS.json [OUT.svg]

Prints, as Markdown, one row per configuration (time per event of direct,
floor and stage, stage / floor, allocations and copies per event) and, for
the contended runs, the stage's aggregate throughput against the floor's.
Writes an SVG (standard library only) of time per event against the number
of sessions and of streams, single-threaded.
"""

import json
import math
import re
import sys

NAME = re.compile(r"^(\w+)/sessions:(\d+)/streams:(\d+)/manual_time/threads:(\d+)")
PATHS = ["downstream", "upstream", "stream_on_off"]
COUNTS = [1, 8, 64]


def load(path):
    with open(path, encoding="utf-8") as results:
        data = json.load(results)
    rows = {}
    for bench in data["benchmarks"]:
        # With repetitions only the median is used; without, the one run.
        if bench.get("run_type") == "aggregate" and bench.get("aggregate_name") != "median":
            continue
        match = NAME.match(bench["name"])
        if not match or bench.get("error_occurred"):
            continue
        key = (match.group(1), int(match.group(2)), int(match.group(3)), int(match.group(4)))
        rows[key] = bench
    return data.get("context", {}), rows


def slope(rows, path, along):
    """ns per extra list element, from 1 to 64 along sessions or streams."""
    result = {}
    for baseline in ("floor_ns", "stage_ns"):
        if along == "sessions":
            low, high = rows.get((path, 1, 1, 1)), rows.get((path, 64, 1, 1))
        else:
            low, high = rows.get((path, 1, 1, 1)), rows.get((path, 1, 64, 1))
        if low and high:
            result[baseline] = (high[baseline] - low[baseline]) / 63
    return result


def print_tables(rows):
    print("| path | sessions | streams | direct ns | floor ns | stage ns | stage / floor "
          "| stage allocs / event | heap allocs / event | copies / event |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for path in PATHS:
        for sessions in COUNTS:
            for streams in COUNTS:
                row = rows.get((path, sessions, streams, 1))
                if not row:
                    continue
                heap = row.get("heap_allocs_per_event")
                print(f"| {path} | {sessions} | {streams} | {row['direct_ns']:.1f} "
                      f"| {row['floor_ns']:.1f} | {row['stage_ns']:.1f} "
                      f"| {row['stage_per_floor']:.2f} | {row['stage_allocs_per_event']:g} "
                      f"| {'n/a' if heap is None else format(heap, 'g')} "
                      f"| {row['copies_per_event']:g} |")
    print()
    print("| path | sessions | streams | threads | floor Mev/s | stage Mev/s "
          "| stage / floor throughput | stage allocs / event | copies / event |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for path in PATHS:
        for sessions in COUNTS:
            for streams in COUNTS:
                for threads in (2, 4, 8):
                    row = rows.get((path, sessions, streams, threads))
                    if not row:
                        continue
                    print(f"| {path} | {sessions} | {streams} | {threads} "
                          f"| {row['floor_Mev_s']:.2f} | {row['stage_Mev_s']:.2f} "
                          f"| {row['throughput_vs_floor']:.2f} "
                          f"| {row['stage_allocs_per_event']:g} | {row['copies_per_event']:g} |")
    print()
    print("| path | along | floor ns / element | stage ns / element |")
    print("|---|---|---:|---:|")
    for path in PATHS:
        for along in ("sessions", "streams"):
            found = slope(rows, path, along)
            if len(found) == 2:
                print(f"| {path} | {along} | {found['floor_ns']:.2f} | {found['stage_ns']:.2f} |")


# --- SVG, written by hand -------------------------------------------------

WIDTH, HEIGHT = 980, 420
PANEL_W, PANEL_H = 400, 300
COLOURS = {1: "#1b9e77", 8: "#d95f02", 64: "#7570b3"}
DASH = {"stage_ns": "", "floor_ns": "6,4", "direct_ns": "2,3"}
LABEL = {"stage_ns": "stage", "floor_ns": "floor", "direct_ns": "direct"}


def escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def panel(out, left, top, title, rows, along):
    """Time per event (downstream, one thread) against `along`, one line per
    count of the other dimension and per baseline."""
    values = [row[b] for row in rows.values() for b in DASH if row]
    step = 100.0
    y_max = math.ceil(max(values) * 1.05 / step) * step if values else step

    def x_of(count):
        return left + PANEL_W * COUNTS.index(count) / (len(COUNTS) - 1)

    def y_of(value):
        return top + PANEL_H - PANEL_H * value / y_max

    out.append(f'<text x="{left + PANEL_W / 2}" y="{top - 12}" text-anchor="middle" '
               f'font-weight="bold">{escape(title)}</text>')
    out.append(f'<rect x="{left}" y="{top}" width="{PANEL_W}" height="{PANEL_H}" '
               'fill="none" stroke="#888"/>')
    for step in range(6):
        value = y_max * step / 5
        y = y_of(value)
        out.append(f'<line x1="{left}" y1="{y:.1f}" x2="{left + PANEL_W}" y2="{y:.1f}" '
                   'stroke="#eee"/>')
        out.append(f'<text x="{left - 6}" y="{y + 4:.1f}" text-anchor="end">{value:.0f}</text>')
    for count in COUNTS:
        out.append(f'<text x="{x_of(count):.1f}" y="{top + PANEL_H + 18}" '
                   f'text-anchor="middle">{count}</text>')
    out.append(f'<text x="{left + PANEL_W / 2}" y="{top + PANEL_H + 38}" '
               f'text-anchor="middle">{along} (log scale)</text>')
    out.append(f'<text x="{left - 44}" y="{top + PANEL_H / 2}" text-anchor="middle" '
               f'transform="rotate(-90 {left - 44} {top + PANEL_H / 2})">ns per event</text>')
    other = "streams" if along == "sessions" else "sessions"
    for fixed in COUNTS:
        for baseline in DASH:
            points = []
            for count in COUNTS:
                key = (count, fixed) if along == "sessions" else (fixed, count)
                row = rows.get(key)
                if row:
                    points.append(f"{x_of(count):.1f},{y_of(row[baseline]):.1f}")
            if len(points) < 2:
                continue
            dash = f' stroke-dasharray="{DASH[baseline]}"' if DASH[baseline] else ""
            out.append(f'<polyline points="{" ".join(points)}" fill="none" '
                       f'stroke="{COLOURS[fixed]}" stroke-width="2"{dash}>'
                       f'<title>{LABEL[baseline]}, {other} {fixed}</title></polyline>')


def write_svg(path, rows, context):
    single = {(s, m): rows.get(("downstream", s, m, 1)) for s in COUNTS for m in COUNTS}
    single = {k: v for k, v in single.items() if v}
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT + 60}" '
           'font-family="sans-serif" font-size="12">',
           f'<rect width="{WIDTH}" height="{HEIGHT + 60}" fill="white"/>']
    panel(out, 70, 40, "Downstream module event, 1 thread: against sessions", single,
          "sessions")
    panel(out, 550, 40, "... against streams per session", single, "streams")
    legend_y = HEIGHT + 10
    x = 70
    for fixed in COUNTS:
        out.append(f'<line x1="{x}" y1="{legend_y}" x2="{x + 24}" y2="{legend_y}" '
                   f'stroke="{COLOURS[fixed]}" stroke-width="3"/>')
        out.append(f'<text x="{x + 30}" y="{legend_y + 4}">other dimension = {fixed}</text>')
        x += 190
    for baseline in DASH:
        dash = f' stroke-dasharray="{DASH[baseline]}"' if DASH[baseline] else ""
        out.append(f'<line x1="{x}" y1="{legend_y}" x2="{x + 24}" y2="{legend_y}" '
                   f'stroke="black" stroke-width="2"{dash}/>')
        out.append(f'<text x="{x + 30}" y="{legend_y + 4}">{LABEL[baseline]}</text>')
        x += 90
    note = (f"{context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz, "
            f"{context.get('date', '')}")
    out.append(f'<text x="70" y="{HEIGHT + 40}" fill="#666">{escape(note)}; '
               'median of repetitions</text>')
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
