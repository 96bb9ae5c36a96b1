#include <functional>

#include "tests/support/failure_chains.h"
#include "tests/support/stage_ports.h"
#include "tests/support/stage_test.h"

namespace orlo_test {
namespace {

const std::string kNil = pointer_text(nullptr);

// A bare host module, as init has it before the ports are made.
class PortCreateTest : public StageTest
{
protected:
    void SetUp() override
    {
        StageTest::SetUp();
        module_ = pavo_module_create(TEMPLATE_MODULE_NAME);
        ASSERT_NE(module_, nullptr);
        pavo_test_reset();
    }

    void TearDown() override
    {
        pavo_test_reset();
        alloc_test_reset();
        // A port whose removal the host refused (the fault sweep refuses
        // some) is still listed and goes with the module.
        if (module_ != nullptr) {
            port_template_delete_ports(module_);
            pavo_module_destroy(module_);
        }
        StageTest::TearDown();
    }

    // A host port filed in the module's list for `direction`, without the
    // stage's port_data.
    pavo_port *add_foreign_port(int32_t direction)
    {
        pavo_port *port = pavo_port_create("foreign");
        if (port == nullptr)
            return nullptr;
        port->direction = direction;
        if (!pavo_module_add_port(module_, port)) {
            pavo_port_destroy(port);
            return nullptr;
        }
        return port;
    }

