#include <functional>
#include <string>
#include <vector>

#include "tests/support/failure_chains.h"
#include "tests/support/stage_ports.h"
#include "tests/support/stage_test.h"

namespace orlo_test {
namespace {

using EntryTest = StageTest;

TEST_F(EntryTest, OpenReturnsTheSameTableOfInitAndDeinit)
{
    const template_entry_table *first = module_open();
    EXPECT_EQ(first, module_open());
}

TEST_F(EntryTest, InitBuildsTheModuleAndDeinitTearsItDown)
{
    pavo_module *module = table()->init(TEMPLATE_MODULE_NAME);
    ASSERT_NE(module, nullptr);

    EXPECT_STREQ(pavo_test_module_name(module), TEMPLATE_MODULE_NAME);
    expect_stage_ports(module);
    EXPECT_EQ(pavo_test_live_ports(), 2);
    auto *priv = static_cast<template_priv *>(module->module_private);
    ASSERT_NE(priv, nullptr);
    EXPECT_EQ(priv->l_session_params, nullptr);

    table()->deinit(module);
    EXPECT_EQ(pavo_test_live_modules(), 0);
    EXPECT_EQ(pavo_test_live_ports(), 0);
    EXPECT_LOG();
}

// Two modules share nothing but the entry table.
TEST_F(EntryTest, EachInitMakesAnIndependentModule)
{
    pavo_module *first = table()->init(TEMPLATE_MODULE_NAME);
    pavo_module *second = table()->init(TEMPLATE_MODULE_NAME);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first->module_private, second->module_private);
    EXPECT_EQ(first->start_session(first, 1), 1);
    EXPECT_EQ(static_cast<template_priv *>(second->module_private)->l_session_params, nullptr);
    table()->deinit(first);
    expect_stage_ports(second);
    table()->deinit(second);
    EXPECT_LOG();
}

class InitNameTest : public StageTest, public ::testing::WithParamInterface<std::string>
{
};

// The exact name cut short, run on, with another last digit and capitalised;
// made from the name itself so that a stage of another name keeps the cases.
std::vector<std::string> near_names()
{
    const std::string name = TEMPLATE_MODULE_NAME;
    std::string other = name;
    other.back() = other.back() == '9' ? '0' : static_cast<char>(other.back() + 1);
    std::string capital = name;
    capital.front() = static_cast<char>(capital.front() - 'a' + 'A');
    return {"", name.substr(0, name.size() - 1), name + "x", other, capital};
}

// A prefix match would take the shorter and the longer names.
TEST_P(InitNameTest, RefusesAnyNameButTheExactOne)
{
    EXPECT_EQ(table()->init(GetParam().c_str()), nullptr);
    EXPECT_LOG({"module_template_init",
        std::string("failed: invalid name ") + GetParam() + " expected " + TEMPLATE_MODULE_NAME});
    EXPECT_EQ(pavo_test_calls(PAVO_TEST_MODULE_CREATE), 0U);
    EXPECT_EQ(alloc_test_calls(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Names, InitNameTest, ::testing::ValuesIn(near_names()));

struct InitFailure {
    const char *label;
    std::function<void()> arm;
    std::vector<LogLine> lines;
    uint32_t port_creates; // host ports asked for before init gave up
    uint32_t removals; // ports init deleted again
};

void PrintTo(const InitFailure &row, std::ostream *os)
{
    *os << row.label;
}

class InitFailureTest : public StageTest, public ::testing::WithParamInterface<InitFailure>
{
};

TEST_P(InitFailureTest, ReturnsNullLeavingNothingBehind)
{
    const InitFailure &row = GetParam();
    row.arm();

    EXPECT_EQ(table()->init(TEMPLATE_MODULE_NAME), nullptr);

    EXPECT_LOG(row.lines);
    EXPECT_EQ(pavo_test_failures() + alloc_test_failures(), 1U);
    EXPECT_EQ(pavo_test_calls(PAVO_TEST_PORT_CREATE), row.port_creates);
    EXPECT_EQ(pavo_test_calls(PAVO_TEST_MODULE_REMOVE_PORT), row.removals);
    // The fixture checks that no module, port, node or heap block is left.
}

// Heap allocations of init, in order: the sink's port_data, the source's,
// then the template_priv.
constexpr uint32_t kSinkAlloc = 0;
constexpr uint32_t kSourceAlloc = 1;
constexpr uint32_t kPrivAlloc = 2;

INSTANTIATE_TEST_SUITE_P(Rows, InitFailureTest,
    ::testing::Values(
        InitFailure{"module_create", [] { pavo_test_fail(PAVO_TEST_MODULE_CREATE, 0, 0); },
            {{"module_template_init", "failed: pavo_module_create"}}, 0, 0},
        // The source port is not attempted once the sink port failed.
        InitFailure{"sink_port_data", [] { alloc_test_fail(kSinkAlloc, 0); },
            init_port_failure("failed: malloc"), 0, 0},
        InitFailure{"sink_port_create", [] { pavo_test_fail(PAVO_TEST_PORT_CREATE, 0, 0); },
            init_port_failure("failed: pavo_port_create"), 1, 0},
        InitFailure{"sink_add_port", [] { pavo_test_fail(PAVO_TEST_MODULE_ADD_PORT, 0, 0); },
            init_port_failure("failed: pavo_module_add_port"), 1, 0},
        // The sink port is deleted again.
        InitFailure{"source_port_data", [] { alloc_test_fail(kSourceAlloc, 0); },
            init_port_failure("failed: malloc"), 1, 1},
        InitFailure{"source_port_create", [] { pavo_test_fail(PAVO_TEST_PORT_CREATE, 1, 0); },
            init_port_failure("failed: pavo_port_create"), 2, 1},
        InitFailure{"source_add_port", [] { pavo_test_fail(PAVO_TEST_MODULE_ADD_PORT, 1, 0); },
            init_port_failure("failed: pavo_module_add_port"), 2, 1},
        // Both ports are removed while the module still lists them (a removal
        // the host refused would have logged), and "failed" comes last.
        InitFailure{
            "template_priv", [] { alloc_test_fail(kPrivAlloc, 0); }, init_priv_failure(), 2, 2}),
    [](const ::testing::TestParamInfo<InitFailure> &row) { return row.param.label; });

// The lines of a failed init whose clean-up the host also refuses: the
// clean-up's lines come between the failure's own and the enclosing step's,
// where a removal that succeeds writes none. The refused ports' addresses are
// the stand-in's, so that every pointer reads "%p" here.
TEST_F(EntryTest, RefusedRemovalsKeepTheOrderOfInitsFailureLines)
{
    const LogLine refused = {"port_template_delete_port", "failed: pavo_module_remove_port"};
    const LogLine walk_ended
        = {"port_template_delete_ports", "failed: port_template_delete_port %p"};
    struct Case {
        const char *name;
        std::function<void()> arm;
        std::vector<LogLine> lines;
    };
    std::vector<LogLine> source_lines = port_create_failure("failed: pavo_port_create");
    source_lines.insert(source_lines.end(),
        {refused, walk_ended, {"module_template_init", "failed: port_template_create"},
            {"module_template_init", "failed"}});
    const std::vector<Case> cases = {
        // The sink port is made, the source's is not, the sink's removal is refused.
        {"source port", [] { pavo_test_fail(PAVO_TEST_PORT_CREATE, 1, 0); }, source_lines},
        // Each list's walk passes over its refused port: the source's, then the sink's.
        {"template_priv", [] { alloc_test_fail(kPrivAlloc, 0); },
            {{"module_template_init", "failed: template_priv " + pointer_text(nullptr)}, refused,
                walk_ended, refused, walk_ended, {"module_template_init", "failed"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pavo_test_reset();
        alloc_test_reset();
        clear_log();
        c.arm();
        pavo_test_fail(PAVO_TEST_MODULE_REMOVE_PORT, 0, 1);

        EXPECT_EQ(table()->init(TEMPLATE_MODULE_NAME), nullptr);

        EXPECT_EQ(log_lines_any_pointer(), c.lines);
    }
}

// A module whose init never attached a template_priv is still torn down.
TEST_F(EntryTest, DeinitWithoutTemplatePrivStillDeletesPortsAndModule)
{
    pavo_module *module = pavo_module_create(TEMPLATE_MODULE_NAME);
    ASSERT_NE(module, nullptr);
    if (port_template_create(module) == 0) {
        pavo_module_destroy(module);
        FAIL() << "port_template_create";
    }
    ASSERT_EQ(pavo_test_live_ports(), 2);

    table()->deinit(module);

    EXPECT_LOG({"module_template_deinit", "failed: template_priv " + pointer_text(nullptr)});
    EXPECT_EQ(pavo_test_calls(PAVO_TEST_MODULE_REMOVE_PORT), 2U);
    EXPECT_EQ(pavo_test_live_ports(), 0);
    EXPECT_EQ(pavo_test_live_modules(), 0);
}

TEST_F(EntryTest, SetModHandsTypeAndValueToTheHostUnchanged)
{
    pavo_module *module = table()->init(TEMPLATE_MODULE_NAME);
    ASSERT_NE(module, nullptr);

    module->set_mod(module, 7, 0xdeadbeefU);

    uint32_t value = 0;
    EXPECT_EQ(pavo_test_module_type(module, &value), 7U);
    EXPECT_EQ(value, 0xdeadbeefU);
    EXPECT_EQ(pavo_test_module_type_calls(module), 1U);
    table()->deinit(module);
    EXPECT_LOG();
}

TEST_F(EntryTest, QueryModAnswersTrueToAnything)
{
    pavo_module *module = table()->init(TEMPLATE_MODULE_NAME);
    ASSERT_NE(module, nullptr);
    int query = 0;
    EXPECT_EQ(module->query_mod(module, &query, 0x10002), 1);
    EXPECT_EQ(query, 0);
    table()->deinit(module);
    EXPECT_LOG();
}

TEST_F(EntryTest, NullArgumentsAreRefusedAndOnlyLogged)
{
    const std::string null_module = "failed: module " + pointer_text(nullptr);
    struct Case {
        const char *name;
        std::function<int32_t()> call; // the result, 1 for calls without one
        int32_t result;
        std::vector<LogLine> lines;
    };
    const std::vector<Case> cases = {
        {"init", [this] { return table()->init(nullptr) != nullptr ? 1 : 0; }, 0,
            {{"module_template_init", "failed: name " + pointer_text(nullptr)}}},
        {"deinit",
            [this] {
                table()->deinit(nullptr);
                return 1;
            },
            1, {{"module_template_deinit", null_module}}},
        {"set_mod",
            [] {
                module_template_set_mod(nullptr, 7, 1);
                return 1;
            },
            1, {{"module_template_set_mod", null_module}}},
        {"query_mod", [] { return module_template_query_mod(nullptr, nullptr, 0); }, 1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_log();
        EXPECT_EQ(c.call(), c.result);
        EXPECT_LOG(c.lines);
        EXPECT_EQ(pavo_test_calls(PAVO_TEST_MODULE_CREATE), 0U);
        EXPECT_EQ(alloc_test_calls(), 0U);
        // The host would ignore a type given to no module: nothing may reach it.
        EXPECT_EQ(pavo_test_module_type_calls(nullptr), 0U);
    }
}

} // namespace
} // namespace orlo_test
