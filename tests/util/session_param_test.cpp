/*
 * Exercises the calls that create, find and remove session records in the list headed by
 * l_session_params, on a template_priv that the fixture owns. The tests make the calls directly
 * and then check the return value, the out-pointer, the list and the log lines. Helpers on the
 * host and allocator side refuse an append, fail an allocation or keep a list node, so the failing
 * paths are followed as closely as the plain ones. Live nodes, live blocks and mutex misuses are
 * judged as differences from a count taken earlier in the same test. Records still listed at the
 * end are removed in TearDown, after those helpers have been reset.
 */
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/stage_test.h"

namespace orlo_test {
namespace {

const std::string kNil = pointer_text(nullptr);

// A template_priv of the test's own; records left at the end are removed.
class SessionParamTest : public StageTest
{
protected:
    void TearDown() override
    {
        // Both resets come before the removals below: a removal that returns 0 ends the loop and
        // would leave records listed.
        pavo_test_reset();
        alloc_test_reset();
        // Takes the head each time and removes it by its own session number. Without the break, a
        // removal that does not succeed would leave the same head in place and the loop would
        // never end.
        while (priv_.l_session_params != nullptr) {
            auto *record = static_cast<session_param *>(priv_.l_session_params->data);
            if (!template_util_remove_session_param(&priv_, record->session_id))
                break;
        }
        StageTest::TearDown();
    }

    // Yields null when the call fails without writing its out-pointer, so tests that dereference
    // the result assert on it first. The check is an EXPECT because a gtest ASSERT returns without
    // a value and cannot stand in a function that returns one.
    session_param *create(uint32_t session)
    {
        session_param *record = nullptr;
        EXPECT_EQ(template_util_create_session_param(&priv_, session, &record), 1) << session;
        return record;
    }

    size_t length() const { return pavo_test_list_length(priv_.l_session_params); }

    // Value-initialised, so the list head starts out null, which is how the calls under test see
    // an empty list.
    template_priv priv_{};
};

// A value a call must leave in an out-pointer.
session_param *const kUntouched = reinterpret_cast<session_param *>(0x5eed);

TEST_F(SessionParamTest, CreateAppendsAZeroFilledRecord)
{
    // Starting from the marker value shows that the call really wrote the pointer; left alone, it
    // would not equal the list's data below.
    session_param *record = kUntouched;
    ASSERT_EQ(template_util_create_session_param(&priv_, 7, &record), 1);

    ASSERT_EQ(length(), 1U);
    EXPECT_EQ(priv_.l_session_params->data, record);
    EXPECT_EQ(record->session_id, 7U);
    EXPECT_EQ(record->state, TEMPLATE_SESSION_STATE_IDLE);
    EXPECT_EQ(record->stream_on_count, 0);
    EXPECT_EQ(record->streaming_mode_mask, 0U);
    EXPECT_EQ(record->l_stream_info, nullptr);
    // Zero filling says nothing about the mutex, so it is checked apart: the new record must come
    // back with it unlocked.
    EXPECT_TRUE(mutex_free(record->mutex));
    EXPECT_LOG();
}

TEST_F(SessionParamTest, RecordsKeepStartOrderAndGetFindsEach)
{
    session_param *three = create(3);
    session_param *five = create(5);
    session_param *nine = create(9);
    ASSERT_EQ(length(), 3U);
    EXPECT_EQ(priv_.l_session_params->data, three);
    EXPECT_EQ(priv_.l_session_params->next->data, five);

    // Looks up the head, the middle and the tail, so a search that stops after the first node
    // shows. Get must hand out the listed record itself, not a copy.
    for (session_param *record : {three, five, nine}) {
        session_param *found = nullptr;
        EXPECT_EQ(template_util_get_session_param(&priv_, record->session_id, &found), 1);
        EXPECT_EQ(found, record);
    }
    EXPECT_LOG();
}

TEST_F(SessionParamTest, CreateOfAPresentSessionChangesNothing)
{
    session_param *first = create(7);
    ASSERT_NE(first, nullptr);
    // A count of 4 marks the record. If the second create replaced the record or filled it with
    // zeros again, the count would read 0 at the end.
    first->stream_on_count = 4;
    session_param *record = kUntouched;

    EXPECT_EQ(template_util_create_session_param(&priv_, 7, &record), 0);

    EXPECT_LOG({"template_util_create_session_param", "failed: session id 7 already present"});
    EXPECT_EQ(record, kUntouched);
    ASSERT_EQ(length(), 1U);
    EXPECT_EQ(priv_.l_session_params->data, first);
    EXPECT_EQ(first->stream_on_count, 4);
}

// Parameter: whether the host refuses the append (else the allocation fails).
class SessionCreateFailureTest : public SessionParamTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(SessionCreateFailureTest, LeavesTheListAndOutPointerAndNoRecord)
{
    // The list already holds a record, so a null result from the append that went straight into
    // the list head would lose session 3 and show in the head and length checks.
    session_param *other = create(3);
    const pavo_list *head = priv_.l_session_params;
    clear_log();
    if (GetParam())
        pavo_test_fail(PAVO_TEST_LIST_APPEND, 0, 0);
    else
        alloc_test_fail(0, 0);

