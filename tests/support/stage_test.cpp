/*
 * Fixtures that check each test for leaks, and helpers that read the captured log.
 * StageTest::SetUp resets the host and heap and notes their counters; TearDown compares them with
 * the values at the end. PipelineTest builds its pipeline inside that span, so whatever the stage
 * fails to release counts against the test. The fault sweep gets the stage's init and deinit and a
 * check for session mutexes still held.
 */
#include "tests/support/stage_test.h"

#include <cstdio>
#include <ostream>
#include <regex>

namespace orlo_test {

namespace {

// The stage's own locks: each session's mutex.
void held_session_locks(pavo_module *module, std::vector<std::string> *faults)
{
    const auto *priv = static_cast<const template_priv *>(module->module_private);
    if (priv == nullptr)
        return;
    for (const pavo_list *node = priv->l_session_params; node != nullptr; node = node->next) {
        auto *session = static_cast<session_param *>(node->data);
        if (session != nullptr && !mutex_free(session->mutex))
            faults->push_back("session mutex held");
    }
}

// With ORLO_FAULT_SWEEP set, the program is one run of the kit's fault
// sweep; installed before main, so that the sweep sees the first test start.
const bool g_fault_sweep
    = install_fault_sweep({module_open()->init, module_open()->deinit, held_session_locks});

} // namespace

void PrintTo(const LogLine &line, std::ostream *os)
{
    *os << line.func << ": \"" << line.message << "\"";
}

std::vector<LogLine> log_lines()
{
    std::vector<LogLine> lines;
    cam_test_log_line line;
    for (size_t i = 0; cam_test_log_get(i, &line); ++i)
        lines.push_back({line.func, line.message});
    return lines;
}

std::vector<LogLine> log_lines_any_pointer()
{
    std::vector<LogLine> lines = log_lines();
    // Only lowercase hex after 0x matches: "port 0x7f10" becomes "port %p", while a null printed
    // in another form stays as it is.
    static const std::regex pointer("0x[0-9a-f]+");
    for (LogLine &line : lines)
        line.message = std::regex_replace(line.message, pointer, "%p");
    return lines;
}

std::string pointer_text(const void *pointer)
{
    char text[32];
    // The text of %p depends on the C library, above all for null, so expected lines take it from
    // here instead of spelling it out.
    snprintf(text, sizeof(text), "%p", pointer);
    return text;
}

void StageTest::SetUp()
{
    pavo_test_reset();
    alloc_test_reset();
    cam_test_log_echo(0);
    cam_test_log_enable(1);
    cam_test_log_capture(1);
    cam_test_log_clear();
    // Baselines, not zeros: with 3 blocks live here, 3 at the end pass and 4 fail.
    modules_ = pavo_test_live_modules();
    ports_ = pavo_test_live_ports();
    nodes_ = pavo_test_live_list_nodes();
    blocks_ = alloc_test_live();
    zero_sized_ = alloc_test_zero_sized();
    dead_ports_written_ = pavo_test_dead_ports_written();
    mutex_misuses_ = alloc_test_mutex_misuses();
}

void StageTest::TearDown()
{
    pavo_test_reset();
    alloc_test_reset();
    EXPECT_EQ(pavo_test_live_modules(), modules_) << "host modules leaked";
    EXPECT_EQ(pavo_test_live_ports(), ports_) << "host ports leaked";
    EXPECT_EQ(pavo_test_live_list_nodes(), nodes_) << "host list nodes leaked";
    EXPECT_EQ(alloc_test_live(), blocks_) << "stage heap blocks leaked";
    EXPECT_EQ(alloc_test_zero_sized(), zero_sized_) << "stage heap blocks of no bytes";
    EXPECT_EQ(pavo_test_dead_ports_written(), dead_ports_written_)
        << "a host port written to after its destruction";
    EXPECT_EQ(alloc_test_mutex_misuses(), mutex_misuses_)
        << "a stage mutex destroyed after its block was freed, never initialised, or not at all";
    cam_test_log_capture(0);
    cam_test_log_clear();
}

void PipelineTest::SetUp()
{
    StageTest::SetUp();
    // Built after the base SetUp has taken its baselines; otherwise its own allocations would be
    // part of them.
    pipeline_ = new standin::Pipeline(table());
    ASSERT_TRUE(pipeline_->valid());
    ASSERT_TRUE(pipeline_->upstream().valid());
    ASSERT_TRUE(pipeline_->downstream().valid());
    clear_log();
}

void PipelineTest::TearDown()
{
    // Must come before the base TearDown, which would report a living pipeline as leaked.
    delete pipeline_;
    pipeline_ = nullptr;
    StageTest::TearDown();
}

void PipelineTest::start_and_reserve(uint32_t session, pavo_port *port, pavo_stream_info *info)
{
    // A failed ASSERT leaves only this helper, so the caller has to check for a fatal failure
    // itself before going on.
    ASSERT_EQ(pipe().start_session(session), 1);
    ASSERT_EQ(pipe().reserve(port, info), 1);
}

} // namespace orlo_test
