#!/usr/bin/env bash
# Mutation testing on a sample: the mutants of module/, port/ and util/
# chosen by the commit (successive commits try different ones; before the
# first, by the staged files), each run
# against the stage's suites. Fails on a survivor that
# tests/mutation-equivalent.txt does not list, naming it; the stage guide
# says what to do then. Sized to take under 5 minutes on two cores; the whole
# run is `bash scripts/mutate.sh`.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

seed=$(git -C "$ORLO_ROOT" rev-parse -q --verify HEAD) ||
    seed=$(git -C "$ORLO_ROOT" ls-files --stage | sha1sum | cut -d' ' -f1)
bash "$ORLO_ROOT/scripts/mutate.sh" --sample "${ORLO_MUTATION_SAMPLE:-300}" --seed "$seed"
