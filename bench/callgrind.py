#!/usr/bin/env python3
"""Instructions per event of each path, counted by callgrind.

Runs the benchmark binary's --instructions mode under callgrind, which dumps
its counts around a fixed number of events per baseline and configuration,
and prints one table row per configuration: direct, floor and stage
instructions per event and stage / floor. Instruction counts do not depend
on what else the machine is doing, so this is the comparison to trust when
the timings are noisy.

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


def main(argv):
    args = argv[1:]
    json_out = None
    if "--json" in args:
        at = args.index("--json")
        json_out = args[at + 1]
        del args[at : at + 2]
    here = os.path.dirname(os.path.abspath(__file__))
    binary = args[0] if args else os.path.join(here, "..", "build", "bin", "orlo-event-bench")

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

    order = {"downstream": 0, "upstream": 1, "stream_on_off": 2}
    print("| path | sessions | streams | direct | floor | stage | stage / floor |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    table = []
    for key in sorted(rows, key=lambda k: (order.get(k[0], 9), k[1], k[2])):
        cost = rows[key]
        ratio = cost["stage"] / cost["floor"]
        print(f"| {key[0]} | {key[1]} | {key[2]} | {cost['direct']:.0f} | {cost['floor']:.0f} "
              f"| {cost['stage']:.0f} | {ratio:.3f} |")
        table.append({"path": key[0], "sessions": key[1], "streams": key[2], **cost})
    if json_out:
        with open(json_out, "w", encoding="utf-8") as out_file:
            json.dump(table, out_file, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
