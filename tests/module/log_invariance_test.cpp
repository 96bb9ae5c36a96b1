#include <functional>
#include <string>

#include "tests/support/stage_test.h"

namespace orlo_test {
namespace {

// Results and counts of what the host and the heap hold, in the order an
// operation produced them.
using Outcome = std::vector<int64_t>;

void note_holdings(Outcome &out)
{
    out.push_back(pavo_test_live_modules());
    out.push_back(pavo_test_live_ports());
    out.push_back(pavo_test_live_list_nodes());
    out.push_back(alloc_test_live());
}

int64_t session_count(const pavo_module *module)
{
    const auto *priv = static_cast<const template_priv *>(module->module_private);
    return static_cast<int64_t>(pavo_test_list_length(priv->l_session_params));
}

struct Operation {
    const char *label;
    std::function<void(Outcome &)> run;
    bool logs = true; // whether it writes lines while the log is on
};

void PrintTo(const Operation &row, std::ostream *os)
{
    *os << row.label;
}

class LogInvarianceTest : public StageTest, public ::testing::WithParamInterface<Operation>
{
protected:
    Outcome run_with_log(bool on)
    {
        pavo_test_reset();
        alloc_test_reset();
        cam_test_log_enable(on ? 1 : 0);
        clear_log();
        Outcome out;
        GetParam().run(out);
        note_holdings(out);
        cam_test_log_enable(1);
        return out;
    }
};

TEST_P(LogInvarianceTest, SameResultsAndStateWithoutTheLog)
{
    const Outcome with_log = run_with_log(true);
    EXPECT_EQ(cam_test_log_calls() > 0, GetParam().logs);
    const Outcome without_log = run_with_log(false);
    EXPECT_EQ(with_log, without_log);
    EXPECT_EQ(cam_test_log_calls(), 0U);
    EXPECT_LOG();
}

INSTANTIATE_TEST_SUITE_P(Operations, LogInvarianceTest,
    ::testing::Values(Operation{"init_and_deinit",
                          [](Outcome &out) {
                              pavo_module *module = module_open()->init(TEMPLATE_MODULE_NAME);
                              out.push_back(module != nullptr);
                              note_holdings(out);
                              module_open()->deinit(module);
                          },
                          false},
        Operation{"init_refusals",
            [](Outcome &out) {
                const std::string cut = TEMPLATE_MODULE_NAME;
                out.push_back(
                    module_open()->init(cut.substr(0, cut.size() - 1).c_str()) != nullptr);
                out.push_back(module_open()->init(nullptr) != nullptr);
                pavo_test_fail(PAVO_TEST_MODULE_CREATE, 0, 0);
                out.push_back(module_open()->init(TEMPLATE_MODULE_NAME) != nullptr);
            }},
        Operation{"init_source_port_fails",
            [](Outcome &out) {
                pavo_test_fail(PAVO_TEST_PORT_CREATE, 1, 0);
                out.push_back(module_open()->init(TEMPLATE_MODULE_NAME) != nullptr);
                out.push_back(pavo_test_calls(PAVO_TEST_MODULE_REMOVE_PORT));
            }},
        Operation{"init_template_priv_fails",
            [](Outcome &out) {
                alloc_test_fail(2, 0);
                out.push_back(module_open()->init(TEMPLATE_MODULE_NAME) != nullptr);
                out.push_back(pavo_test_calls(PAVO_TEST_MODULE_REMOVE_PORT));
            }},
        Operation{"sessions",
            [](Outcome &out) {
                pavo_module *module = module_open()->init(TEMPLATE_MODULE_NAME);
                ASSERT_NE(module, nullptr);
                for (int32_t result :
                    {module->start_session(module, 1), module->start_session(module, 1),
                        module->stop_session(module, 2), module->start_session(module, 2),
                        module->stop_session(module, 1), module->stop_session(module, 1)}) {
                    out.push_back(result);
                    out.push_back(session_count(module));
                }
                alloc_test_fail(0, 0);
                out.push_back(module->start_session(module, 3));
                pavo_test_fail(PAVO_TEST_LIST_APPEND, 0, 0);
                out.push_back(module->start_session(module, 3));
                out.push_back(session_count(module));
                out.push_back(mutex_free(module->lock));
                module_open()->deinit(module);
            }},
        Operation{"teardown_with_a_refused_removal",
            [](Outcome &out) {
                pavo_module *module = module_open()->init(TEMPLATE_MODULE_NAME);
                ASSERT_NE(module, nullptr);
                pavo_test_fail(PAVO_TEST_MODULE_REMOVE_PORT, 0, 0);
                module_open()->deinit(module);
                out.push_back(pavo_test_calls(PAVO_TEST_MODULE_REMOVE_PORT));
            }},
        Operation{"null_arguments",
            [](Outcome &out) {
                session_param *record = nullptr;
                out.push_back(template_util_create_session_param(nullptr, 1, &record));
                out.push_back(template_util_get_session_param(nullptr, 1, &record));
                out.push_back(template_util_remove_session_param(nullptr, 1));
                out.push_back(template_util_compare_identity_in_session_param(nullptr, nullptr));
                out.push_back(port_template_create(nullptr));
                out.push_back(port_template_create_port(nullptr, PAVO_PORT_DIR_SINK));
                out.push_back(module_template_start_session(nullptr, 1));
                out.push_back(module_template_stop_session(nullptr, 1));
                port_template_delete_ports(nullptr);
                module_template_set_mod(nullptr, 1, 2);
                module_open()->deinit(nullptr);
            }}),
    [](const ::testing::TestParamInfo<Operation> &row) { return row.param.label; });

} // namespace
} // namespace orlo_test
