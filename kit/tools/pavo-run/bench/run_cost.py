#!/usr/bin/env python3
"""pavo-run's own cost per step: CPU time (user + system) of whole runs of
generated scripts, against a stage whose hooks and inspector take the same
time however many sessions stand (bench_stage.c), and against the stage
itself. Prints the figures; checks nothing about time.

usage: run_cost.py PAVO_RUN BENCH_STAGE [STAGE] [--small]
"""
import os
import subprocess
import sys
import tempfile

MEASURED = 20000  # steps measured on top of the sessions standing


REPEATS = 3  # the least of these, against a busy machine


def run_once(args):
    with open(os.devnull, "w") as null:
        child = subprocess.Popen(args, stdout=null, stderr=subprocess.PIPE)
        err = child.stderr.read().decode(errors="replace")
        _, status, usage = os.wait4(child.pid, 0)
        child.stderr.close()
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"{' '.join(args[:4])} ...: exit status {code}: {err.strip()}")
    return usage.ru_utime + usage.ru_stime


def cpu_seconds(args, script_text, work):
    path = os.path.join(work, "script.pavo")
    if script_text is not None:
        with open(path, "w") as script:
            script.write(script_text)
    return min(run_once(args + ([path] if script_text is not None else [])) for _ in range(REPEATS))


def pairs(count):
    return "".join(f"start_session {i}\nstop_session {i}\n" for i in range(1, count // 2 + 1))


def standing(count, measured):
    text = "".join(f"start_session {i}\n" for i in range(1, count + 1))
    for step in range(measured // 2):
        identity = ((step % count + 1) << 16) | 1
        text += f"reserve sink identity {identity:#x} mode 0\nunreserve sink identity {identity:#x}\n"
    return text


def main():
    args = [a for a in sys.argv[1:] if a != "--small"]
    small = "--small" in sys.argv[1:]
    if len(args) < 2:
        sys.exit(__doc__)
    run, bench = args[0], args[1]
    stage = args[2] if len(args) > 2 else None
    bench_run = [run, "--lib", "bench=" + bench]
    bench_row = ["--lib", "bench=" + bench]
    with tempfile.TemporaryDirectory() as work:
        # A run's start and end, taken off each figure per step.
        empty = cpu_seconds(bench_run, "", work)
        print("steps      us/step   (start_session/stop_session pairs, benchmark stage)")
        for count in ([1000, 10000] if small else [1000, 10000, 100000]):
            seconds = cpu_seconds(bench_run, pairs(count), work) - empty
            print(f"{count:<10} {max(seconds, 0) / count * 1e6:8.2f}")

        print("standing   us/step   (reserve/unreserve over the sessions standing, benchmark stage)")
        measured = MEASURED // 10 if small else MEASURED
        for count in ([10, 1000] if small else [10, 100, 1000, 10000]):
            setup = cpu_seconds(bench_run, standing(count, 0), work)
            total = cpu_seconds(bench_run, standing(count, measured), work)
            print(f"{count:<10} {max(total - setup, 0) / measured * 1e6:8.2f}")

        print("row        us/step   (start_session/stop_session pairs on stage 1 of a row of the benchmark stage)")
        for count in ([10, 100] if small else [10, 100, 1000]):
            row = [run] + bench_row * count
            head = "stage 1\n"
            # More steps than above: the row's own start and end weigh more.
            steps = measured if small else 4 * measured
            setup = cpu_seconds(row, head, work)
            total = cpu_seconds(row, head + pairs(steps), work)
            print(f"{count:<10} {max(total - setup, 0) / steps * 1e6:8.2f}")

        if stage is None:
            return
        count = 10000 if small else 100000
        seconds = cpu_seconds([run, "--lib", stage], pairs(count), work)
        print(f"the stage: {count} start_session/stop_session steps in {seconds:.2f} s")
        print("stages     us/stage  (the built-in road through a row of the stage)")
        for count in ([16, 64] if small else [125, 250, 500, 1000]):
            libs = []
            for _ in range(count):
                libs += ["--lib", stage]
            # The built-in road: no script.
            seconds = cpu_seconds([run] + libs, None, work)
            print(f"{count:<10} {seconds / count * 1e6:8.1f}")


if __name__ == "__main__":
    main()
