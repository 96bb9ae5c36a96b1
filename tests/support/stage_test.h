// Shared fixture of the stage's tests: a clean stand-in host and heap for
// every test, the debug log captured, and nothing left held or leaked at the
// end of it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_test.h"
#include "cam_debug_test.h"
#include "held_lock.h"
#include "module/module.h"
#include "orlo_isp_template.h"
#include "pavo_test.h"
#include "port/port.h"
#include "sweep_listener.h"
#include "tests/support/pipeline.h"
#include "util/util.h"

namespace orlo_test {

// One captured log line as a test compares it: the writing function and the
// formatted message.
struct LogLine {
    std::string func;
    std::string message;
    bool operator==(const LogLine &other) const
    {
        return func == other.func && message == other.message;
    }
};

void PrintTo(const LogLine &line, std::ostream *os);

// The lines captured since the last clear, in order.
std::vector<LogLine> log_lines();

// The same, every non-null pointer written "%p": for lines that name
// addresses a test cannot know (the host's records, the stage's locals).
std::vector<LogLine> log_lines_any_pointer();

// "%p" as the platform prints it, so that expected lines can name pointers.
std::string pointer_text(const void *pointer);

class StageTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Forgets the lines captured so far.
    void clear_log() { cam_test_log_clear(); }

    const template_entry_table *table() const { return module_open(); }

private:
    int32_t modules_ = 0;
    int32_t ports_ = 0;
    int32_t nodes_ = 0;
    int32_t blocks_ = 0;
    uint32_t zero_sized_ = 0;
    uint32_t dead_ports_written_ = 0;
    uint32_t mutex_misuses_ = 0;
};

// A stage in its three-module pipeline, with helpers to run the road of one
// stream.
class PipelineTest : public StageTest
{
protected:
    void SetUp() override;
    void TearDown() override;

    standin::Pipeline &pipe() { return *pipeline_; }
    // Starts `session` and reserves `info` on `port`, expecting both to pass.
    void start_and_reserve(uint32_t session, pavo_port *port, pavo_stream_info *info);

private:
    standin::Pipeline *pipeline_ = nullptr;
};

} // namespace orlo_test

#define EXPECT_LOG(...)                                                                            \
    EXPECT_EQ(::orlo_test::log_lines(), (std::vector<::orlo_test::LogLine>{__VA_ARGS__}))
