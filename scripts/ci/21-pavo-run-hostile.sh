#!/usr/bin/env bash
# pavo-run against hostile input under a memory limit: long repetitions whose
# every event fails, endless or binary scripts, unreadable input, libraries
# that are not what they are named, running out of memory, output that cannot
# be written, a trace of ten million frames, SIGTERM and SIGINT while --dot
# and --trace files are being made, an interrupt of a run and of a sweep.
# Each run must end with its exit status and its one-line reason.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

need_base_packages
build=$ORLO_ROOT/build-ci/native
build_native_targets pavo-run orlo_dbg
run=$build/bin/pavo-run
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Virtual memory for each run, in KiB: the tool needs a few MB whatever its input.
limit_kb=${ORLO_HOSTILE_LIMIT_KB:-262144}
failures=0

# check NAME STATUS REGEX CMD...: runs CMD under the limit and wants STATUS and
# a line of its output (either stream) matching REGEX.
check() {
    local name=$1 want=$2 pattern=$3 status=0
    shift 3
    (ulimit -v "$limit_kb" && "$@") >"$work/out" 2>"$work/err" || status=$?
    if [ "$status" -ne "$want" ] || ! grep -Eq -- "$pattern" "$work/out" "$work/err"; then
        echo "FAILED $name: exit status $status (wanted $want), output wanted /$pattern/:" >&2
        tail -n 5 "$work/out" "$work/err" >&2
        failures=$((failures + 1))
        return 0
    fi
    echo "$name: exit status $status: $(grep -Eh -- "$pattern" "$work/out" "$work/err" | sed -n 1p)"
}

cat >"$work/failing_count.pavo" <<'EOF'
# Every repetition fails (no session) and logs.
event downstream module 6 at sink identity 0x00010001 count 10000000
expect result 0
expect log port_template_event "failed: template_get_session_param 0 (nil)"
EOF
check failing_count 0 'log lines of the repetitions before the last not kept' \
    "$run" "$work/failing_count.pavo"

cat >"$work/refusing.pavo" <<'EOF'
start_session 1
reserve sink identity 0x00010001 mode 2
link sink upstream identity 0x00010001
link source downstream identity 0x00010001
refuse downstream
event downstream ctrl stream_on at sink identity 0x00010001
expect result 0
EOF
check frames_refused 0 'frames: 1000000 module events .* 0 arrived, 1000000 failed, [0-9]+ log lines' \
    "$run" --frames 1000000 "$work/refusing.pavo"

check dev_zero 2 '^/dev/zero:1: line longer than 4096 bytes$' "$run" /dev/zero
check dev_urandom 2 '^/dev/urandom:[0-9]+: ' "$run" /dev/urandom
check missing_script 2 "^pavo-run: cannot read script '$work/none.pavo': No such file or directory$" \
    "$run" "$work/none.pavo"
check directory_script 2 "^pavo-run: cannot read script '/': Is a directory$" "$run" /
check directory_stdin 2 '^pavo-run: cannot read standard input: Is a directory$' \
    bash -c '"$1" - </' _ "$run"
check closed_stdin 2 '^pavo-run: cannot read standard input: Bad file descriptor$' \
    bash -c '"$1" - <&-' _ "$run"

# A --lib naming a file in the current directory loads that file: a copy of
# the stage, and a library that is no stage under the stage's own name.
mkdir "$work/lib"
cp "$build/lib/liborlo_isp_template.so" "$work/lib/mystage.so"
# Its inspector goes with it, as pavo-run looks for it beside the library.
cp "$build/lib/liborlo_isp_template.inspect.so" "$work/lib/mystage.inspect.so"
cp "$(host_library_dir "$build")/liborlo_dbg.so" "$work/lib/liborlo_isp_template.so"
check lib_in_current_directory 0 "^pavo-run: <built-in>: stage template_40 between upstream and downstream, from $work/lib/mystage.so$" \
    bash -c 'cd "$1" && "$2" --lib mystage.so' _ "$work/lib" "$run"
