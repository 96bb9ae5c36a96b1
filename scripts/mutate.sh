#!/usr/bin/env bash
# Mutation testing of the stage: every single-token and single-statement
# change of module/, port/ and util/ (relational and logical operators
# flipped, `!` removed, constants changed, results swapped, a statement
# deleted, two adjacent statements swapped, a condition made constant; not in
# comments, strings, preprocessor lines or guards marked GCOVR_EXCL), each
# compiled into a scratch copy of the test build and run against the stage's
# suites with a time limit, as many at once as ORLO_JOBS. Prints killed,
# timed out, survived, equivalent (a survivor listed in
# tests/mutation-equivalent.txt) and did not build per folder, the score and
# every survivor not in the list, and exits 1 when there is one (or an entry
# of the list that no mutant of the files run matches: found before running).
#
#   scripts/mutate.sh                      all mutants
#   scripts/mutate.sh --sample N --seed S  a sample of N, the same for the same S
#   scripts/mutate.sh --file port/port.cpp the mutants of one file
#   scripts/mutate.sh --list               print the mutants, run nothing
#   --timeout SECONDS (30) for one mutant's suites, --verbose lists the
#   equivalent survivors too.
#
# Results go to build-ci/mutation/results-<hash of the tracked files>.jsonl:
# a run stopped part way resumes where it stopped while no tracked file has
# changed. The native tree is build-ci/native, the native step's.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

need_base_packages
need_packages python3
build_native_targets orlo_isp_template_testing util_tests module_tests pipeline_tests fault_tests \
    port_tests stress_tests >/dev/null
exec python3 "$ORLO_ROOT/scripts/mutate.py" --root "$ORLO_ROOT" --build "$ORLO_ROOT/build-ci/native" \
    --work "$ORLO_ROOT/build-ci/mutation" --equivalents "$ORLO_ROOT/tests/mutation-equivalent.txt" \
    --jobs "$ORLO_JOBS" "$@"
