// Runs a parsed scenario against a row of stages in a pipeline on the
// stand-in host: an upstream neighbour, the stages, a downstream neighbour.
// The pieces: pipeline.h builds it, steps.h runs the steps, report.h prints
// what they changed and the summary, graph.h draws it.
//
// Thread model: one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "pavo.h"
#include "script.h"

namespace pavo_run {

class Trace;

// Follows a run from outside, for the fault sweep: told where the run goes
// next (init, each hook step, the teardown) and what each hook step returned.
class RunObserver
{
public:
    virtual void entering(const std::string &where) = 0;
    virtual void returned(std::optional<int64_t> result) = 0;

protected:
    ~RunObserver() = default;
};

class Pipeline;
struct StageEntry;

// The host's names of the neighbours' modules and ports, upstream first.
struct NeighbourNames {
    std::string module[2];
    std::string port[2];
};

// A line the stage logged: the function that wrote it and its message.
struct LoggedLine {
    std::string func;
    std::string message;
};

// What a hook step did: its result (none for a hook without one), the lines
// of its last repetition, and the failures of the script's fail steps that
// struck during it.
struct StepOutcome {
    std::optional<int64_t> result;
    const std::vector<LoggedLine> &lines;
    uint64_t injected = 0;
};

// Follows a run's hook steps as they return, for --replay, which checks each
// against a recording; told init's lines first. False, with `why` and what it
// printed on `out`, stops the run there: the steps after it do not run, the
// stages are deinitialised and the run fails.
class StepCheck
{
public:
    // Before the stages' init, and when one refused, with its lines: false,
    // with `why`, when the recording's did not.
    virtual void initialising(const std::vector<StageEntry> &row) = 0;
    virtual bool init_refused(
        const std::vector<LoggedLine> &lines, std::ostream &out, std::string &why)
        = 0;
    virtual bool initialised(
        const std::vector<LoggedLine> &lines, std::ostream &out, std::string &why)
        = 0;
    virtual bool returned(const Step &step, const StepOutcome &outcome, const Pipeline &pipeline,
        std::ostream &out, std::string &why)
        = 0;
    // Says the verdict of the run that ended with `status`; the exit status.
    virtual int finish(int status, std::ostream &out) = 0;

protected:
    ~StepCheck() = default;
};

struct Options {
    bool log = false; // print the stage's log lines under their step
    std::string dot_path; // write the pipeline as a Graphviz graph here
    uint32_t frames = 0; // module events streamed after each stream on
    bool progress = false; // a sign of life on the error stream during long steps
    RunObserver *observer = nullptr; // not owned; null when nobody follows
    Trace *trace = nullptr; // not owned; null without --trace
    StepCheck *check = nullptr; // not owned; null but for --replay
    NeighbourNames neighbour_names; // the host's, for a replay as recorded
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

struct StageEntry;

// Builds the pipeline around the stages of `row`, upstream first, runs the
// script and tears everything down. `dot` may be null. Returns kExitHeld
// when every expectation held, kExitFailed when one did not,
// kExitInterrupted after SIGINT, and kExitBadInput, before anything runs,
// when the script names a stage the row lacks, or one after its deinit.
int run_script(const std::vector<StageEntry> &row, const Script &script, const Options &options,
    std::ostream &out, std::ostream &err, std::ostream *dot);

} // namespace pavo_run
