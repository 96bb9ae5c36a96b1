// A recording of a stage's calls (kit/record) made into pavo-run's script
// language, and the check of a replay against the recording. The script is
// what --print-recording prints and --replay runs: each call the host made
// as a step, the host's answers as the steps before it (a neighbour's
// refusal, a host service's failure) and what the stage did as the
// expectations after it.
//
// Thread model: one thread, the runner's. The recorded threads' calls are
// replayed on it, one after the other in their recorded order.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "runner.h"
#include "script.h"

namespace pavo_run {

class Replay final : public StepCheck
{
public:
    // Reads the recording at `path` and makes its script; false, with
    // `error` ("PATH: what is wrong"), for a file that is no recording, is
    // damaged, or holds what pavo-run cannot replay.
    bool load(const std::string &path, std::string &error);

    const std::string &text() const { return text_; }
    // The script parsed, named as the recording's path, however long.
    bool script(Script &script, std::string &error) const;
    // The name the host gave init, and the neighbours' names as recorded
    // (none on a device, whose host names none).
    const std::string &module_name() const { return module_name_; }
    const NeighbourNames &neighbour_names() const { return neighbour_names_; }
    // A heap allocation failed in the recording: only a test build of the
    // stage can fail one again.
    bool needs_heap() const { return needs_heap_; }
    // What the reader noted of the file (a torn record, a call the process
    // died in, the cap) and what the replay cannot do alike; said before a
    // replay and at the head of the printed script.
    const std::vector<std::string> &notes() const { return notes_; }

    void initialising(const std::vector<StageEntry> &row) override;
    bool init_refused(
        const std::vector<LoggedLine> &lines, std::ostream &out, std::string &why) override;
    bool initialised(
        const std::vector<LoggedLine> &lines, std::ostream &out, std::string &why) override;
    bool returned(const Step &step, const StepOutcome &outcome, const Pipeline &pipeline,
        std::ostream &out, std::string &why) override;
    int finish(int status, std::ostream &out) override;

    // What a hook step of the script expects, from the recording.
    struct Expected {
        std::string call; // "call 17 (thread 2, tid 4242): event_func at sink ..."
        uint32_t count = 1; // repeats the step stands for
        bool finished = true; // false: the process died inside it
        bool log_on = true; // the host's log was on: the lines were recorded
        bool has_result = false;
        int32_t result = 0;
        std::vector<LoggedLine> lines;
        uint64_t arrivals[2] = {0, 0}; // events the stage sent each neighbour
        // Failures the fail steps before it make strike: the recorded ones,
        // but for the list nodes kept, which the host does not count.
        uint64_t injected = 0;
    };

private:
    // The failures that struck during init.
    uint64_t disarm_init();
    bool init_diverged(const char *recorded, const char *replayed,
        const std::vector<LoggedLine> &lines, std::ostream &out, std::string &why);
    bool check(const Expected &expected, const StepOutcome &outcome, const uint64_t *arrivals,
        std::ostream &out, std::string &why);

    std::string path_;
    std::string text_;
    std::string module_name_;
    NeighbourNames neighbour_names_;
    bool needs_heap_ = false;
    std::vector<std::string> notes_;
    Expected init_;
    bool init_refused_ = false; // the recorded init returned null
    std::vector<Step> init_fails_; // the host's failures during init
    bool init_armed_ = false; // init_fails_ armed while the stage's init runs
    std::vector<Expected> calls_;
    std::unordered_map<int, size_t> by_line_; // a hook step's line: its call
    uint64_t seen_[2] = {0, 0}; // neighbours' arrivals before the step
    uint64_t replayed_ = 0; // calls replayed and matched
    uint64_t recorded_ = 0; // calls the script stands for
    uint32_t threads_ = 0;
    bool diverged_ = false;
};

} // namespace pavo_run
