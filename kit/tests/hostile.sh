#!/usr/bin/env bash
# pavo-run against stub stages that misbehave: each row runs pavo-run once
# and wants its exit status and a line of its output (either stream) that
# matches the row's pattern. Whatever a run did, it must leave no temporary
# file and no process behind.
#
# usage: hostile.sh PAVO_RUN STUB_DIR [EMULATOR...]
#
# A row: MODE STATUS PATTERN STUB [ACTION:HOOK]
#   STUB        libpavo_run_stub_STUB.so in STUB_DIR, loaded as stub_7; a STUB
#               with a slash is that file itself
#   ACTION:HOOK what the hostile stub does, and where (stub_stage.c)
#   MODE        words joined by +: plain (the hostile script alone), files
#               (with --dot and --trace), frames (with --frames 2), sweep
#               (under --fault-sweep); then, once the stub says it hangs,
#               interrupt (SIGINT), kill (SIGKILL: the sweep's child must
#               go too) or signal:NAME. The files: fifo (--trace to a FIFO,
#               read as the run goes: whole JSON however the run ends),
#               piped (standard output a pipe), trace-stdout and dot-stdout
#               (/dev/stdout), fifo-twice (one FIFO as --dot and --trace),
#               closed (standard output and error closed, --trace: whole
#               JSON, none of the run's lines in it), kept (--dot over a file of
#               mode 0600 and two names: both stay, with the graph)
#   PATTERN     an extended regular expression for one line; after "z:", a
#               Perl one for the whole output at once (standard output
#               first, \n a newline); "-" wants no line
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

# A sanitizer build's pavo-run and stubs: the faults reach the process as
# they would without one (no report turning a signal into an abort or an
# exit status), and an exit() of the stage is not a leak check's.
for sanitizer in ASAN_OPTIONS TSAN_OPTIONS; do
    export "$sanitizer=${!sanitizer:-}:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:detect_leaks=0"
done
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-}:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0

# Limits, not timings: a run that goes past them has failed already.
run_limit=60
ready_limit=300 # tenths of a second to wait for a hang to begin

failures=0
rows=0