    // Taken after the set-up, so that just the failing create can change the number.
    const uint32_t misuses = alloc_test_mutex_misuses();

    session_param *record = kUntouched;
    EXPECT_EQ(template_util_create_session_param(&priv_, 4, &record), 0);

    EXPECT_LOG({"template_util_create_session_param",
        (GetParam() ? "failed: l_session_param " : "failed: session_param ") + kNil});
    // A refused append destroys the record's mutex, and then frees the record.
    EXPECT_EQ(alloc_test_mutex_misuses(), misuses);
    EXPECT_EQ(record, kUntouched);
    EXPECT_EQ(priv_.l_session_params, head);
    ASSERT_EQ(length(), 1U);
    EXPECT_EQ(priv_.l_session_params->data, other);
}

// Bool() yields false and then true: the failed allocation runs first, the refused append second.
INSTANTIATE_TEST_SUITE_P(Append, SessionCreateFailureTest, ::testing::Bool());

TEST_F(SessionParamTest, EmptyListAndAbsentSessionAreToldApart)
{
    // One pointer goes through both halves of the test, so the check near the end covers the
    // failed lookup in the empty list and the one in the list that holds session 3.
    session_param *record = kUntouched;
    EXPECT_EQ(template_util_get_session_param(&priv_, 4, &record), 0);
    EXPECT_EQ(template_util_remove_session_param(&priv_, 4), 0);
    EXPECT_LOG({"template_util_get_session_param", "failed: template->l_session_params " + kNil},
        {"template_util_remove_session_param", "failed: template->l_session_params " + kNil});

    // With session 3 listed the list is no longer empty, so asking for 4 now gets past the
    // empty-list check and fails in the search, which has its own log lines.
    create(3);
    clear_log();
    EXPECT_EQ(template_util_get_session_param(&priv_, 4, &record), 0);
    EXPECT_EQ(template_util_remove_session_param(&priv_, 4), 0);
    EXPECT_LOG(
        {"template_util_get_session_param", "failed: session_param not found for session id 4"},
        {"template_util_remove_session_param", "failed: l_session_param " + kNil});
    EXPECT_EQ(record, kUntouched);
    EXPECT_EQ(length(), 1U);
}

TEST_F(SessionParamTest, RemovingTheOnlyRecordEmptiesTheList)
{
    create(3);

    EXPECT_EQ(template_util_remove_session_param(&priv_, 3), 1);
    // The head must go back to null and not keep pointing at the node that was given back. The
    // lookup below depends on it, since it has to report an empty list and not a missing session.
    EXPECT_EQ(priv_.l_session_params, nullptr);
    EXPECT_LOG();

    session_param *record = nullptr;
    EXPECT_EQ(template_util_get_session_param(&priv_, 3, &record), 0);
    EXPECT_LOG({"template_util_get_session_param", "failed: template->l_session_params " + kNil});
}

TEST_F(SessionParamTest, RemoveTakesOutOnlyTheMatchingRecord)
{
    session_param *three = create(3);
    session_param *five = create(5);
    ASSERT_NE(five, nullptr);
    // Marks the record that stays. Removing session 3 takes the head node, so the list has to
    // restart at this record, with its address and these values unchanged.
    five->state = TEMPLATE_SESSION_STATE_STREAMING;
    five->stream_on_count = 2;
    (void)three;

    EXPECT_EQ(template_util_remove_session_param(&priv_, 3), 1);

    ASSERT_EQ(length(), 1U);
    session_param *found = nullptr;
    EXPECT_EQ(template_util_get_session_param(&priv_, 5, &found), 1);
    EXPECT_EQ(found, five);
    EXPECT_EQ(five->session_id, 5U);
    EXPECT_EQ(five->state, TEMPLATE_SESSION_STATE_STREAMING);
    EXPECT_EQ(five->stream_on_count, 2);
    EXPECT_LOG();
}

TEST_F(SessionParamTest, ARecordMadeAgainStartsZeroFilled)
{
    session_param *first = create(7);
    ASSERT_NE(first, nullptr);
    // The allocator may hand the same block out again after the removal. Writing non-zero values
    // first makes old contents visible if create does not clear the block.
    first->state = TEMPLATE_SESSION_STATE_STREAMING;
    first->stream_on_count = 3;
    first->streaming_mode_mask = 0xf0;
    ASSERT_EQ(template_util_remove_session_param(&priv_, 7), 1);

    session_param *again = create(7);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->state, TEMPLATE_SESSION_STATE_IDLE);
    EXPECT_EQ(again->stream_on_count, 0);
    EXPECT_EQ(again->streaming_mode_mask, 0U);
    EXPECT_EQ(again->l_stream_info, nullptr);
    EXPECT_LOG();
}

// Session numbers are keys as whole 32-bit values, not their lower halves.
TEST_F(SessionParamTest, SessionNumbersCompareInFull)
{
    // 0x10003 and 3 share their lower 16 bits. A comparison of just those bits would find this
    // record when asked for session 3.
    session_param *high = create(0x10003);
    ASSERT_NE(high, nullptr);
    session_param *record = kUntouched;
    EXPECT_EQ(template_util_get_session_param(&priv_, 3, &record), 0);
    EXPECT_EQ(record, kUntouched);

    // Must not be refused as a duplicate of 0x10003. It stands second in the list, so a removal of
    // 3 that compared lower halves would meet the other record first and take the wrong one.
    session_param *low = create(3);
    EXPECT_NE(low, high);
    EXPECT_EQ(template_util_get_session_param(&priv_, 0x10003, &record), 1);
    EXPECT_EQ(record, high);
    EXPECT_EQ(template_util_remove_session_param(&priv_, 3), 1);
    EXPECT_EQ(priv_.l_session_params->data, high);
    EXPECT_LOG(
        {"template_util_get_session_param", "failed: session_param not found for session id 3"});
}

// Giving the record back returns the host's list nodes of its streams but
// never touches the stream descriptions themselves.
TEST_F(SessionParamTest, RemoveGivesBackStreamNodesNotStreams)
{
    session_param *record = create(2);
    ASSERT_NE(record, nullptr);
    pavo_stream_info streams[2] = {
        standin::make_stream_info(PAVO_IDENTITY(2, 1), 1),
        standin::make_stream_info(PAVO_IDENTITY(2, 2), 4),
    };
    pavo_stream_info copies[2];
    memcpy(copies, streams, sizeof(streams));
    // Counted when the session's own node exists but the two stream nodes do not.
    const int32_t nodes = pavo_test_live_list_nodes();
    for (pavo_stream_info &stream : streams) {
        record->l_stream_info = pavo_list_append(record->l_stream_info, &stream, nullptr, nullptr);
        ASSERT_NE(record->l_stream_info, nullptr);
    }

    EXPECT_EQ(template_util_remove_session_param(&priv_, 2), 1);

    // Two stream nodes were added since the count and three nodes went with the removal, the
    // session's and both streams': nodes + 2 - 3 = nodes - 1.
    EXPECT_EQ(pavo_test_live_list_nodes(), nodes - 1);
    EXPECT_EQ(memcmp(copies, streams, sizeof(streams)), 0);
    EXPECT_LOG();
}

// A host may keep the node it is asked to remove. The record then stays whole
// and listed, wherever it stands, and a later removal takes it.
TEST_F(SessionParamTest, RecordWhoseNodeTheHostKeepsStaysWhole)
{
    const std::vector<uint32_t> all = {1, 2, 3};
    // Runs once with the kept node at the head, once in the middle and once at the tail. Each
    // round empties the list at its end, so the next can create the same three sessions again.
    for (uint32_t kept : all) {
        SCOPED_TRACE(kept);
        for (uint32_t session : all)
            create(session);
        session_param *record = nullptr;
        ASSERT_EQ(template_util_get_session_param(&priv_, kept, &record), 1);
        pavo_stream_info stream = standin::make_stream_info(PAVO_IDENTITY(kept, 1), 0);
        // Gives the record something to lose: if the removal released the streams before its own
        // node was gone, the lookup of this stream below would fail.
        ASSERT_EQ(template_util_append_stream_info(record, &stream), 1);
        const int32_t blocks = alloc_test_live();
        const int32_t nodes = pavo_test_live_list_nodes();
        clear_log();

        pavo_test_keep_list_node(0, 0);
        EXPECT_EQ(template_util_remove_session_param(&priv_, kept), 0);

        EXPECT_LOG({"template_util_remove_session_param",
            "failed: pavo_list_remove " + pointer_text(record)});
        EXPECT_EQ(length(), all.size());
        // The record's block must still be live, because the list still points at it.
        EXPECT_EQ(alloc_test_live(), blocks);
        EXPECT_EQ(pavo_test_live_list_nodes(), nodes);
        pavo_stream_info *found = nullptr;
        EXPECT_EQ(template_util_get_stream_info(record, stream.identity, &found), 1);
        EXPECT_EQ(found, &stream);

        for (uint32_t session : all)
            EXPECT_EQ(template_util_remove_session_param(&priv_, session), 1) << session;
        // Three session nodes and the one stream node have gone by now, and the count was taken
        // with all four in place.
        EXPECT_EQ(pavo_test_live_list_nodes(), nodes - 4);
    }
}

// A stream node the host keeps stays the host's: the release stops there and
// the record goes all the same.
TEST_F(SessionParamTest, StreamNodeTheHostKeepsStaysTheHosts)
{
    for (int kept : {0, 1}) {
        SCOPED_TRACE(kept);
        session_param *record = create(2);
        pavo_stream_info streams[2] = {
            standin::make_stream_info(PAVO_IDENTITY(2, 1), 1),
            standin::make_stream_info(PAVO_IDENTITY(2, 2), 4),
        };
        for (pavo_stream_info &stream : streams)
            ASSERT_EQ(template_util_append_stream_info(record, &stream), 1);
        // Noted before the removal, because the record that holds the list head is freed by it and
        // the nodes could not be reached afterwards.
        pavo_list *nodes_of_streams[2] = {record->l_stream_info, record->l_stream_info->next};
        const int32_t nodes = pavo_test_live_list_nodes();
        const int32_t blocks = alloc_test_live();
        clear_log();

        // The session's own node goes first, then the streams' in order.
        pavo_test_keep_list_node(1 + kept, 0);
        EXPECT_EQ(template_util_remove_session_param(&priv_, 2), 1);

        EXPECT_LOG();
        EXPECT_EQ(length(), 0U);
        // One block less is the record itself; the kept stream node does not hold it back.
        EXPECT_EQ(alloc_test_live(), blocks - 1);
        // With the first stream node kept, just the session's node goes, giving nodes - 1. With
        // the second kept, the first stream node goes too, giving nodes - 2.
        EXPECT_EQ(pavo_test_live_list_nodes(), nodes - 1 - kept);
        pavo_list *left = nodes_of_streams[kept];
        EXPECT_EQ(left->data, &streams[kept]);
        // Gives back by hand what the release left behind: two nodes when it stopped at the first
        // stream, one when it stopped at the second. Either way three nodes are gone in the end.
        while (left != nullptr)
            left = pavo_list_remove(left, left->data);
        EXPECT_EQ(pavo_test_live_list_nodes(), nodes - 3);
    }
}

// Null arguments are refused before anything is allocated or searched, and
// the out-pointer keeps its value.
TEST_F(SessionParamTest, NullArgumentsAreRefused)
{
    session_param *record = kUntouched;
    const std::string out = pointer_text(&record);
    const std::string priv = pointer_text(&priv_);
    // Pairs a call with the one log line it must write. The calls capture by reference, so they
    // share the out-pointer checked after each of them.
    struct Case {
        std::function<int32_t()> call;
        LogLine line;
    };
    const std::vector<Case> cases = {
        {[&] { return template_util_create_session_param(nullptr, 1, &record); },
            {"template_util_create_session_param", "failed: template " + kNil + " " + out}},
        {[&] { return template_util_create_session_param(&priv_, 1, nullptr); },
            {"template_util_create_session_param", "failed: template " + priv + " " + kNil}},
        {[&] { return template_util_get_session_param(nullptr, 1, &record); },
            {"template_util_get_session_param", "failed: " + kNil + " " + out}},
        {[&] { return template_util_get_session_param(&priv_, 1, nullptr); },
            {"template_util_get_session_param", "failed: " + priv + " " + kNil}},
        {[&] { return template_util_remove_session_param(nullptr, 1); },
            {"template_util_remove_session_param", "failed: template " + kNil}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line.message);
        clear_log();
        EXPECT_EQ(c.call(), 0);
        EXPECT_LOG(c.line);
        EXPECT_EQ(record, kUntouched);
    }
    // Checked once for the whole table: the two refused creates must not have allocated a record
    // and freed it again.
    EXPECT_EQ(alloc_test_calls(), 0U);
    EXPECT_EQ(priv_.l_session_params, nullptr);
}

// A host list node may carry no data: the predicate reports it and matches
// nothing.
TEST_F(SessionParamTest, PredicateMatchesTheWholeSessionNumber)
{
    session_param record{};
    record.session_id = 0x20005;
    // The first key equals the record's number. The other two share its lower half, 5, and differ
    // in the upper one, so a 16-bit comparison would accept both.
    uint32_t same = 0x20005;
    uint32_t lower_half_only = 0x5;
    uint32_t other_upper_half = 0x30005;

    EXPECT_EQ(template_util_compare_identity_in_session_param(&record, &same), 1);
    EXPECT_EQ(template_util_compare_identity_in_session_param(&record, &lower_half_only), 0);
    EXPECT_EQ(template_util_compare_identity_in_session_param(&record, &other_upper_half), 0);
    EXPECT_LOG();

    // A null on either side counts as no match and writes a line with both pointers, whereas the
    // plain mismatches above wrote nothing.
    EXPECT_EQ(template_util_compare_identity_in_session_param(nullptr, &same), 0);
    EXPECT_EQ(template_util_compare_identity_in_session_param(&record, nullptr), 0);
    EXPECT_LOG({"template_util_compare_identity_in_session_param",
                   "failed: data1 " + kNil + " data2 " + pointer_text(&same)},
        {"template_util_compare_identity_in_session_param",
            "failed: data1 " + pointer_text(&record) + " data2 " + kNil});
}

} // namespace
} // namespace orlo_test
