#include <ostream>
#include <string>
#include <vector>

#include "tests/support/stage_test.h"

namespace orlo_test {
namespace {

constexpr uint32_t kIdentity = PAVO_IDENTITY(3, 1);

using PortLookupTest = PipelineTest;

struct LookupCase {
    const char *name;
    int32_t direction;
    const char *port_name; // null: no port of that direction
};

void PrintTo(const LookupCase &row, std::ostream *os)
{
    *os << row.name;
}

class PortLookupByDirection : public PortLookupTest,
                              public ::testing::WithParamInterface<LookupCase>
{
};

// The out-pointer starts on some other port so that a lookup which forgets to
// clear or to fill it shows.
TEST_P(PortLookupByDirection, FindsTheStagePortOfThatDirectionOrClearsTheOutPointer)
{
    const LookupCase &c = GetParam();
    pavo_port *found = pipe().upstream().port();

    int32_t ret
        = template_util_get_port_from_module(pipe().stage(), &found, c.direction, kIdentity);

    if (c.port_name == nullptr) {
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(found, nullptr);
        EXPECT_LOG({"template_util_get_port_from_module",
            "failed: invalid direction " + std::to_string(c.direction)});
        return;
    }
    EXPECT_EQ(ret, 1);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(pavo_test_port_name(found), c.port_name);
    EXPECT_EQ(found->direction, c.direction);
    ASSERT_NE(found->parent, nullptr);
    EXPECT_EQ(found->parent->data, pipe().stage());
    EXPECT_LOG();
}

INSTANTIATE_TEST_SUITE_P(Directions, PortLookupByDirection,
    ::testing::Values(LookupCase{"Sink", PAVO_PORT_DIR_SINK, TEMPLATE_SINK_PORT_NAME},
        LookupCase{"Source", PAVO_PORT_DIR_SOURCE, TEMPLATE_SOURCE_PORT_NAME},
        LookupCase{"Zero", 0, nullptr}, LookupCase{"Three", 3, nullptr},
        LookupCase{"Seven", 7, nullptr}),
    [](const ::testing::TestParamInfo<LookupCase> &row) { return row.param.name; });

TEST_F(PortLookupTest, NullModuleOrOutPointerIsRefusedWithoutWritingTheOutPointer)
{
    pavo_port *found = pipe().upstream().port();
    EXPECT_EQ(
        template_util_get_port_from_module(nullptr, &found, PAVO_PORT_DIR_SINK, kIdentity), 0);
    EXPECT_EQ(found, pipe().upstream().port());
    EXPECT_EQ(
        template_util_get_port_from_module(pipe().stage(), nullptr, PAVO_PORT_DIR_SINK, kIdentity),
        0);
    EXPECT_LOG({"template_util_get_port_from_module",
                   "failed: module (nil) sink_port " + pointer_text(static_cast<void *>(&found))},
        {"template_util_get_port_from_module",
            "failed: module " + pointer_text(pipe().stage()) + " sink_port (nil)"});
}

// A module of the host's that holds only a source port has no sink to give.
TEST_F(PortLookupTest, ModuleWithoutThatPortReportsTheDirection)
{
    pavo_module *module = pavo_module_create("bare");
    ASSERT_NE(module, nullptr);
    pavo_port *source = pavo_port_create("bare_src");
    ASSERT_NE(source, nullptr);
    source->direction = PAVO_PORT_DIR_SOURCE;
    ASSERT_EQ(pavo_module_add_port(module, source), 1);

    pavo_port *found = source;
    EXPECT_EQ(template_util_get_port_from_module(module, &found, PAVO_PORT_DIR_SINK, kIdentity), 0);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(
        template_util_get_port_from_module(module, &found, PAVO_PORT_DIR_SOURCE, kIdentity), 1);
    EXPECT_EQ(found, source);
    EXPECT_LOG({"template_util_get_port_from_module", "failed: invalid direction 2"});

    pavo_module_remove_port(module, source);
    pavo_port_destroy(source);
    pavo_module_destroy(module);
}

// A host may list a node without data among a module's ports: the lookup
// passes over it with the predicate's line, finds a port behind it, and
// reports the direction when nothing is behind it. The predicate's key is
// the lookup's own local, so its address reads "%p" here.
TEST_F(PortLookupTest, NodeWithoutDataIsPassedOverWithALine)
{
    pavo_module *module = pavo_module_create("bare");
    ASSERT_NE(module, nullptr);
    module->port_list_a = pavo_list_append(module->port_list_a, nullptr, nullptr, nullptr);
    ASSERT_NE(module->port_list_a, nullptr);
    pavo_port *sink = pavo_port_create("bare_sink");
    ASSERT_NE(sink, nullptr);
    sink->direction = PAVO_PORT_DIR_SINK;
    ASSERT_EQ(pavo_module_add_port(module, sink), 1);
    ASSERT_EQ(module->port_list_a->next->data, sink);

    auto lines = [this] {
        std::vector<LogLine> seen = log_lines_any_pointer();
        clear_log();
        return seen;
    };
    const LogLine passed_over
        = {"template_util_compare_port_direction", "failed: data1 (nil) data2 %p"};
    pavo_port *found = nullptr;
    EXPECT_EQ(template_util_get_port_from_module(module, &found, PAVO_PORT_DIR_SINK, kIdentity), 1);
    EXPECT_EQ(found, sink);
    EXPECT_EQ(lines(), std::vector<LogLine>{passed_over});

    found = sink;
    EXPECT_EQ(
        template_util_get_port_from_module(module, &found, PAVO_PORT_DIR_SOURCE, kIdentity), 0);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(lines(),
        (std::vector<LogLine>{
            passed_over, {"template_util_get_port_from_module", "failed: invalid direction 1"}}));

    pavo_module_remove_port(module, sink);
    pavo_port_destroy(sink);
    pavo_module_destroy(module);
}

} // namespace
} // namespace orlo_test