# Waits for file $1 to appear while process $2 runs, at most ready_limit
# tenths of a second.
wait_for() {
    local tries=0
    while [ ! -e "$1" ] && kill -0 "$2" 2>/dev/null && [ "$tries" -lt "$ready_limit" ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    [ -e "$1" ]
}

# Kills what a stub left running (a fork's child, a hang).
reap_stub() {
    local pid
    [ -f pids ] || return 0
    while read -r pid; do
        kill -KILL "$pid" 2>/dev/null || true
    done <pids
}

# Whether a process is gone, waiting at most ready_limit tenths of a second.
gone() {
    local tries=0
    while kill -0 "$1" 2>/dev/null && [ "$tries" -lt "$ready_limit" ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    ! kill -0 "$1" 2>/dev/null
}

# Whether FILE is whole trace JSON; with a second argument, one that says it ended midway.
json_whole() {
    cmake "-DFILE=$1" "-DENDED=${2:-}" -P "$work/json.cmake" 2>&1
}
cat >"$work/json.cmake" <<'EOF'
file(READ "${FILE}" text)
string(JSON events ERROR_VARIABLE error LENGTH "${text}" traceEvents)
if(error)
  message(FATAL_ERROR "not whole JSON: ${error}")
endif()
string(JSON ended ERROR_VARIABLE none GET "${text}" otherData ended)
if(ENDED AND none)
  message(FATAL_ERROR "no otherData.ended")
endif()
if(text MATCHES "pavo-run: |hostile.pavo:")
  message(FATAL_ERROR "a line of the run's in it")
endif()
EOF

row() {
    local mode=$1 want=$2 pattern=$3 stub=$4 action=${5:-}
    local name="$stub${action:+ $action} $mode" status=0 pid word send=
    local library="$stubs/libpavo_run_stub_$stub.so"
    [ "${stub#*/}" = "$stub" ] || library=$stub
    local args=(--lib "stub_7=$library")
    local wrong=()
    rows=$((rows + 1))
    local fifo= piped= closed= kept= reader=
    rm -rf out.dot out.json out.link ready pids pipe.json fifo.out twice.fifo .pavo-run-*
    for word in ${mode//+/ }; do
        case $word in
        plain) ;;
        fifo)
            mkfifo pipe.json
            cat pipe.json >fifo.out &
            reader=$!
            fifo=yes
            args+=(--trace pipe.json)
            ;;
        piped) piped=yes ;;
        trace-stdout) args+=(--trace /dev/stdout) ;;
        dot-stdout) args+=(--dot /dev/stdout) ;;
        fifo-twice)
            mkfifo twice.fifo
            args+=(--dot twice.fifo --trace ./twice.fifo)
            ;;
        closed)
            closed=yes
            args+=(--trace out.json)
            ;;
        kept)
            echo old >out.dot
            chmod 600 out.dot
            ln out.dot out.link
            kept=yes
            args+=(--dot out.dot)
            ;;
        files) args+=(--dot out.dot --trace out.json) ;;
        frames) args+=(--frames 2) ;;
        sweep) args+=(--fault-sweep) ;;
        interrupt) send=INT ;;
        kill) send=KILL ;;
        signal:*) send=${word#signal:} ;;
        *) wrong+=("no mode '$word'") ;;
        esac
    done
    export STUB_HOSTILE=$action STUB_HOSTILE_READY=$work/ready STUB_HOSTILE_PIDS=$work/pids
    local command=(timeout -s KILL "$run_limit" "${emulator[@]}" "$run" "${args[@]}" hostile.pavo)
    if [ -n "$piped" ]; then
        "${command[@]}" 2>err </dev/null | cat >out &
    elif [ -n "$closed" ]; then
        : >out
        : >err
        "${command[@]}" </dev/null >&- 2>&- &
    else
        "${command[@]}" >out 2>err </dev/null &
    fi
    pid=$!
    if [ -n "$send" ]; then
        # Sent to pavo-run alone (timeout's one child), as a Ctrl-C to a
        # terminal's foreground job also reaches it.
        if wait_for ready "$pid"; then
            pkill "-$send" -P "$pid" || wrong+=("no pavo-run to send SIG$send")
        else
            wrong+=("the stub never said it hangs")
        fi
    fi
    wait "$pid" 2>/dev/null || status=$?
    # A sweep's child must not outlive pavo-run: the hang's process is it.
    if [ "$send" = KILL ] && [ -f ready ] && ! gone "$(cat ready)"; then
        wrong+=("the hanging process $(cat ready) outlived pavo-run")
    fi
    reap_stub
    if [ -n "$fifo" ]; then
        # A reader still waiting for a writer that never came gets its end of file.
        exec 3<>pipe.json
        exec 3>&-
        wait "$reader"
        json_whole fifo.out "$([ "$status" -ne 0 ] && echo ended)" >json.out ||
            wrong+=("the FIFO's trace: $(cat json.out)")
    fi
    if [ -n "$closed" ]; then
        json_whole out.json >json.out || wrong+=("the trace: $(cat json.out)")
    fi
    if [ -n "$kept" ]; then
        [ "$(stat -c '%a %h %i' out.dot)" = "$(stat -c '600 2 %i' out.link)" ] ||
            wrong+=("out.dot is $(stat -c 'mode %a, %h names, inode %i' out.dot), out.link $(stat -c 'inode %i' out.link)")
        grep -q '^digraph' out.link || wrong+=("out.link has not the graph")
    fi
    local matched=-
    if [ "$pattern" = - ]; then
        :
    elif [ "${pattern#z:}" != "$pattern" ]; then
        matched=$(cat out err | grep -Pzo -- "${pattern#z:}" | tr '\0' '\n' | sed -n 1p)
    else
        matched=$(cat out err | grep -E -- "$pattern" | sed -n 1p)
    fi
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

# A crash in each kind of hook, loading included: the run names the step it
# ended in, after every line before it, and fails; the sweep's row says the same.
event='event downstream ctrl stream_on at sink identity 0x00010001'
loading='dlopen and module_open of [^ ]*libpavo_run_stub_hostile.so'
while read -r hook where; do
    row plain 1 "^pavo-run: the stage crashed \(SIGSEGV\) in $where\$" hostile "crash:$hook"
    row sweep 1 "CRASHED \(SIGSEGV\) in ${where#line }\$" hostile "crash:$hook"
done <<EOF
constructor $loading
module_open $loading
init init
start_session line 3: start_session 1
reserve line 4: reserve sink identity 0x00010001 mode 2
link line 5: link sink upstream identity 0x00010001
event line 7: $event
set_mod line 8: set_mod type 1 value 2
query_mod line 9: query_mod
unlink line 10: unlink sink upstream identity 0x00010001
unreserve line 11: unreserve sink identity 0x00010001
stop_session line 12: stop_session 1
deinit line 13: deinit
EOF
row plain 1 "z:   6  link source downstream [^\n]*\npavo-run: the stage crashed \(SIGSEGV\) in line 7: $event\n" \
    hostile crash:event
row plain 1 '^pavo-run: the stage crashed \(SIGSEGV\) in dlclose of the stages$' hostile crash:destructor
row plain 1 '^pavo-run: the stage crashed \(SIGABRT\) in line 12: stop_session 1$' hostile abort:stop_session
row sweep 1 'CRASHED \(SIGABRT\) in 12: stop_session 1$' hostile abort:stop_session
# Endless recursion: a stack overflow is a crash like another.
row plain 1 '^pavo-run: the stage crashed \(SIGSEGV\) in line 4: ' hostile recurse:reserve
row files 1 '^pavo-run: the stage crashed \(SIGSEGV\) in line 4: ' hostile recurse:reserve
row sweep 1 'CRASHED \(SIGSEGV\) in 4: reserve ' hostile recurse:reserve

