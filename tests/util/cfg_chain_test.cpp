#include <algorithm>
#include <array>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/stage_test.h"

namespace orlo_test {
namespace {

// Nodes are named by their index in a small pool; kNone stands for null.
constexpr int kNone = -1;
constexpr int kPoolSize = 6;
constexpr uint32_t kOwnSizeBase = 100; // node i starts with next_size 100 + i

using Link = std::pair<int, int>; // from -> to, set before the appends

class CfgChainTest : public StageTest
{
protected:
    void SetUp() override
    {
        StageTest::SetUp();
        for (int i = 0; i < kPoolSize; ++i) {
            pool_[i] = cfg_node{};
            pool_[i].leading[0] = 0xc0de0000u + i;
            pool_[i].leading[2] = 0xfeed0000u + i;
            pool_[i].next_size = own_size(i);
        }
    }

    static uint32_t own_size(int i) { return kOwnSizeBase + static_cast<uint32_t>(i); }
    cfg_node *node(int i) { return i == kNone ? nullptr : &pool_[i]; }
    int index_of(const cfg_node *n) const
    {
        for (int i = 0; i < kPoolSize; ++i)
            if (n == &pool_[i])
                return i;
        return kNone;
    }

    // Builds the chain from `links` and returns its head.
    cfg_node *build(int head, const std::vector<Link> &links)
    {
        for (auto [from, to] : links)
            pool_[from].next = node(to);
        return node(head);
    }

    // The chain from `head` as indices; stops one past the pool so that a loop
    // shows as an over-long chain instead of a hang.
    std::vector<int> walk(const cfg_node *head) const
    {
        std::vector<int> out;
        for (const cfg_node *n = head; n != nullptr && out.size() <= kPoolSize; n = n->next)
            out.push_back(index_of(n));
        return out;
    }

