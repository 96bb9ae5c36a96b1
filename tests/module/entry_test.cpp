#include <functional>
#include <string>
#include <vector>

#include "tests/support/stage_ports.h"
#include "tests/support/stage_test.h"

namespace orlo_test {
namespace {

using EntryTest = StageTest;

TEST_F(EntryTest, OpenReturnsTheSameTableOfInitAndDeinit)
{
    const template_entry_table *first = module_open();
    EXPECT_EQ(first, module_open());
    EXPECT_EQ(first->init, &module_template_init);
    EXPECT_EQ(first->deinit, &module_template_deinit);
}

TEST_F(EntryTest, InitBuildsTheModuleAndDeinitTearsItDown)
{
    const int32_t blocks = alloc_test_live();
    pavo_module *module = table()->init(TEMPLATE_MODULE_NAME);
    ASSERT_NE(module, nullptr);

    EXPECT_STREQ(pavo_test_module_name(module), TEMPLATE_MODULE_NAME);
    expect_stage_ports(module);
    EXPECT_EQ(pavo_test_live_ports(), 2);
    EXPECT_EQ(module->set_mod, &module_template_set_mod);
    EXPECT_EQ(module->query_mod, &module_template_query_mod);
    EXPECT_EQ(module->start_session, &module_template_start_session);
    EXPECT_EQ(module->stop_session, &module_template_stop_session);
    auto *priv = static_cast<template_priv *>(module->module_private);
    ASSERT_NE(priv, nullptr);
    EXPECT_EQ(priv->l_session_params, nullptr);
    // Two port_data and the template_priv.
    EXPECT_EQ(alloc_test_live() - blocks, 3);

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

TEST_F(EntryTest, InitRefusesANullName)
{
    EXPECT_EQ(table()->init(nullptr), nullptr);
    EXPECT_LOG({"module_template_init", "failed: name " + pointer_text(nullptr)});
    EXPECT_EQ(pavo_test_calls(PAVO_TEST_MODULE_CREATE), 0U);
}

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

// What every failed port creation adds on its way out of init.
std::vector<LogLine> port_failure(const char *innermost)
{
    return {
        {"port_template_create_port", innermost},
        {"port_template_create", "failed: port_template_create_port"},
        {"port_template_create", "failed: port_template_create"},
        {"module_template_init", "failed: port_template_create"},
        {"module_template_init", "failed"},
    };
}

class InitFailureTest : public StageTest, public ::testing::WithParamInterface<InitFailure>
{
};

TEST_P(InitFailureTest, ReturnsNullLeavingNothingBehind)
{
    const InitFailure &row = GetParam();
    const int32_t blocks = alloc_test_live();
    row.arm();

    EXPECT_EQ(table()->init(TEMPLATE_MODULE_NAME), nullptr);

    EXPECT_LOG(row.lines);
    EXPECT_EQ(pavo_test_failures() + alloc_test_failures(), 1U);
    EXPECT_EQ(pavo_test_calls(PAVO_TEST_PORT_CREATE), row.port_creates);
    EXPECT_EQ(pavo_test_calls(PAVO_TEST_MODULE_REMOVE_PORT), row.removals);
    EXPECT_EQ(pavo_test_live_modules(), 0);
    EXPECT_EQ(pavo_test_live_ports(), 0);
    EXPECT_EQ(pavo_test_live_list_nodes(), 0);
    EXPECT_EQ(alloc_test_live(), blocks);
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
            port_failure("failed: malloc"), 0, 0},
        InitFailure{"sink_port_create", [] { pavo_test_fail(PAVO_TEST_PORT_CREATE, 0, 0); },
            port_failure("failed: pavo_port_create"), 1, 0},
        InitFailure{"sink_add_port", [] { pavo_test_fail(PAVO_TEST_MODULE_ADD_PORT, 0, 0); },
            port_failure("failed: pavo_module_add_port"), 1, 0},
        // The sink port is deleted again.
        InitFailure{"source_port_data", [] { alloc_test_fail(kSourceAlloc, 0); },
            port_failure("failed: malloc"), 1, 1},
        InitFailure{"source_port_create", [] { pavo_test_fail(PAVO_TEST_PORT_CREATE, 1, 0); },
            port_failure("failed: pavo_port_create"), 2, 1},
        InitFailure{"source_add_port", [] { pavo_test_fail(PAVO_TEST_MODULE_ADD_PORT, 1, 0); },
            port_failure("failed: pavo_module_add_port"), 2, 1},
        // Both ports are removed while the module still lists them (a removal
        // the host refused would have logged), and "failed" comes last.
        InitFailure{"template_priv", [] { alloc_test_fail(kPrivAlloc, 0); },
            {{"module_template_init", "failed: template_priv " + pointer_text(nullptr)},
                {"module_template_init", "failed"}},
            2, 2}),
    [](const ::testing::TestParamInfo<InitFailure> &row) { return row.param.label; });

TEST_F(EntryTest, DeinitOfANullModuleOnlyLogs)
{
    table()->deinit(nullptr);
    EXPECT_LOG({"module_template_deinit", "failed: module " + pointer_text(nullptr)});
}

// A module whose init never attached a template_priv is still torn down.
TEST_F(EntryTest, DeinitWithoutTemplatePrivStillDeletesPortsAndModule)
{
    pavo_module *module = pavo_module_create(TEMPLATE_MODULE_NAME);
    ASSERT_NE(module, nullptr);
    ASSERT_NE(port_template_create(module), 0);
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

TEST_F(EntryTest, SetModOfANullModuleOnlyLogs)
{
    module_template_set_mod(nullptr, 7, 1);
    EXPECT_LOG({"module_template_set_mod", "failed: module " + pointer_text(nullptr)});
}

TEST_F(EntryTest, QueryModAnswersTrueToAnything)
{
    pavo_module *module = table()->init(TEMPLATE_MODULE_NAME);
    ASSERT_NE(module, nullptr);
    int query = 0;
    EXPECT_EQ(module->query_mod(module, &query, 0x10002), 1);
    EXPECT_EQ(module->query_mod(nullptr, nullptr, 0), 1);
    EXPECT_EQ(query, 0);
    table()->deinit(module);
    EXPECT_LOG();
}

} // namespace
} // namespace orlo_test
