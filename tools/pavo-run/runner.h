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
};

// Exit statuses.
constexpr int kExitHeld = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadInput = 2;

// Builds the pipeline around a stage made through `table`, runs the script
// and tears everything down. `dot` may be null. Returns kExitHeld when every
// expectation held, kExitFailed otherwise.
int run_script(const template_entry_table *table, const Script &script, const Options &options,
    std::ostream &out, std::ostream &err, std::ostream *dot);

} // namespace pavo_run
