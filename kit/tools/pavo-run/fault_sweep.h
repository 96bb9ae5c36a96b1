// pavo-run --fault-sweep: a script run once for every failure point its
// stages reach (the k-th heap allocation of a stage, where the library is the
// test build, and the k-th call a stage makes of each host service that can
// fail), failing once and failing for good, with one table row per point.
//
// Thread model: one thread; the stand-in's notifications come on it, in the
// child process that makes the runs.
#pragma once

#include <ostream>
#include <vector>

#include "row.h"
#include "script.h"

namespace pavo_run {

// Returns kExitHeld when every run ended sound: no crash, no hang, nothing
// leaked or left locked, the failure reported (a 0 result where the step has
// one, and a first line after the fault that begins "failed: "); kExitFailed
// otherwise. The stages are loaded and the runs made in a child process: a
// crash or a hang (loading included) ends the sweep there, with the rows so
// far and that run's. A script or stage the run without a fault refuses gets
// the plain run's status and message on `err`; SIGINT gives kExitInterrupted
// after the rows so far.
int fault_sweep(const std::vector<StageOption> &stages, const Script &script, std::ostream &out,
    std::ostream &err);

} // namespace pavo_run