check lib_impostor 2 "^pavo-run: 'liborlo_isp_template.so' has no module_open$" \
    bash -c 'cd "$1" && "$2" --lib liborlo_isp_template.so' _ "$work/lib" "$run"

# Steps far larger than any script: the tool runs out of memory and says so.
huge_step="expect log \"$(head -c 4000 /dev/zero | tr '\0' x)\""
check out_of_memory 3 '^pavo-run: out of memory$' \
    bash -c 'awk -v step="$1" "BEGIN { for (i = 0; i < 100000; i++) print step }" | "$2" -' _ "$huge_step" "$run"

# The graph: an existing file is left alone by a run that never starts, and a
# graph that cannot be written is the tool's failure, not bad input.
echo kept >"$work/road.dot"
check dot_kept 2 "cannot load" "$run" --dot "$work/road.dot" --lib "$work/none.so"
grep -qx kept "$work/road.dot" || { echo "FAILED dot_kept: the graph's file was touched" >&2; failures=$((failures + 1)); }
check dot_full 3 "^pavo-run: cannot write '/dev/full': No space left on device$" "$run" --dot /dev/full

# Ended by a signal in the middle of a long run, the graph and the trace
# leave no temporary file behind: SIGTERM ends the process, SIGINT the run.
mkdir "$work/dot"
for signal in TERM INT; do
    check "dot_sig${signal,,}" 0 '^no temporary file$' bash -c '
        timeout -s "$3" 1 "$1" --frames 4294967295 --dot "$2/road.dot" --trace "$2/road.json" \
            >/dev/null 2>&1
        left=$(ls -A "$2")
        if grep -q pavo-run- <<<"$left"; then echo "$left"; exit 1; fi
        echo "no temporary file"' _ "$run" "$work/dot" "$signal"
done

# The trace of ten million frames keeps to its cap, in memory as on disk.
check trace_frames 0 '"events":100000,"events_not_written":[0-9]+' \
    bash -c '"$1" --frames 10000000 --trace "$2" >/dev/null && tail -c 200 "$2"' _ "$run" "$work/road.json"

# Output that cannot be written is the tool's failure, said on standard error
# while that works.
check stdout_full 3 '^pavo-run: cannot write standard output: No space left on device$' \
    bash -c '"$1" >/dev/full' _ "$run"
check stdout_closed 3 '^pavo-run: cannot write standard output: Bad file descriptor$' \
    bash -c '"$1" --print-scenario >&-' _ "$run"
check stderr_full 3 '^status 3$' \
    bash -c '"$1" --fast 2>/dev/full || { s=$?; echo "status $s"; exit $s; }' _ "$run"

# SIGINT finishes the step, prints the summary and exits 130.
check interrupt 130 '^pavo-run: interrupted at line [0-9]+; the steps after it did not run$' \
    timeout --preserve-status -s INT 1 "$run" --frames 4294967295
grep -q '^neighbours$' "$work/out" || { echo "FAILED interrupt: no summary" >&2; failures=$((failures + 1)); }

# SIGINT to a fault sweep of some seconds: the rows so far, how far it came
# (between two runs, or inside one, whose step of 3000 events it ends).
cat >"$work/sweep.pavo" <<'EOF2'
start_session 1
reserve sink identity 0x00010001 mode 2
link sink upstream identity 0x00010001
link source downstream identity 0x00010001
event downstream ctrl stream_on at sink identity 0x00010001
event downstream module 6 at sink identity 0x00010001 count 3000
EOF2
check sweep_interrupt 130 \
    '^fault sweep: .*: interrupted (after [0-9]+ of [0-9]+ points|in the run .*, the sweep stopped there: .*)$' \
    timeout --preserve-status -s INT 1 "$run" --fault-sweep "$work/sweep.pavo"

if [ "$failures" -ne 0 ]; then
    echo "$failures hostile input(s) not handled as they should be" >&2
    exit 1
fi
echo "every hostile input ended with its exit status and reason, under ulimit -v $limit_kb"
