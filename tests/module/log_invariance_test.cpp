// Init, deinit and the session hooks refuse the same things, with the same
// results and state, whether the debug log is on or off; off, they write
// nothing. The road of one stream under every injected failure is run with
// the log on and off by the fault suite; these are the refusals it does not
// meet.

#include <functional>
#include <string>
#include <vector>

#include "tests/support/log_off.h"
#include "tests/support/stage_test.h"

namespace orlo_test {
namespace {

int64_t session_count(const pavo_module *module)
{
    const auto *priv = static_cast<const template_priv *>(module->module_private);
    return static_cast<int64_t>(pavo_test_list_length(priv->l_session_params));
}

struct Row {
    const char *label;
    std::function<void(Outcome &)> run;
    std::vector<LogLine> lines = {}; // with the log on; empty: any, but some
};

void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.label;
}

class LogInvarianceTest : public StageTest, public ::testing::WithParamInterface<Row>
{
};

TEST_P(LogInvarianceTest, SameResultsAndStateWithoutTheLog)
{
    const std::vector<LogLine> lines = expect_alike_with_log_off(GetParam().run);
    if (GetParam().lines.empty()) {
        EXPECT_FALSE(lines.empty()) << "the row logs nothing with the log on";
    } else {
        EXPECT_EQ(lines, GetParam().lines);
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, LogInvarianceTest,
    ::testing::Values(Row{"init_refusals",
                          [](Outcome &out) {
                              out.note("init of a near name",
                                  module_open()->init("template_4") != nullptr);
                              out.note("init of null", module_open()->init(nullptr) != nullptr);
                          }},
        Row{"sessions",
            [](Outcome &out) {
                pavo_module *module = module_open()->init(TEMPLATE_MODULE_NAME);
                ASSERT_NE(module, nullptr);
                const struct {
                    const char *name;
                    int32_t result;
                } calls[] = {
                    {"start 1", module->start_session(module, 1)},
                    {"start 1 again", module->start_session(module, 1)},
                    {"stop 2, never started", module->stop_session(module, 2)},
                    {"start 2", module->start_session(module, 2)},
                    {"stop 1", module->stop_session(module, 1)},
                    {"stop 1 again", module->stop_session(module, 1)},
                };
                for (const auto &call : calls) {
                    out.note(std::string(call.name) + ": result", call.result);
                    out.note(std::string(call.name) + ": sessions", session_count(module));
                }
                out.note("lock free", mutex_free(module->lock));
                module_open()->deinit(module);
            }},
        Row{"null_arguments",
            [](Outcome &out) {
                session_param *record = nullptr;
                out.note("create_session_param",
                    template_util_create_session_param(nullptr, 1, &record));
                out.note("get_session_param", template_util_get_session_param(nullptr, 1, &record));
                out.note("remove_session_param", template_util_remove_session_param(nullptr, 1));
                out.note("port_template_create", port_template_create(nullptr));
                out.note("start_session", module_template_start_session(nullptr, 1));
                out.note("stop_session", module_template_stop_session(nullptr, 1));
                port_template_delete_ports(nullptr);
                module_template_set_mod(nullptr, 1, 2);
                module_open()->deinit(nullptr);
            }},
        // A module that never got its template_priv: the session hooks
        // refuse, and deinit still tears it down.
        Row{"module_without_template_priv",
            [](Outcome &out) {
                pavo_module *module = pavo_module_create(TEMPLATE_MODULE_NAME);
                ASSERT_NE(module, nullptr);
                if (port_template_create(module) == 0) {
                    pavo_module_destroy(module);
                    FAIL() << "port_template_create";
                }
                out.note("start", module_template_start_session(module, 1));
                out.note("stop", module_template_stop_session(module, 1));
                out.note("lock free", mutex_free(module->lock));
                module_open()->deinit(module);
            }},
        // A node without a record heading the session list: deinit passes
        // over it to the session behind it, releases that one and leaves the
        // node, the host's, alone.
        Row{"deinit_passes_over_a_session_node_without_a_record",
            [](Outcome &out) {
                pavo_module *module = module_open()->init(TEMPLATE_MODULE_NAME);
                ASSERT_NE(module, nullptr);
                auto *priv = static_cast<template_priv *>(module->module_private);
                pavo_list *node = pavo_list_append(nullptr, nullptr, nullptr, nullptr);
                ASSERT_NE(node, nullptr);
                priv->l_session_params = node;
                out.note("start", module->start_session(module, 1));
                module_open()->deinit(module);
                note_holdings(out);
                out.note("only the node left", pavo_list_remove(node, nullptr) == nullptr);
            }}),
    [](const ::testing::TestParamInfo<Row> &row) { return row.param.label; });

} // namespace
} // namespace orlo_test
