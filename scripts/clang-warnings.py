#!/usr/bin/env python3
"""Every C++ file of the project's own that a build compiles, read by clang
with the build's own warnings (-Werror among them): a stage built with clang,
as the NDK builds it, meets warnings GCC does not give.

    scripts/clang-warnings.py COMPILE_COMMANDS ROOT JOBS

Exit 0 when every file is clean, 1 with clang's messages otherwise.
"""
import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

# What of a GCC command line clang reads alike: where headers are, the
# macros, the language and the warnings.
KEPT_PREFIXES = ("-I", "-D", "-std=", "-W")
TAKES_VALUE = ("-isystem",)


def clang_command(entry):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    kept = []
    rest = iter(args[1:])
    for arg in rest:
        if arg in TAKES_VALUE:
            kept += [arg, next(rest, "")]
        elif arg.startswith(KEPT_PREFIXES) or arg == "-pthread":
            kept.append(arg)
    return ["clang++", "-fsyntax-only"] + kept + [entry["file"]]


def own_file(path, root):
    relative = os.path.relpath(path, root)
    return (path.endswith(".cpp") and not relative.startswith("..")
            and not relative.split(os.sep)[0].startswith("build"))


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    database, root, jobs = sys.argv[1], os.path.realpath(sys.argv[2]), int(sys.argv[3])
    with open(database, encoding="utf-8") as file:
        entries = json.load(file)
    commands = []
    for entry in entries:
        path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        if own_file(path, root):
            commands.append((entry["directory"], clang_command(entry)))

    def run(command):
        directory, argv = command
        return subprocess.run(argv, cwd=directory, capture_output=True, text=True, check=False)

    failed = 0
    with ThreadPoolExecutor(max(jobs, 1)) as pool:
        for result in pool.map(run, commands):
            if result.returncode != 0:
                failed += 1
                sys.stderr.write(result.stderr)
    print(f"clang warnings: {len(commands)} files, {failed} with errors")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
