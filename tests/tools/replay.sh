#!/usr/bin/env bash
# Recordings made through pavo-run with the stage's recording build, replayed
# against the plain build: every example and a run of failing host services
# match; a stage that behaves otherwise is named at its first divergence; a
# process killed mid-run replays up to the kill; damaged and foreign files
# are refused; a recording printed as a script runs, swept and traced too.
#
# Events from two threads and a failed allocation come from RECORD_HOST
# (tests/tools/record_host/), "-" for none.
#
# replay.sh PAVO_RUN RECORD_LIB OTHER_STAGE EXAMPLES SCRIPTS OUT RECORD_HOST [EMULATOR...]
set -uo pipefail
pavo_run=$1 record_lib=$2 other_stage=$3 examples=$4 scripts=$5 out=$6 record_host=$7
shift 7
emulator=("$@")
run=("${emulator[@]}" "$pavo_run")
rm -rf "$out" && mkdir -p "$out"
failed=0

# check NAME STATUS PATTERN COMMAND...: COMMAND exits STATUS and its output
# (standard output and error together) has a line matching PATTERN.
check() {
    local name=$1 status=$2 pattern=$3 got text
    shift 3
    text=$("$@" 2>&1)
    got=$?
    if [ "$got" -ne "$status" ] || ! grep -qE -- "$pattern" <<<"$text"; then
        echo "FAILED $name: exit status $got, wanted $status, and a line matching /$pattern/:"
        sed -n '1,40p' <<<"$text" | sed 's/^/    /'
        failed=1
        return
    fi
    echo "ok $name"
}

record() {
    local file=$1
    shift
    PAVO_RECORD=$file PAVO_RECORD_MAX=1M "${run[@]}" --lib "$record_lib" "$@" >"$file.log" 2>&1
}

