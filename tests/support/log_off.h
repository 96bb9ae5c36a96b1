// Results and state must not depend on the debug log: a run is made twice,
// on a fresh host and heap each time, with the log on and with it off, and
// what it noted must be the same both times, with not one call of
// cam_debug_log while the log is off.
//
// Thread-bound: runs on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/stage_test.h"

namespace orlo_test {

// What a run left, field by field, named so that a difference reads.
class Outcome
{
public:
    void note(std::string name, int64_t value) { fields_.emplace_back(std::move(name), value); }
    const std::vector<std::pair<std::string, int64_t>> &fields() const { return fields_; }

private:
    std::vector<std::pair<std::string, int64_t>> fields_;
};

// Notes what the host and the heap still hold.
inline void note_holdings(Outcome &out)
{
    out.note("host modules", pavo_test_live_modules());
    out.note("host ports", pavo_test_live_ports());
    out.note("host list nodes", pavo_test_live_list_nodes());
    out.note("stage heap blocks", alloc_test_live());
}

inline Outcome run_with_log(const std::function<void(Outcome &)> &run, bool on)
{
    pavo_test_reset();
    alloc_test_reset();
    cam_test_log_enable(on ? 1 : 0);
    cam_test_log_clear();
    Outcome out;
    run(out);
    note_holdings(out);
    return out;
}

// Runs `run` with the log on and off and compares; returns the lines it
// wrote with the log on.
inline std::vector<LogLine> expect_alike_with_log_off(const std::function<void(Outcome &)> &run)
{
    const Outcome with_log = run_with_log(run, true);
    const std::vector<LogLine> lines = log_lines();
    const Outcome without_log = run_with_log(run, false);
    EXPECT_EQ(cam_test_log_calls(), 0U) << "cam_debug_log called with the log off";
    cam_test_log_enable(1);
    cam_test_log_clear();

    const auto &on = with_log.fields();
    const auto &off = without_log.fields();
    EXPECT_EQ(on.size(), off.size()) << "the runs noted different fields";
    for (size_t i = 0; i < on.size() && i < off.size(); ++i) {
        EXPECT_EQ(on[i].first, off[i].first) << "field " << i;
        EXPECT_EQ(on[i].second, off[i].second) << on[i].first << ", with the log on and off";
    }
    return lines;
}

} // namespace orlo_test
