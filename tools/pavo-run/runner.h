// Runs a parsed scenario against the stage in a three-module pipeline on the
// stand-in host: an upstream neighbour, the stage, a downstream neighbour.
// The pieces: pipeline.h builds it, steps.h runs the steps, report.h prints
// what they changed and the summary, graph.h draws it.
//
// Thread model: one thread.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "orlo_isp_template.h"
#include "script.h"

namespace pavo_run {

struct Options {
    bool log = false; // print the stage's log lines under their step
    std::string dot_path; // write the pipeline as a Graphviz graph here
    uint32_t frames = 0; // module events streamed after each stream on
    bool progress = false; // a sign of life on the error stream during long steps
};

// Exit statuses.
constexpr int kExitHeld = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadInput = 2;
constexpr int kExitToolFailed = 3;
constexpr int kExitInterrupted = 130; // as a shell reports death by SIGINT

// Asks a run to stop after the step under way; safe in a signal handler.
void request_interrupt();
bool interrupted();
void clear_interrupt();

class StageLibrary;

// Builds the pipeline around a stage made through `library`'s table, runs the
// script and tears everything down. `dot` may be null. Returns kExitHeld when
// every expectation held, kExitFailed when one did not, kExitInterrupted
// after SIGINT.
int run_script(const StageLibrary &library, const Script &script, const Options &options,
    std::ostream &out, std::ostream &err, std::ostream *dot);

} // namespace pavo_run