    std::array<cfg_node, kPoolSize> pool_{};
};

bool same_node(const cfg_node &a, const cfg_node &b)
{
    return a.leading[0] == b.leading[0] && a.leading[1] == b.leading[1]
        && a.leading[2] == b.leading[2] && a.next == b.next && a.next_size == b.next_size;
}

struct AppendCase {
    const char *name;
    int head;
    std::vector<Link> links;
    std::vector<int> appends; // in turn, each expected to succeed
    std::vector<int> chain;
    std::vector<int> sized; // nodes that end with next_size 20
};

void PrintTo(const AppendCase &row, std::ostream *os)
{
    *os << row.name;
}

class CfgAppend : public CfgChainTest, public ::testing::WithParamInterface<AppendCase>
{
};

// Only a node that gets a successor linked behind it by an append receives
// 20; every other node keeps its own value, and nothing but next and
// next_size is written.
TEST_P(CfgAppend, LinksBehindTheLastNodeAndSizesOnlyThePredecessors)
{
    const AppendCase &c = GetParam();
    cfg_node *head = build(c.head, c.links);

    for (int n : c.appends)
        EXPECT_EQ(template_util_append_cfg(&head, node(n)), 1) << "node " << n;

    EXPECT_EQ(walk(head), c.chain);
    for (int i = 0; i < kPoolSize; ++i) {
        bool sized = std::find(c.sized.begin(), c.sized.end(), i) != c.sized.end();
        EXPECT_EQ(pool_[i].next_size, sized ? uint32_t{TEMPLATE_CFG_NEXT_SIZE} : own_size(i))
            << "node " << i;
        EXPECT_EQ(pool_[i].leading[0], 0xc0de0000u + i);
        EXPECT_EQ(pool_[i].leading[1], 0u);
        EXPECT_EQ(pool_[i].leading[2], 0xfeed0000u + i);
    }
    EXPECT_LOG();
}

INSTANTIATE_TEST_SUITE_P(Chains, CfgAppend,
    ::testing::Values(AppendCase{"OneToEmpty", kNone, {}, {1}, {1}, {}},
        AppendCase{"ThreeInTurn", kNone, {}, {1, 2, 3}, {1, 2, 3}, {1, 2}},
        AppendCase{"ToExistingChain", 1, {{1, 2}}, {3}, {1, 2, 3}, {2}},
        // A node that already leads somewhere brings its successors along.
        AppendCase{"BringsItsSuccessor", 1, {{4, 5}}, {4}, {1, 4, 5}, {1}},
        AppendCase{"BringsItsSuccessorToEmpty", kNone, {{4, 5}}, {4}, {4, 5}, {}},
        AppendCase{"ThenMoreBehindTheSuccessor", 1, {{4, 5}}, {4, 2}, {1, 4, 5, 2}, {1, 5}}),
    [](const ::testing::TestParamInfo<AppendCase> &row) { return row.param.name; });

struct RefusalCase {
    const char *name;
    int head;
    std::vector<Link> links;
    int append;
    bool null_head_address;
    bool chain_loops = false; // the chain as built loops already
};

void PrintTo(const RefusalCase &row, std::ostream *os)
{
    *os << row.name;
}

class CfgAppendRefused : public CfgChainTest, public ::testing::WithParamInterface<RefusalCase>
{
};

// A refused append writes one line, returns 0 and leaves every node and the
// head as they were.
TEST_P(CfgAppendRefused, LeavesTheChainUnchanged)
{
    const RefusalCase &c = GetParam();
    cfg_node *head = build(c.head, c.links);
    const cfg_node *head_before = head;
    const std::array<cfg_node, kPoolSize> before = pool_;

    cfg_node **head_address = c.null_head_address ? nullptr : &head;
    EXPECT_EQ(template_util_append_cfg(head_address, node(c.append)), 0);

    EXPECT_EQ(head, head_before);
    for (int i = 0; i < kPoolSize; ++i)
        EXPECT_TRUE(same_node(pool_[i], before[i])) << "node " << i;
    std::string message;
    if (c.append == kNone)
        message = "failed: (nil)";
    else if (c.null_head_address)
        message = "failed: head (nil)";
    else if (c.chain_loops)
        message = "failed: chain at " + pointer_text(node(c.head)) + " loops";
    else
        message = "failed: cfg_node " + pointer_text(node(c.append)) + " would make the chain loop";
    EXPECT_LOG({"template_util_append_cfg", message});
}

// The chain 1 -> 2 -> 3 unless a case says otherwise.
const std::vector<Link> kChain123 = {{1, 2}, {2, 3}};

INSTANTIATE_TEST_SUITE_P(Refusals, CfgAppendRefused,
    ::testing::Values(RefusalCase{"NullNodeToEmpty", kNone, {}, kNone, false},
        RefusalCase{"NullNodeToChain", 1, kChain123, kNone, false},
        RefusalCase{"NullHeadAddress", kNone, {}, 4, true},
        RefusalCase{"HeadAgain", 1, kChain123, 1, false},
        RefusalCase{"MiddleAgain", 1, kChain123, 2, false},
        RefusalCase{"TailAgain", 1, kChain123, 3, false},
        RefusalCase{"OnlyNodeAgain", 1, {}, 1, false},
        RefusalCase{"LeadsBackToHead", 1, {{1, 2}, {2, 3}, {4, 1}}, 4, false},
        RefusalCase{"LeadsBackToTail", 1, {{1, 2}, {2, 3}, {4, 5}, {5, 3}}, 4, false},
        RefusalCase{"OwnSuccessorToEmpty", kNone, {{4, 4}}, 4, false},
        RefusalCase{"OwnSuccessorToChain", 1, {{1, 2}, {4, 4}}, 4, false},
        RefusalCase{"SuccessorsLoopAmongThemselves", 1, {{4, 5}, {5, 4}}, 4, false},
        // Looped by its owner: there is no last node to append behind.
        RefusalCase{"ChainLoopsThroughHead", 1, {{1, 2}, {2, 1}}, 4, false, true},
        RefusalCase{"ChainLoopsBehindHead", 1, {{1, 2}, {2, 3}, {3, 2}}, 4, false, true},
        RefusalCase{"OnlyNodeLoopsOnItself", 1, {{1, 1}}, 1, false, true}),
    [](const ::testing::TestParamInfo<RefusalCase> &row) { return row.param.name; });

} // namespace
} // namespace orlo_test
