#!/usr/bin/env bash
# pavo-run against stub stages that misbehave: each row runs pavo-run once
# and wants its exit status and a line of its output (either stream) that
# matches the row's pattern. Whatever a run did, it must leave no temporary
# file and no process behind.
#
# usage: hostile.sh PAVO_RUN STUB_DIR [EMULATOR...]
#
# A row: MODE STATUS PATTERN STUB [ACTION:HOOK]
#   STUB        libpavo_run_stub_STUB.so in STUB_DIR, loaded as stub_7
#   ACTION:HOOK what the hostile stub does, and where (stub_stage.c)
#   MODE        plain      the hostile script
#               files      the same with --dot and --trace
#               frames     the same with --frames 2
#               sweep      the same under --fault-sweep
#               interrupt  plain, and SIGINT once the stub says it hangs
#               sweep-interrupt  the same under --fault-sweep
#   PATTERN     an extended regular expression for one line; "z:" before it
#               matches the whole output at once (standard output first),
#               newlines included
set -uo pipefail

run=$1
stubs=$2
shift 2
# A cross build's pavo-run runs under its emulator.
emulator=("$@")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The script by a short name, as the run's lines show it.
cp "$here/scripts/hostile.pavo" "$work/hostile.pavo"
cd "$work" || exit 2

# Limits, not timings: a run that goes past them has failed already.
run_limit=60
ready_limit=300 # tenths of a second to wait for a hang to begin

failures=0
rows=0

# Waits for a file to appear, at most ready_limit tenths of a second.
wait_for() {
    local tries=0
    while [ ! -e "$1" ] && [ "$tries" -lt "$ready_limit" ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    [ -e "$1" ]
}

row() {
    local mode=$1 want=$2 pattern=$3 stub=$4 action=${5:-}
    local name="$stub${action:+ $action} $mode" status=0 pid
    local args=(--lib "stub_7=$stubs/libpavo_run_stub_$stub.so")
    rows=$((rows + 1))
    rm -rf out.dot out.json ready .pavo-run-*
    case $mode in
    plain | interrupt) ;;
    files) args+=(--dot out.dot --trace out.json) ;;
    frames) args+=(--frames 2) ;;
    sweep | sweep-interrupt) args+=(--fault-sweep) ;;
    *)
        echo "FAILED $name: no mode '$mode'" >&2
        failures=$((failures + 1))
        return
        ;;
    esac
    STUB_HOSTILE=$action STUB_HOSTILE_READY=$work/ready \
        timeout -s KILL "$run_limit" "${emulator[@]}" "$run" "${args[@]}" hostile.pavo >out 2>err </dev/null &
    pid=$!
    if [ "${mode%interrupt}" != "$mode" ]; then
        # timeout's child is pavo-run; SIGINT goes to pavo-run alone, as a
        # Ctrl-C to a shell's foreground job also reaches it.
        if wait_for ready; then
            pkill -INT -P "$pid" -x pavo-run 2>/dev/null || kill -INT "$pid"
        fi
    fi
    wait "$pid" || status=$?
    local matched
    if [ "${pattern#z:}" != "$pattern" ]; then
        matched=$(cat out err | grep -Ezo -- "${pattern#z:}" | tr '\0' '\n' | sed -n 1p)
    else
        matched=$(cat out err | grep -E -- "$pattern" | sed -n 1p)
    fi
    local wrong=()
    [ "$status" -eq "$want" ] || wrong+=("exit status $status, wanted $want")
    [ -n "$matched" ] || wrong+=("no line matching /${pattern#z:}/")
    local left
    left=$(ls -A | grep '^\.pavo-run-' || true)
    [ -z "$left" ] || wrong+=("left $left")
    if [ "${#wrong[@]}" -ne 0 ]; then
        echo "FAILED $name: $(IFS=';'; echo "${wrong[*]}"):" >&2
        tail -n 8 out err | sed 's/^/    /' >&2
        failures=$((failures + 1))
        return
    fi
    echo "ok $name: exit status $status: $matched"
}

# The table. A stub with nothing to do runs to its end in every mode (it
# handles no host failure: the sweep finds it unsound).
row plain 0 '^no expectation to check$' hostile
row files 0 '^no expectation to check$' hostile
row sweep 1 '^fault sweep: hostile.pavo: [0-9]+ failure points, [0-9]+ runs, [0-9]+ unsound$' hostile
# Frames need the sink's event_func.
row frames 1 '^        frames: none sent: the stage left the sink.s event_func empty$' ports
# A crash or an exit in a hook ends the sweep with a row that names the step.
row sweep 1 'CRASHED \(SIGSEGV\) in init$' hostile crash:init
row sweep 1 'CRASHED \(SIGSEGV\) in 7: event downstream ctrl stream_on at sink identity 0x00010001$' hostile crash:event
row sweep 1 'CRASHED \(SIGABRT\) in 12: stop_session 1$' hostile abort:stop_session
row sweep 1 'CRASHED \(exit status 0\) in 9: query_mod$' hostile exit:query_mod
# Garbage where the entry protocol wants code or a table is refused before
# anything of it is called, in every mode; so is an inspector that counts
# more sessions than a stage can hold, once the run reads it.
for mode in plain files sweep; do
    row "$mode" 2 '^pavo-run: the module_open of .* at 0x[0-9a-f]+ is data, not a function$' data_entry
    row "$mode" 2 "has its init at 0x[0-9a-f]+, in the library's data, not its code$" init_data
    row "$mode" 2 'returned 0x[0-9a-f]+, in the library, but a table there would run past the end of what it maps$' table_past_end
done
row plain 1 '^pavo-run: the inspector of stub_7 reports 4294967295 sessions, more than a stage can hold \(1048576\): a bad inspector; the run stops here$' huge_inspector
row files 1 'a bad inspector; the run stops here$' huge_inspector

echo "$rows rows, $failures failed"
[ "$failures" -eq 0 ]
