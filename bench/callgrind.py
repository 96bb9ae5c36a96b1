#!/usr/bin/env python3
"""Instructions per event of each path, counted by callgrind.

Runs the benchmark binary's --instructions mode under callgrind, which dumps
its counts around a fixed number of events per baseline and configuration,
and prints, as Markdown:
  - one row per configuration: direct, floor, fair floor and stage
    instructions per event, and the stage against both floors;
  - instructions per list element, the slope from 1 to 64 and from 1 to 1024
    sessions (one stream) and streams (one session);
  - the targets: the stage within 1.25 x the fair floor at 1 x 1 and within
    1.10 x at 64 x 64 and at 1024 sessions or streams, and at most 17
    instructions per element searched.
Instruction counts do not depend on what else the machine is doing, so this
is the comparison to trust when the timings are noisy.

usage: bench/callgrind.py [BINARY] [--json FILE]
"""

import json
import os
import re
import subprocess
import sys
import tempfile

TRIGGER = re.compile(r"^desc: Trigger: Client Request: (\S+)/(\S+)/(\d+)/(\d+)/(\d+)$")
SUMMARY = re.compile(r"^summary: (\d+)$")
BASELINES = ["direct", "floor", "fair", "stage"]
ORDER = {"downstream": 0, "upstream": 1, "stream_on_off": 2}
GRID = [1, 8, 64]
LONG = 1024
# Stage / fair floor at most this, by configuration (sessions, streams).
RATIO_TARGETS = {(1, 1): 1.25, (64, 64): 1.10, (1024, 1): 1.10, (1, 1024): 1.10}
ELEMENT_TARGET = 17


def read_dump(path):
    label = cost = None
    with open(path, encoding="utf-8", errors="replace") as dump:
        for line in dump:
            match = TRIGGER.match(line.strip())
            if match:
                label = match.groups()
                continue
            match = SUMMARY.match(line.strip())
            if match:
                cost = int(match.group(1))
                break
    if label is None or cost is None:
        return None
    path_name, baseline, sessions, streams, events = label
    return path_name, baseline, int(sessions), int(streams), cost / int(events)


def count(binary):
    rows = {}
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "callgrind.out")
        subprocess.run(
            ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
             "--compress-strings=no", binary, "--instructions"],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for name in os.listdir(work):
            found = read_dump(os.path.join(work, name))
            if found is None:
                continue
            path_name, baseline, sessions, streams, per_event = found
            rows.setdefault((path_name, sessions, streams), {})[baseline] = per_event
    return rows


def per_element(rows, path, along, length):
    """Instructions per extra element of one list, from 1 to `length`."""
    low = rows.get((path, 1, 1))
    high = rows.get((path, length, 1) if along == "sessions" else (path, 1, length))
    if not low or not high:
        return None
    return {b: (high[b] - low[b]) / (length - 1) for b in ("floor", "fair", "stage")}


def main(argv):
    args = argv[1:]
    json_out = None
    if "--json" in args:
        at = args.index("--json")
        json_out = args[at + 1]
        del args[at : at + 2]
    here = os.path.dirname(os.path.abspath(__file__))
    binary = args[0] if args else os.path.join(here, "..", "build", "bin", "orlo-event-bench")
    rows = count(binary)

    print("| path | sessions | streams | direct | floor | fair floor | stage "
          "| stage / floor | stage / fair floor |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    table = []
    for key in sorted(rows, key=lambda k: (ORDER.get(k[0], 9), k[1], k[2])):
        cost = rows[key]
        print(f"| {key[0]} | {key[1]} | {key[2]} | {cost['direct']:.0f} | {cost['floor']:.0f} "
              f"| {cost['fair']:.0f} | {cost['stage']:.0f} | {cost['stage'] / cost['floor']:.3f} "
              f"| {cost['stage'] / cost['fair']:.3f} |")
        table.append({"path": key[0], "sessions": key[1], "streams": key[2], **cost})

    print()
    print("| path | along | elements | floor / element | fair floor / element "
          "| stage / element |")
    print("|---|---|---:|---:|---:|---:|")
    searches = []
    for path in ORDER:
        for along in ("sessions", "streams"):
            for length in (GRID[-1], LONG):
                slope = per_element(rows, path, along, length)
                if slope is None:
                    continue
                print(f"| {path} | {along} | 1 → {length} | {slope['floor']:.2f} "
                      f"| {slope['fair']:.2f} | {slope['stage']:.2f} |")
                # A stream on walks its session's streams once more, for the
                # mode mask: that slope is not one search's.
                if path != "stream_on_off" or along == "sessions":
                    searches.append(slope["stage"])

    for (sessions, streams), target in RATIO_TARGETS.items():
        ratios = [c["stage"] / c["fair"] for k, c in rows.items()
                  if (k[1], k[2]) == (sessions, streams)]
        if ratios:
            print(f"- stage / fair floor at {sessions} x {streams}: at most {max(ratios):.3f}; "
                  f"target <= {target:.2f}: {'met' if max(ratios) <= target else 'NOT met'}")
    if searches:
        print(f"- stage instructions per element searched: at most {max(searches):.2f}; "
              f"target <= {ELEMENT_TARGET}: "
              f"{'met' if round(max(searches), 2) <= ELEMENT_TARGET else 'NOT met'}")
    if json_out:
        with open(json_out, "w", encoding="utf-8") as out_file:
            json.dump(table, out_file, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
