// Runs a script's steps against a built pipeline: calls each hook, prints its
// line, checks each expectation, and keeps what the summary and the graph
// need. One StepRunner per pipeline; a fresh run takes a fresh pair.
//
// Thread model: one thread, the one that built the pipeline.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pipeline.h"
#include "row.h"
#include "runner.h"
#include "script.h"
#include "script_faults.h"

namespace pavo_run {

// What a run leaves for the summary, the graph and the exit status.
struct RunRecord {
    Snapshot live; // each stage as it was last seen standing
    std::set<std::pair<std::string, std::string>> links; // (port, peer) seen at any point
    std::set<size_t> paired_ever; // places of the stages whose ports were paired at any point
    // Events and frames the stages passed over each (port, peer) link.
    std::map<std::pair<std::string, std::string>, uint64_t> crossed;
    std::vector<std::string> failures; // "NAME:LINE: step: what", in order
    size_t expectations = 0;
    size_t failed_expectations = 0;
    int interrupted_at = 0; // the line of the step SIGINT stopped after, or 0
};

class StepRunner
{
public:
    StepRunner(Pipeline &pipeline, const Script &script, const Options &options, std::ostream &out,
        std::ostream &err, RunRecord &record);

    // Every step of the script, then deinit of each stage the script left
    // standing. SIGINT stops it after the step under way, before those.
    void run_all();
    // Copies each stage still standing into the record, as the run left it.
    void keep_standing();
    void run_step(const Step &step);

private:
    using LogEntry = LoggedLine;

    bool stopped_by_inspector();
    void seen(size_t place, const StageSnapshot &stage);
    void update(Snapshot &before, Snapshot &after);
    void reach(const Step &step);
    void count_crossings();
    void drop_log();
    void record_failure(const Step &step, const std::string &what);
    std::vector<LogEntry> take_log();
    int64_t call(const Step &step, bool &has_result, std::string &trouble);
    template <typename Hook>
    int64_t traced(const char *name, const char *category, const pavo_port *port, const Step &step,
        bool has_result, Hook &&hook);
    int64_t send_events(const Step &step, pavo_port *port, std::string &trouble);
    void stream_frames(const Step &on);
    bool check(const Step &step, std::string &found);
    bool check_session(const Step &step, std::string &found) const;
    bool check_port(const Step &step, std::string &found) const;
    std::string log_text() const;
    size_t stage_of(const std::string &ref) const;
    pavo_port *port_of(Port port, const std::string &stage) const;
    NeighbourModule &neighbour_of(Neighbour name) const;
    pavo_port *peer_of(Endpoint peer, const std::string &stage) const;
    std::string endpoint_text(Endpoint endpoint, const std::string &stage) const;

    Pipeline &pipeline_;
    const Script &script_;
    const Options &options_;
    std::ostream &out_;
    std::ostream &err_;
    RunRecord &record_;
    size_t column_;
    RowNames names_; // of the stages, for their references
    size_t current_ = 0; // the stage module steps and bare port names reach
    std::deque<pavo_stream_info> stream_infos_; // the stage keeps them by reference
    Snapshot last_; // after the last hook step
    std::optional<int64_t> last_result_;
    std::vector<LogEntry> last_log_;
    uint64_t dropped_lines_ = 0; // of the repetitions before the last
    uint32_t stopped_after_ = 0; // repetitions run when SIGINT stopped the step, or 0
    uint64_t delivered_[2][2] = {{0, 0}, {0, 0}}; // [neighbour][direction], counted so far
    bool inspector_said_ = false;
    bool diverged_ = false; // the check stopped the run
    ScriptFaults faults_; // disarmed with the runner, once every stage is gone
};

} // namespace pavo_run
