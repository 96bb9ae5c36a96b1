#!/usr/bin/env bash
# Builds every configuration of the project and passes every test: each step
# of scripts/ci runs in turn and the first failure stops the run.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

need_base_packages
started=$(date +%s)
for script in "$ORLO_ROOT"/scripts/ci/[0-9][0-9]-*.sh; do
    step_started=$(date +%s)
    step "$(basename "$script" .sh)"
    bash "$script"
    echo "--- $(basename "$script" .sh): $(($(date +%s) - step_started)) s"
done
echo
echo "all steps passed in $(($(date +%s) - started)) s"