    pavo_module *module_ = nullptr;
};

TEST_F(PortCreateTest, CreatesTheSinkAndTheSourcePort)
{
    ASSERT_NE(port_template_create(module_), 0);
    expect_stage_ports(module_);
    EXPECT_LOG();
}

struct PortFailure {
    const char *label;
    std::function<void()> arm;
    const char *line;
};

void PrintTo(const PortFailure &row, std::ostream *os)
{
    *os << row.label;
}

class PortFailureTest : public PortCreateTest, public ::testing::WithParamInterface<PortFailure>
{
};

// Neither the port_data nor the host port survives a failed creation.
TEST_P(PortFailureTest, CreatePortLeavesNothing)
{
    GetParam().arm();

    EXPECT_EQ(port_template_create_port(module_, PAVO_PORT_DIR_SOURCE), 0);

    EXPECT_LOG({"port_template_create_port", GetParam().line});
    EXPECT_EQ(pavo_test_failures() + alloc_test_failures(), 1U);
    EXPECT_EQ(module_->port_list_b, nullptr);
    EXPECT_EQ(pavo_test_live_ports(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, PortFailureTest,
    ::testing::Values(PortFailure{"port_data", [] { alloc_test_fail(0, 0); }, "failed: malloc"},
        PortFailure{"port_create", [] { pavo_test_fail(PAVO_TEST_PORT_CREATE, 0, 0); },
            "failed: pavo_port_create"},
        PortFailure{"add_port", [] { pavo_test_fail(PAVO_TEST_MODULE_ADD_PORT, 0, 0); },
            "failed: pavo_module_add_port"}),
    [](const ::testing::TestParamInfo<PortFailure> &row) { return row.param.label; });

class CreateFailureTest : public PortCreateTest, public ::testing::WithParamInterface<uint32_t>
{
};

// Parameter: host ports created before the failing one (0: the sink fails,
// 1: the source fails after the sink was made).
TEST_P(CreateFailureTest, NoPortIsLeftOnTheModule)
{
    const uint32_t made = GetParam();
    pavo_test_fail(PAVO_TEST_PORT_CREATE, made, 0);

    EXPECT_EQ(port_template_create(module_), 0);

    EXPECT_LOG(port_create_failure("failed: pavo_port_create"));
    EXPECT_EQ(pavo_test_calls(PAVO_TEST_PORT_CREATE), made + 1);
    EXPECT_EQ(pavo_test_calls(PAVO_TEST_MODULE_REMOVE_PORT), made);
    EXPECT_EQ(module_->port_list_a, nullptr);
    EXPECT_EQ(module_->port_list_b, nullptr);
    EXPECT_EQ(pavo_test_live_ports(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ports, CreateFailureTest, ::testing::Values(0U, 1U));

TEST_F(PortCreateTest, DeletePortsOfAModuleWithoutPortsDoesNothing)
{
    port_template_delete_ports(module_);
    EXPECT_EQ(pavo_test_calls(PAVO_TEST_MODULE_REMOVE_PORT), 0U);
    EXPECT_LOG();
}

TEST_F(PortCreateTest, DeletePortsEmptiesBothLists)
{
    ASSERT_NE(port_template_create(module_), 0);
    ASSERT_NE(add_foreign_port(PAVO_PORT_DIR_SINK), nullptr);
    ASSERT_NE(add_foreign_port(PAVO_PORT_DIR_SOURCE), nullptr);

    port_template_delete_ports(module_);

    EXPECT_EQ(module_->port_list_a, nullptr);
    EXPECT_EQ(module_->port_list_b, nullptr);
    EXPECT_EQ(pavo_test_calls(PAVO_TEST_MODULE_REMOVE_PORT), 4U);
    EXPECT_EQ(pavo_test_live_ports(), 0);
    EXPECT_LOG();
}

// The host refuses to give up the first port of port_list_b, which the walk
// reaches first. The host still lists that port and may walk or free it, so
// it is not destroyed: it loses its port_data only, and the walk passes over
// it to a second stage port behind it, then empties port_list_a. The
// stand-in frees the ports a module lists with the module, so a port
// destroyed here as well would be freed twice.
TEST_F(PortCreateTest, RefusedRemovalLeavesThePortToTheHost)
{
    ASSERT_NE(port_template_create(module_), 0);
    pavo_port *source = static_cast<pavo_port *>(module_->port_list_b->data);
    ASSERT_NE(port_template_create_port(module_, PAVO_PORT_DIR_SOURCE), 0);
    pavo_port *behind = static_cast<pavo_port *>(module_->port_list_b->next->data);
    const int32_t blocks = alloc_test_live();
    pavo_test_fail(PAVO_TEST_MODULE_REMOVE_PORT, 0, 0);

    port_template_delete_ports(module_);

    EXPECT_LOG({"port_template_delete_port", "failed: pavo_module_remove_port"},
        {"port_template_delete_ports",
            "failed: port_template_delete_port " + pointer_text(source)});
    // The source, the port behind it and the sink; the refused source is not
    // met again.
    EXPECT_EQ(pavo_test_calls(PAVO_TEST_MODULE_REMOVE_PORT), 3U);
    EXPECT_EQ(module_->port_list_a, nullptr);
    EXPECT_EQ(pavo_test_list_length(module_->port_list_b), 1U);
    EXPECT_EQ(module_->port_list_b->data, source);
    EXPECT_TRUE(pavo_test_port_alive(source));
    EXPECT_FALSE(pavo_test_port_alive(behind));
    EXPECT_EQ(source->port_private, nullptr);
    EXPECT_EQ(alloc_test_live(), blocks - 3) << "every port_data released";
    EXPECT_EQ(pavo_test_live_ports(), 1);

    // A second walk takes the source, which the host now gives up.
    port_template_delete_ports(module_);
    EXPECT_FALSE(pavo_test_port_alive(source));
    EXPECT_EQ(pavo_test_list_length(module_->port_list_b), 0U);
}

// A host that refuses every removal: each port is met once, and all are left
// to it, listed.
TEST_F(PortCreateTest, EveryRemovalRefusedMeetsEachPortOnce)
{
    ASSERT_NE(port_template_create(module_), 0);
    ASSERT_NE(port_template_create_port(module_, PAVO_PORT_DIR_SOURCE), 0);
    pavo_test_fail(PAVO_TEST_MODULE_REMOVE_PORT, 0, 1);

    port_template_delete_ports(module_);

    EXPECT_EQ(pavo_test_calls(PAVO_TEST_MODULE_REMOVE_PORT), 3U);
    EXPECT_EQ(log_lines().size(), 6U);
    EXPECT_EQ(pavo_test_live_ports(), 3);
    EXPECT_EQ(alloc_test_live(), 0);
    pavo_test_reset();
}

TEST_F(PortCreateTest, DeletePortWithoutPortDataStillRemovesAndDestroys)
{
    pavo_port *port = add_foreign_port(PAVO_PORT_DIR_SINK);
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(port->port_private, nullptr);

    EXPECT_TRUE(port_template_delete_port(port, module_));

    EXPECT_EQ(module_->port_list_a, nullptr);
    EXPECT_EQ(pavo_test_calls(PAVO_TEST_MODULE_REMOVE_PORT), 1U);
    EXPECT_EQ(pavo_test_live_ports(), 0);
    EXPECT_LOG();
}

TEST_F(PortCreateTest, NullModuleIsRefused)
{
    EXPECT_EQ(port_template_create(nullptr), 0);
    port_template_delete_ports(nullptr);
    EXPECT_LOG({"port_template_create", "failed: invalid params " + kNil},
        {"port_template_delete_ports", "failed: module " + kNil});
    EXPECT_EQ(alloc_test_calls(), 0U);
    EXPECT_EQ(pavo_test_calls(PAVO_TEST_PORT_CREATE), 0U);
    EXPECT_EQ(pavo_test_calls(PAVO_TEST_MODULE_REMOVE_PORT), 0U);
}

} // namespace
} // namespace orlo_test
