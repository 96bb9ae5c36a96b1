/*
 * Checks the list of stream descriptions that hangs off one session record: append, get and remove
 * by identity, and the predicate they are searched with. The fixture builds the record itself,
 * with its own mutex, so no session list is involved. The list holds the addresses of descriptions
 * that live in the tests, which is why the checks compare pointers, and order, rather than
 * contents. The tests also look at the mutex: free again after successful and refused calls, and
 * not taken when an argument is null.
 */
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "held_lock.h"
#include "tests/support/stage_test.h"

namespace orlo_test {
namespace {

// Serves as the upper half of the identities here: session 3 with stream 0xabcd gives 0x3abcd, the
// number the duplicate line has to show.
constexpr uint32_t kSession = 3;
// Hex digits beyond 9 show whether the duplicate line prints in hexadecimal.
constexpr uint32_t kIdentity = PAVO_IDENTITY(kSession, 0xabcd);

// A session record of the test's own, so that the registry is seen alone.
class StreamInfoTest : public StageTest
{
protected:
    void SetUp() override
    {
        StageTest::SetUp();
        // Leaves the list head null, so each test starts with an empty list. It has to come before
        // pthread_mutex_init, or it would overwrite the initialised mutex.
        memset(&session_, 0, sizeof(session_));
        session_.session_id = kSession;
        pthread_mutex_init(&session_.mutex, nullptr);
    }

    void TearDown() override
    {
        // The list's nodes are the host's; give back what a test left.
        while (session_.l_stream_info != nullptr)
            session_.l_stream_info
                = pavo_list_remove(session_.l_stream_info, session_.l_stream_info->data);
        // The mutex must be unlocked by now, since destroying a locked one is undefined behaviour.
        pthread_mutex_destroy(&session_.mutex);
        StageTest::TearDown();
    }

    // The descriptions in the list, in order.
    std::vector<pavo_stream_info *> listed() const
    {
        // Walks the nodes without taking the mutex, so it belongs between the calls under test and
        // not alongside them. An empty list gives an empty vector.
        std::vector<pavo_stream_info *> infos;
        for (pavo_list *node = session_.l_stream_info; node != nullptr; node = node->next)
            infos.push_back(static_cast<pavo_stream_info *>(node->data));
        return infos;
    }

    // Append, get and remove share this text for a null node, so the function name is what tells
    // the lines apart.
    static LogLine missing(const char *func) { return {func, "failed: l_stream_info (nil)"}; }

