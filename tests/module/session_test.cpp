#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "race.h"
#include "tests/support/failure_chains.h"
#include "tests/support/scoped_field.h"
#include "tests/support/stage_test.h"

namespace orlo_test {
namespace {

// A module fresh from init; torn down again by deinit at the end.
class SessionTest : public StageTest
{
protected:
    void SetUp() override
    {
        StageTest::SetUp();
        module_ = table()->init(TEMPLATE_MODULE_NAME);
        ASSERT_NE(module_, nullptr);
        clear_log();
    }

    void TearDown() override
    {
        pavo_test_reset();
        alloc_test_reset();
        if (module_ != nullptr)
            table()->deinit(module_);
        StageTest::TearDown();
    }

    template_priv *priv() const { return static_cast<template_priv *>(module_->module_private); }

    // Session numbers of the module's records, in list order.
    std::vector<uint32_t> sessions() const
    {
        std::vector<uint32_t> ids;
        for (const pavo_list *node = priv()->l_session_params; node != nullptr; node = node->next)
            ids.push_back(static_cast<const session_param *>(node->data)->session_id);
        return ids;
    }

    int32_t start(uint32_t session) { return module_->start_session(module_, session); }
    int32_t stop(uint32_t session) { return module_->stop_session(module_, session); }

    pavo_module *module_ = nullptr;
};

using Ids = std::vector<uint32_t>;

TEST_F(SessionTest, StartAddsOneRecordForTheSession)
{
    EXPECT_EQ(start(7), 1);
    ASSERT_EQ(sessions(), Ids{7});
    const auto *record = static_cast<const session_param *>(priv()->l_session_params->data);
    EXPECT_EQ(record->state, TEMPLATE_SESSION_STATE_IDLE);
    EXPECT_EQ(record->stream_on_count, 0);
    EXPECT_EQ(record->streaming_mode_mask, 0U);
    EXPECT_EQ(record->l_stream_info, nullptr);
    EXPECT_TRUE(mutex_free(module_->lock));
    EXPECT_LOG();
}

TEST_F(SessionTest, StartStopStartAllSucceed)
{
    EXPECT_EQ(start(7), 1);
    EXPECT_EQ(stop(7), 1);
    EXPECT_EQ(priv()->l_session_params, nullptr);
    EXPECT_EQ(start(7), 1);
    EXPECT_EQ(sessions(), Ids{7});
    EXPECT_TRUE(mutex_free(module_->lock));
    EXPECT_LOG();
}

TEST_F(SessionTest, SessionsSideBySideStopIndependently)
{
    EXPECT_EQ(start(3), 1);
    EXPECT_EQ(start(5), 1);
    ASSERT_EQ(sessions(), (Ids{3, 5}));
    const void *five = priv()->l_session_params->next->data;

    EXPECT_EQ(stop(3), 1);
    ASSERT_EQ(sessions(), Ids{5});
    EXPECT_EQ(priv()->l_session_params->data, five);
    EXPECT_EQ(stop(5), 1);
    EXPECT_LOG();
}

TEST_F(SessionTest, HooksRefuseANullModule)
{
    EXPECT_EQ(module_template_start_session(nullptr, 1), 0);
    EXPECT_EQ(module_template_stop_session(nullptr, 1), 0);
    EXPECT_LOG({"module_template_start_session", "failed: module " + pointer_text(nullptr)},
        {"module_template_stop_session", "failed: module " + pointer_text(nullptr)});
}

struct HookFailure {
    const char *label;
    uint32_t started; // a session started beforehand, 0 for none
    std::function<void()> arm;
    bool drop_priv; // the module has lost its template_priv
    bool starts; // start_session, else stop_session
    uint32_t session;
    std::vector<LogLine> lines;
};

void PrintTo(const HookFailure &row, std::ostream *os)
{
    *os << row.label;
}

class SessionHookFailureTest : public SessionTest, public ::testing::WithParamInterface<HookFailure>
{
};

const std::string kNil = pointer_text(nullptr);

const std::function<void()> no_fault = [] {};

// Each failure returns 0, leaves the session list as it was and the module's
// lock free.
TEST_P(SessionHookFailureTest, FailsWithItsLinesAndReleasesTheLock)
{
    const HookFailure &row = GetParam();
    if (row.started != 0) {
        ASSERT_EQ(start(row.started), 1);
    }
    const Ids before = sessions();
    clear_log();
    row.arm();

    int32_t result = 0;
    {
        ScopedField priv(
            module_->module_private, row.drop_priv ? nullptr : module_->module_private);
        result = row.starts ? start(row.session) : stop(row.session);
    }

    EXPECT_EQ(result, 0);
    EXPECT_LOG(row.lines);
    EXPECT_TRUE(mutex_free(module_->lock));
    EXPECT_EQ(sessions(), before);
}

INSTANTIATE_TEST_SUITE_P(Rows, SessionHookFailureTest,
    ::testing::Values(HookFailure{"start_without_template_priv", 0, no_fault, true, true, 7,
                          {{"module_template_start_session", "failed: template_priv " + kNil},
                              {"module_template_start_session", "failed"}}},
        HookFailure{"start_twice", 7, no_fault, false, true, 7,
            start_failure("failed: session id 7 already present")},
        HookFailure{"start_record_allocation", 0, [] { alloc_test_fail(0, 0); }, false, true, 7,
            start_failure("failed: session_param " + kNil)},
        HookFailure{"start_list_append", 7, [] { pavo_test_fail(PAVO_TEST_LIST_APPEND, 0, 0); },
            false, true, 8, start_failure("failed: l_session_param " + kNil)},
        HookFailure{"stop_without_template_priv", 7, no_fault, true, false, 7,
            {{"module_template_stop_session", "failed: template_priv " + kNil}}},
        HookFailure{"stop_never_started", 0, no_fault, false, false, 7,
            stop_failure("failed: template->l_session_params " + kNil)},
        HookFailure{"stop_other_session", 7, no_fault, false, false, 8,
            stop_failure("failed: l_session_param " + kNil)}),
    [](const ::testing::TestParamInfo<HookFailure> &row) { return row.param.label; });

// Host threads start one session number at once, round after round. The
// registry's search for a present record and its append are one step under
// the module's lock: were they not, two threads could each find no record
// and each append one.
TEST_F(SessionTest, RacingStartsOfOneSessionMakeOneRecord)
{
    constexpr int kRounds = 20000;
    constexpr uint32_t kSession = 7;
    const uint32_t threads = racing_threads();
    std::vector<LogLine> refusals;
    for (uint32_t t = 1; t < threads; ++t) {
        std::vector<LogLine> chain = start_failure("failed: session id 7 already present");
        refusals.insert(refusals.end(), chain.begin(), chain.end());
    }

    SpinningLock spinning(module_->lock);
    std::vector<int32_t> results(threads, -1);
    race_rounds(
        threads, kRounds, [&](uint32_t t) { results[t] = start(kSession); },
        [&](int round) {
            uint32_t started = 0;
            for (int32_t result : results)
                started += result == 1 ? 1 : 0;
            EXPECT_EQ(started, 1U) << "round " << round;
            // Each refusal writes its chain whole, under the lock.
            EXPECT_EQ(log_lines(), refusals) << "round " << round;
            const Ids listed = sessions();
            EXPECT_EQ(listed, Ids{kSession}) << "round " << round;
            for (size_t n = 0; n < listed.size(); ++n)
                stop(kSession);
            clear_log();
            return !HasFailure();
        });
}

// Records of sessions the host never stopped go with the module, but the
// stream descriptions they still list stay the host's.
TEST_F(SessionTest, DeinitReleasesSessionsNeverStopped)
{
    pavo_stream_info streams[2] = {
        standin::make_stream_info(PAVO_IDENTITY(2, 1), 1),
        standin::make_stream_info(PAVO_IDENTITY(2, 2), 3),
    };
    pavo_stream_info copies[2];
    memcpy(copies, streams, sizeof(streams));

    for (uint32_t session : {1U, 2U, 3U})
        ASSERT_EQ(start(session), 1);
    session_param *two = nullptr;
    ASSERT_EQ(template_util_get_session_param(priv(), 2, &two), 1);
    for (pavo_stream_info &stream : streams)
        ASSERT_EQ(template_util_append_stream_info(two, &stream), 1);

    table()->deinit(module_);
    module_ = nullptr;

    EXPECT_LOG();
    EXPECT_EQ(memcmp(copies, streams, sizeof(streams)), 0);
    // The fixture checks that no record or list node is left over.
}

// A host that keeps the nodes it is asked to remove: deinit passes over each
// kept session, logging it, and releases the sessions behind it; every kept
// record is left whole and listed, each met once, in the list it hands back.
TEST_F(SessionTest, DeinitPassesOverNodesTheHostKeeps)
{
    struct Case {
        const char *name;
        bool keep_all;
        std::vector<uint32_t> kept;
    };
    const Case cases[] = {
        {"the first node kept", false, {1}},
        {"every node kept", true, {1, 2, 3}},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (module_ == nullptr)
            module_ = table()->init(TEMPLATE_MODULE_NAME);
        ASSERT_NE(module_, nullptr);
        for (uint32_t session : {1U, 2U, 3U})
            ASSERT_EQ(start(session), 1);
        std::vector<LogLine> expected;
        for (const pavo_list *node = priv()->l_session_params; node != nullptr; node = node->next) {
            auto *record = static_cast<session_param *>(node->data);
            if (std::find(c.kept.begin(), c.kept.end(), record->session_id) == c.kept.end())
                continue;
            expected.push_back({"template_util_remove_session_param",
                "failed: pavo_list_remove " + pointer_text(record)});
            expected.push_back({"module_template_deinit",
                "failed: template_util_remove_session_param " + pointer_text(record)});
        }
        pavo_list *left = priv()->l_session_params;
        clear_log();

        pavo_test_keep_list_node(0, c.keep_all ? 1 : 0);
        table()->deinit(module_);
        module_ = nullptr;
        pavo_test_reset();

        EXPECT_EQ(log_lines(), expected);
        // With the module gone, only the kept records and their nodes live.
        const auto kept = static_cast<int32_t>(c.kept.size());
        EXPECT_EQ(alloc_test_live(), kept);
        EXPECT_EQ(pavo_test_live_list_nodes(), kept);
        template_priv orphan{left};
        std::vector<uint32_t> listed;
        for (const pavo_list *node = left; node != nullptr; node = node->next)
            listed.push_back(static_cast<session_param *>(node->data)->session_id);
        EXPECT_EQ(listed, c.kept);
        for (uint32_t session : listed)
            EXPECT_EQ(template_util_remove_session_param(&orphan, session), 1);
        EXPECT_EQ(orphan.l_session_params, nullptr);
    }
    // The fixture checks that nothing is left over.
}

} // namespace
} // namespace orlo_test