for example in "$examples"/*.pavo; do
    stem=$(basename "$example" .pavo)
    if ! record "$out/$stem.rec" "$example"; then
        echo "FAILED record $stem:" && sed 's/^/    /' "$out/$stem.rec.log"
        failed=1
        continue
    fi
    check "replay $stem" 0 '^replay: .*: all [0-9]+ calls matched' "${run[@]}" --replay "$out/$stem.rec"
done

# The host failing its services where the script says, and a neighbour
# refusing, recorded and played back alike.
record "$out/failures.rec" "$scripts/recorded_failures.pavo" ||
    { echo "FAILED record failures" && sed 's/^/    /' "$out/failures.rec.log"; failed=1; }
check "replay failures" 0 '^replay: .*: all [0-9]+ calls matched' "${run[@]}" --replay "$out/failures.rec"
check "printed failures" 0 '^fail pavo_list_append once$' "${run[@]}" --print-recording "$out/failures.rec"

# Another stage in its place: named at the first call it answers otherwise.
check "planted difference" 1 \
    '^pavo-run: the replay diverged at call 3 \(thread 1, tid [0-9]+\): check_caps_reserve of template_sink \(sink\), identity 0x00030001, mode 1: recorded = 1 with 0 lines, replayed - with 0 lines$' \
    "${run[@]}" --lib "$other_stage" --replay "$out/refusing_neighbour.rec"

# The printed script is an ordinary one: run, swept, traced.
rec=$out/road_of_one_stream.rec
"${run[@]}" --print-recording "$rec" >"$out/road.pavo"
check "printed script runs" 0 '^all [0-9]+ expectations held$' "${run[@]}" "$out/road.pavo"
check "printed script swept" 0 '^fault sweep: .*, 0 unsound$' "${run[@]}" --fault-sweep "$out/road.pavo"
check "printed script traced" 0 '^all [0-9]+ expectations held$' \
    "${run[@]}" --trace "$out/road.json" "$out/road.pavo"

# Damaged, cut short and foreign files are bad input, said so.
size=$(stat -c %s "$rec")
head -c 4096 "$rec" >"$out/truncated.rec"
check truncated 2 "truncated: 4096 bytes of the $size its header gives" \
    "${run[@]}" --replay "$out/truncated.rec"
cp "$rec" "$out/corrupted.rec"
# A byte the first record's check covers; the header says where the log starts.
log_offset=$(od -An -tu4 -j 36 -N 4 "$rec" | tr -d ' ')
printf '\x5a' | dd of="$out/corrupted.rec" bs=1 seek=$((log_offset + 33)) conv=notrunc status=none
check corrupted 2 'corrupted record at offset' "${run[@]}" --replay "$out/corrupted.rec"
# A byte flipped anywhere in the first records: refused, or replayed to a
# verdict, never a crash.
for ((i = 0; i < 64; ++i)); do
    offset=$((log_offset + i * 29))
    cp "$rec" "$out/flipped.rec"
    byte=$(od -An -tu1 -j "$offset" -N 1 "$rec" | tr -d ' ')
    printf "\\x$(printf %02x $(((byte + 0x41) % 256)))" |
        dd of="$out/flipped.rec" bs=1 seek="$offset" conv=notrunc status=none
    "${run[@]}" --replay "$out/flipped.rec" >"$out/flipped.log" 2>&1
    got=$?
    if [ "$got" -gt 2 ]; then
        echo "FAILED flipped byte at $offset: exit status $got" && sed -n '1,20p' "$out/flipped.log"
        failed=1
    fi
done
echo "ok flipped bytes"
check foreign 2 'not a recording' "${run[@]}" --replay "$examples/road_of_one_stream.pavo"
cp "$rec" "$out/version.rec"
printf '\x09' | dd of="$out/version.rec" bs=1 seek=8 conv=notrunc status=none
check "unknown version" 2 'version 9' "${run[@]}" --replay "$out/version.rec"
check "no file" 2 'No such file' "${run[@]}" --replay "$out/none.rec"

# Killed in the middle of a long run: what was recorded replays.
PAVO_RECORD=$out/killed.rec PAVO_RECORD_MAX=1M timeout -s KILL 1 "${run[@]}" --lib "$record_lib" \
    "$scripts/long_stream.pavo" >/dev/null 2>&1
check "killed mid-run" 0 '^replay: .*: all [0-9]+ calls matched' "${run[@]}" --replay "$out/killed.rec"

# An init that the host failed; two threads sending at once (and the one
# that set the stream up), and an allocation that fails beside a
# neighbour that refuses: replayed in the recorded order, the failed
# allocation on the test build, which a replay loads for it by itself.
if [ "$record_host" != - ]; then
    for scenario in threads heap init; do
        if ! PAVO_RECORD=$out/$scenario.rec PAVO_RECORD_MAX=4M "${emulator[@]}" "$record_host" \
            "$record_lib" template_40 "$scenario" >"$out/$scenario.log" 2>&1; then
            echo "FAILED record $scenario:" && sed 's/^/    /' "$out/$scenario.log"
            failed=1
        fi
    done
    check "two threads" 0 '^replay: .*: all [0-9]+ calls matched, with their results and lines \(3 threads\)$' \
        "${run[@]}" --replay "$out/threads.rec"
    check "neighbours named" 0 '^# init "template_40", neighbour camera_in.out, neighbour display_out.in$' \
        "${run[@]}" --print-recording "$out/threads.rec"
    check "failed allocation" 0 '^replay: .*: all [0-9]+ calls matched' "${run[@]}" --replay "$out/heap.rec"
    check "failed allocation printed" 0 '^fail heap once$' "${run[@]}" --print-recording "$out/heap.rec"
    check "failed init" 0 '^replay: .*: all 1 calls matched' "${run[@]}" --replay "$out/init.rec"
    check "failed init, other stage" 1 '^pavo-run: the replay diverged at call 1 \(thread 1, tid [0-9]+\): init: recorded - with 5 lines, replayed - with 0 lines' \
        "${run[@]}" --lib "$other_stage" --replay "$out/init.rec"
    check "failed allocation, plain build" 2 "'fail heap once': no stage of the row lets its heap allocations fail" \
        "${run[@]}" --lib "$(dirname "$record_lib")/../liborlo_isp_template.so" --replay "$out/heap.rec"
fi

exit $failed