    session_param session_;
};

TEST_F(StreamInfoTest, OneIdentityFollowsAbsentPresentAbsent)
{
    pavo_stream_info info = standin::make_stream_info(kIdentity, 4);
    // Another object with the same identity. Adding it must be refused like adding the first one
    // twice, which shows that duplicates are judged by identity and not by address.
    pavo_stream_info twin = standin::make_stream_info(kIdentity, 7);
    const pavo_stream_info before = info;
    auto *const untouched = reinterpret_cast<pavo_stream_info *>(0x1234);

    enum Op { kAdd, kAddTwin, kGet, kRemove };
    // What one call must return, log and leave in the list.
    struct Step {
        Op op;
        int32_t result;
        std::vector<LogLine> lines;
        std::vector<pavo_stream_info *> after;
    };
    const LogLine duplicate{
        "template_util_append_stream_info", "stream info ide 3abcd already present in list"};
    // The order matters, as each step starts from the list the one before left. The identity is
    // absent for the first two steps, present from the first add until the remove, and absent
    // again for the last two.
    const std::vector<Step> steps = {
        {kGet, 0, {missing("template_util_get_stream_info")}, {}},
        {kRemove, 0, {missing("template_util_remove_stream_info")}, {}},
        {kAdd, 1, {}, {&info}},
        {kAdd, 0, {duplicate}, {&info}},
        {kAddTwin, 0, {duplicate}, {&info}},
        {kGet, 1, {}, {&info}},
        {kRemove, 1, {}, {}},
        {kGet, 0, {missing("template_util_get_stream_info")}, {}},
        {kRemove, 0, {missing("template_util_remove_stream_info")}, {}},
    };

    for (size_t i = 0; i < steps.size(); ++i) {
        const Step &step = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        clear_log();
        // Set afresh for each step, so a failed get that writes the pointer cannot hide behind the
        // value of an earlier one.
        pavo_stream_info *out = untouched;
        int32_t result = 0;
        switch (step.op) {
        case kAdd:
            result = template_util_append_stream_info(&session_, &info);
            break;
        case kAddTwin:
            result = template_util_append_stream_info(&session_, &twin);
            break;
        case kGet:
            result = template_util_get_stream_info(&session_, kIdentity, &out);
            EXPECT_EQ(out, result ? &info : untouched) << "get hands out the very pointer";
            break;
        case kRemove:
            result = template_util_remove_stream_info(&session_, kIdentity);
            break;
        }
        EXPECT_EQ(result, step.result);
        EXPECT_LOG(step.lines);
        EXPECT_EQ(listed(), step.after);
        // Holds for refused steps as well: an early return that kept the mutex would show here,
        // before the next step could block on it.
        EXPECT_TRUE(mutex_free(session_.mutex));
    }
    EXPECT_EQ(session_.l_stream_info, nullptr);
    EXPECT_EQ(memcmp(&info, &before, sizeof(info)), 0) << "the host's description is its own";
}

TEST_F(StreamInfoTest, StreamsOfOneSessionAndOfAnotherKeepTheirOrder)
{
    // Same session half, different streams; then a stream whose session half
    // is not the record's, which the registry does not look at.
    pavo_stream_info first = standin::make_stream_info(PAVO_IDENTITY(kSession, 2), 0);
    // Appended after stream 2 although its number is lower, so a list sorted by identity would not
    // pass as one that keeps the order of arrival.
    pavo_stream_info second = standin::make_stream_info(PAVO_IDENTITY(kSession, 1), 0);
    // Its identity is 0x40002 against 0x30002 for the first one. Both have the same lower half, so
    // a lookup by stream number alone would return the first description for this one.
    pavo_stream_info foreign = standin::make_stream_info(PAVO_IDENTITY(kSession + 1, 2), 0);

    for (pavo_stream_info *info : {&first, &second, &foreign})
        EXPECT_EQ(template_util_append_stream_info(&session_, info), 1);
    EXPECT_LOG();
    EXPECT_EQ(listed(), (std::vector<pavo_stream_info *>{&first, &second, &foreign}));

    for (pavo_stream_info *info : {&first, &second, &foreign}) {
        pavo_stream_info *out = nullptr;
        EXPECT_EQ(template_util_get_stream_info(&session_, info->identity, &out), 1);
        EXPECT_EQ(out, info);
    }

    // Takes the middle node, so the first has to be linked to the last.
    EXPECT_EQ(template_util_remove_stream_info(&session_, second.identity), 1);
    EXPECT_EQ(listed(), (std::vector<pavo_stream_info *>{&first, &foreign}));

    // A miss in a list that is not empty changes nothing either.
    clear_log();
    EXPECT_EQ(template_util_remove_stream_info(&session_, second.identity), 0);
    EXPECT_LOG(missing("template_util_remove_stream_info"));
    EXPECT_EQ(listed(), (std::vector<pavo_stream_info *>{&first, &foreign}));
}

TEST_F(StreamInfoTest, RefusedAppendKeepsTheList)
{
    pavo_stream_info kept = standin::make_stream_info(PAVO_IDENTITY(kSession, 1), 0);
    pavo_stream_info refused = standin::make_stream_info(PAVO_IDENTITY(kSession, 2), 0);
    ASSERT_EQ(template_util_append_stream_info(&session_, &kept), 1);
    // The append yields null when it is refused. Stored in the record without a check, that null
    // would drop the description already listed, so the head is compared afterwards.
    pavo_list *head = session_.l_stream_info;

    pavo_test_fail(PAVO_TEST_LIST_APPEND, 0, 0);
    EXPECT_EQ(template_util_append_stream_info(&session_, &refused), 0);
    EXPECT_LOG(missing("template_util_append_stream_info"));
    EXPECT_EQ(session_.l_stream_info, head);
    EXPECT_EQ(listed(), (std::vector<pavo_stream_info *>{&kept}));
    // The refusal comes after the mutex was taken for the search, so this path has to release it
    // too.
    EXPECT_TRUE(mutex_free(session_.mutex));

    // A later append goes through as usual.
    EXPECT_EQ(template_util_append_stream_info(&session_, &refused), 1);
    EXPECT_EQ(listed(), (std::vector<pavo_stream_info *>{&kept, &refused}));
}

// A host may keep the node it is asked to remove: the entry is still found,
// so the removal fails, and a later one takes it.
TEST_F(StreamInfoTest, RemovalWhoseNodeTheHostKeepsFails)
{
    pavo_stream_info first = standin::make_stream_info(PAVO_IDENTITY(kSession, 1), 0);
    pavo_stream_info second = standin::make_stream_info(PAVO_IDENTITY(kSession, 2), 0);
    // Keeps the head's node in the first round and the tail's in the second.
    for (pavo_stream_info *kept : {&first, &second}) {
        SCOPED_TRACE(kept->identity);
        for (pavo_stream_info *info : {&first, &second})
            ASSERT_EQ(template_util_append_stream_info(&session_, info), 1);
        const int32_t nodes = pavo_test_live_list_nodes();
        clear_log();

        pavo_test_keep_list_node(0, 0);
        EXPECT_EQ(template_util_remove_stream_info(&session_, kept->identity), 0);

        // The line names the description that is still listed, not the node.
        EXPECT_LOG(
            {"template_util_remove_stream_info", "failed: pavo_list_remove " + pointer_text(kept)});
        EXPECT_EQ(listed(), (std::vector<pavo_stream_info *>{&first, &second}));
        EXPECT_EQ(pavo_test_live_list_nodes(), nodes);
        EXPECT_TRUE(mutex_free(session_.mutex));

        // The order to keep a node held for one removal, so both go now and the next round starts
        // with an empty list.
        for (pavo_stream_info *info : {&first, &second})
            EXPECT_EQ(template_util_remove_stream_info(&session_, info->identity), 1);
        EXPECT_EQ(session_.l_stream_info, nullptr);
    }
}

TEST_F(StreamInfoTest, NullArgumentsAreRefusedWithoutTheMutex)
{
    pavo_stream_info info = standin::make_stream_info(kIdentity, 0);
    pavo_stream_info *out = nullptr;
    const std::string session = pointer_text(&session_);

    // The expected message is kept apart from the function name, because it also labels the case
    // in a test failure.
    struct Case {
        const char *func;
        std::function<int32_t()> call;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"template_util_append_stream_info",
            [&] { return template_util_append_stream_info(nullptr, &info); },
            "failed: (nil) " + pointer_text(&info)},
        {"template_util_append_stream_info",
            [&] { return template_util_append_stream_info(&session_, nullptr); },
            "failed: " + session + " (nil)"},
        {"template_util_get_stream_info",
            [&] { return template_util_get_stream_info(nullptr, kIdentity, &out); },
            "failed: (nil) " + pointer_text(&out)},
        {"template_util_get_stream_info",
            [&] { return template_util_get_stream_info(&session_, kIdentity, nullptr); },
            "failed: " + session + " (nil)"},
        {"template_util_remove_stream_info",
            [&] { return template_util_remove_stream_info(nullptr, kIdentity); }, "failed: (nil)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        clear_log();
        // Held during the call, so that a function which reaches for the mutex before checking its
        // arguments is noticed. This matters for the two cases that pass a session; the other
        // three pass null and have no mutex to take.
        HeldLock held(session_.mutex);
        EXPECT_EQ(c.call(), 0);
        EXPECT_TRUE(held.release()) << "the mutex was taken";
        EXPECT_LOG({c.func, c.message});
        EXPECT_EQ(session_.l_stream_info, nullptr);
        // Starts null and must stay so. The get without a session is the one case here that could
        // write it.
        EXPECT_EQ(out, nullptr);
    }
}

// A host list node may carry no data: the predicate reports it and matches
// nothing.
TEST_F(StreamInfoTest, PredicateComparesWholeIdentities)
{
    pavo_stream_info info = standin::make_stream_info(kIdentity, 0);
    uint32_t same = kIdentity;
    // Each of these two differs from the identity in one half: 0x4abcd in the session, 0x3abce in
    // the stream. A comparison of a single half would accept one of them.
    uint32_t other_session = PAVO_IDENTITY(kSession + 1, 0xabcd);
    uint32_t other_stream = PAVO_IDENTITY(kSession, 0xabce);

    struct Case {
        void *data1;
        void *data2;
        int32_t match;
    };
    const std::vector<Case> cases = {
        {&info, &same, 1},
        {&info, &other_session, 0},
        {&info, &other_stream, 0},
        {nullptr, &same, 0},
        {&info, nullptr, 0},
    };
    for (const Case &c : cases) {
        clear_log();
        EXPECT_EQ(template_util_compare_identity_from_stream_info(c.data1, c.data2), c.match);
        // A null argument is reported with both pointers; a mismatch between two real values is an
        // ordinary answer during a search and stays silent.
        if (c.data1 == nullptr || c.data2 == nullptr)
            EXPECT_LOG({"template_util_compare_identity_from_stream_info",
                "failed: data1 " + pointer_text(c.data1) + " data2 " + pointer_text(c.data2)});
        else
            EXPECT_LOG();
    }
}

} // namespace
} // namespace orlo_test
