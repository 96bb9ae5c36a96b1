#!/usr/bin/env python3
"""Instructions the event hook runs per event on its success path.

Runs pavo-run twice under qemu user mode, one instruction per translation
block (-singlestep, -d exec,nochain), streaming two counts of downstream
module events (--frames). Every instruction executed inside
port_template_event is counted by address; the difference between the two
runs, divided by the difference in events, is the hook's own instructions
per event (the host's services and the predicates it calls are not in it).
The instructions of that path are then listed from the library's
disassembly, each with how many times per event it ran.

It reads the library that the build made and ships: for ARM, the one
scripts/ci/30-arm.sh builds into build-ci/arm.

usage: bench/hook_path.py [--arch arm|x86_64] [--build DIR] [--list]
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

HOOK = "port_template_event"
LIBRARY = "liborlo_isp_template.so"
FRAMES = (100, 300)
ARCHES = {
    "arm": {
        "qemu": ["qemu-arm", "-L", "/usr/arm-linux-gnueabi"],
        "tools": "arm-linux-gnueabi-",
        "build": "build-ci/arm",
    },
    "x86_64": {"qemu": ["qemu-x86_64"], "tools": "", "build": "build"},
}
OPENAT = re.compile(r'openat\(.*"([^"]+)".*\) = (\d+)$')
MMAP = re.compile(r"mmap2?\(.*,(\d+),(?:0x)?0\) = (0x[0-9a-f]+)$")
TRACE = re.compile(r"^Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/")
FRAMES_ROW = re.compile(r"^\s*downstream\s+\d+\s+\d+\s+(\d+)\s*$")


def hook_symbol(tools, library):
    """Start and size of the hook in the library (C or C++ name)."""
    out = subprocess.run([tools + "nm", "-S", "-C", "--defined-only", library],
                         check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.split(maxsplit=3)
        if len(fields) == 4 and re.fullmatch(HOOK + r"(\(.*\))?", fields[3]):
            return int(fields[0], 16) & ~1, int(fields[1], 16)
    sys.exit(f"{HOOK} not found in {library}")


def disassembly(tools, library, start, size):
    out = subprocess.run(
        [tools + "objdump", "-d", "-C", "--no-show-raw-insn",
         f"--start-address={start:#x}", f"--stop-address={start + size:#x}", library],
        check=True, capture_output=True, text=True).stdout
    lines = {}
    for line in out.splitlines():
        match = re.match(r"^\s*([0-9a-f]+):\s+(.*)$", line)
        if match:
            lines[int(match.group(1), 16)] = match.group(2).strip()
    return lines


def trace(qemu, runner, library, frames, start, size):
    """Times each address of the hook ran, and the frames the run streamed."""
    counts = {}
    fd = base = None
    with tempfile.TemporaryFile(mode="w+") as stdout:
        proc = subprocess.Popen(
            qemu + ["-singlestep", "-d", "exec,nochain", "-strace", runner, "--lib", library,
                    "--frames", str(frames)],
            stdout=stdout, stderr=subprocess.PIPE, text=True, errors="replace")
        for line in proc.stderr:
            if base is None:
                match = OPENAT.search(line.rstrip())
                if match and os.path.basename(match.group(1)) == LIBRARY:
                    fd = match.group(2)
                    continue
                match = MMAP.search(line.rstrip())
                if fd is not None and match and match.group(1) == fd:
                    base = int(match.group(2), 16)
                continue
            match = TRACE.match(line)
            if match:
                offset = int(match.group(1), 16) - base
                if start <= offset < start + size:
                    counts[offset] = counts.get(offset, 0) + 1
        if proc.wait() != 0:
            sys.exit(f"pavo-run failed under {qemu[0]}")
        stdout.seek(0)
        streamed = [int(m.group(1)) for m in map(FRAMES_ROW.match, stdout) if m]
    if base is None or not streamed:
        sys.exit("could not find the library's load address or the frames streamed")
    return counts, streamed[0]


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--arch", choices=sorted(ARCHES), default="arm")
    parser.add_argument("--build", help="build directory (default: the arch's CI build)")
    parser.add_argument("--list", action="store_true", help="list the path's instructions")
    args = parser.parse_args(argv[1:])
    arch = ARCHES[args.arch]
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    build = os.path.abspath(args.build or os.path.join(root, arch["build"]))
    library = os.path.join(build, "lib", LIBRARY)
    runner = os.path.join(build, "bin", "pavo-run")

    start, size = hook_symbol(arch["tools"], library)
    low, low_frames = trace(arch["qemu"], runner, library, FRAMES[0], start, size)
    high, high_frames = trace(arch["qemu"], runner, library, FRAMES[1], start, size)
    events = high_frames - low_frames
    per_address = {a: (high.get(a, 0) - low.get(a, 0)) / events for a in high}
    per_address = {a: n for a, n in per_address.items() if n > 0}
    total = sum(per_address.values())

    if args.list:
        text = disassembly(arch["tools"], library, start, size)
        for address in sorted(per_address):
            print(f"{address:8x}  {per_address[address]:4.2f}  {text.get(address, '?')}")
        print()
    print(f"{args.arch}: {HOOK} ({size} bytes) runs {total:.2f} instructions per downstream "
          f"module event on its success path ({len(per_address)} distinct; {events} events)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