# A stage's exit() is a failed run, even exit(0), and leaves no file.
row plain 1 '^pavo-run: the stage called exit\(0\) in line 9: query_mod$' hostile exit:query_mod
row files 1 '^pavo-run: the stage called exit\(0\) in line 9: query_mod$' hostile exit:query_mod
row sweep 1 'CRASHED \(exit status 0\) in 9: query_mod$' hostile exit:query_mod
# Garbage where the entry protocol wants code or a table is refused before
# anything of it is called, in every mode; so is an inspector that counts
# more sessions than a stage can hold, once the run reads it.
for mode in plain files sweep; do
    row "$mode" 2 '^pavo-run: the module_open of .* at 0x[0-9a-f]+ is data, not a function$' data_entry
    row "$mode" 2 "has its init at 0x[0-9a-f]+, in the library's data, not its code$" init_data
    row "$mode" 2 'returned 0x[0-9a-f]+, in the library, but a table there would run past the end of what it maps$' table_past_end
done
# What is no library is refused before the loader opens it: a FIFO would
# hold it for ever.
mkfifo "$work/fifo.so"
mkdir "$work/folder.so"
for mode in plain sweep; do
    row "$mode" 2 "^pavo-run: cannot load '$work/fifo.so': a FIFO, not a library$" "$work/fifo.so"
    row "$mode" 2 "^pavo-run: cannot load '$work/folder.so': a directory, not a library$" "$work/folder.so"
done
row plain 1 '^pavo-run: the inspector of stub_7 reports 4294967295 sessions, more than a stage can hold \(1048576\): a bad inspector; the run stops here$' huge_inspector
row files 1 'a bad inspector; the run stops here$' huge_inspector

# A stage that forks: its child holds every descriptor, and holds up nothing.
row plain 0 '^no expectation to check$' hostile fork:link
row files 0 '^no expectation to check$' hostile fork:link
row sweep 1 '^fault sweep: hostile.pavo: [0-9]+ failure points, [0-9]+ runs, [0-9]+ unsound$' hostile fork:link

# A stage's own output keeps its place among the run's lines; the sweep's
# table stays whole after it.
row plain 0 'z:   4  reserve [^\n]*\nstub: link says hello\n   5  link sink upstream ' hostile print:link
row sweep 1 '^fault sweep: hostile.pavo: [0-9]+ failure points, [0-9]+ runs, [0-9]+ unsound$' hostile print:link

# A hook that hangs with SIGALRM ignored: SIGINT ends the run within a second
# with 130 and where it was; the sweep's watchdog finds it stuck; SIGKILL to
# the sweep takes its child along.
row plain+interrupt 130 '^pavo-run: interrupted in line 9: query_mod, which did not return$' hostile hang:query_mod
row files+interrupt 130 '^pavo-run: interrupted in line 9: query_mod, which did not return$' hostile hang:query_mod
row sweep 1 'STUCK for 10 s in 9: query_mod$' hostile hang:query_mod
row sweep+interrupt 130 '^fault sweep: hostile.pavo: interrupted in the run - once, the sweep stopped there' hostile hang:query_mod
row sweep+kill 137 - hostile hang:query_mod

# The files a run writes, where they are odd: a FIFO's trace is whole JSON
# however the run ends; /dev/stdout is written in place as a pipe and
# refused as the run's own file; one file named twice is refused; closed
# standard descriptors take no file's place; a replaced file keeps its mode
# and its names.
row fifo 0 '^no expectation to check$' hostile
row fifo 1 '^pavo-run: the stage crashed \(SIGSEGV\) in line 7: ' hostile crash:event
row fifo 1 '^pavo-run: the stage crashed \(SIGSEGV\) in init$' hostile crash:init
row fifo+interrupt 130 '^pavo-run: interrupted in line 9: query_mod, which did not return$' hostile hang:query_mod
row fifo+signal:TERM 143 - hostile hang:query_mod
row piped+trace-stdout 0 '"otherData":\{"tool":"pavo-run","script":"hostile.pavo"' hostile
row dot-stdout 2 "^pavo-run: '/dev/stdout' is this run's own standard output, a file: " hostile
row fifo-twice 2 '^pavo-run: --dot and --trace name the same file$' hostile
row closed 3 - ports
row kept 0 - hostile

# Every signal whose default ends a process takes the temporary files along.
for signal in TERM HUP QUIT USR1 USR2 ALRM XCPU XFSZ VTALRM PROF SYS TRAP PWR STKFLT IO; do
    row "files+signal:$signal" $((128 + $(kill -l "$signal"))) - hostile hang:query_mod
done

echo "$rows rows, $failures failed"
[ "$failures" -eq 0 ]
