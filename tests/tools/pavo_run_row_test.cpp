// pavo-run with a row of stages: how a script names a stage and its ports,
// the check of those names against the row before anything runs, and the
// built-in road of one stream through rows of several stages, run
// in-process against the test build of the stage loaded once per place.
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "row.h"
#include "scratch_file.h"
#include "script.h"
#include "tests/support/stage_test.h"

namespace orlo_test {
namespace {

using pavo_run::Endpoint;
using pavo_run::Port;
using pavo_run::Script;
using pavo_run::StepKind;

// A failed parse is reported by EXPECT rather than ASSERT, because gtest's fatal assertions only
// compile in functions returning void. The caller therefore still gets a script back after a
// failure, perhaps without all its steps, and has to check the size before indexing into it.
Script parsed(const std::string &text)
{
    Script script;
    std::string error;
    EXPECT_TRUE(pavo_run::parse_script(text, "r.pavo", script, error)) << error;
    return script;
}

// Parsing knows nothing of the row, so the stage part of a name is kept as the text written, place
// or module name alike, and matching it to a stage is left to check_row. A name written without a
// stage leaves the field empty.
TEST(RowScriptTest, StagesAndTheirPortsAreNamedByPlaceOrModuleName)
{
    Script script = parsed("reserve 2.sink identity 1 mode 0\n"
                           "link source stats_7.sink identity 1\n"
                           "expect port 1.source peer 2.sink paired sink\n"
                           "stage stats_7\n"
                           "deinit\n"
                           "stage 1\n"
                           "start_session 1\n");
    // Fatal, since the checks below index up to step 6 and would read past the end of a shorter
    // script.
    ASSERT_EQ(script.steps.size(), 7U);
    EXPECT_EQ(script.steps[0].port, Port::sink);
    EXPECT_EQ(script.steps[0].port_stage, "2");
    // Only the peer of this link carries a stage. The bare "source" leaves port_stage empty, while
    // "stats_7.sink" splits into the endpoint sink and the stage "stats_7".
    EXPECT_EQ(script.steps[1].port_stage, "");
    EXPECT_EQ(script.steps[1].peer, Endpoint::sink);
    EXPECT_EQ(script.steps[1].peer_stage, "stats_7");
    EXPECT_EQ(script.steps[2].port, Port::source);
    EXPECT_EQ(script.steps[2].port_stage, "1");
    // An expectation keeps the stage of its peer in peer_is_stage, not in the peer_stage a link
    // step fills. The bare "paired sink" on the same line leaves paired_is_stage empty.
    EXPECT_EQ(script.steps[2].peer_is_stage, "2");
    EXPECT_EQ(script.steps[2].paired_is_stage, "");
    EXPECT_EQ(script.steps[3].kind, StepKind::stage);
    EXPECT_EQ(script.steps[3].stage, "stats_7");
    EXPECT_EQ(script.steps[6].kind, StepKind::start_session);
}

// One refused script and its whole error text. The names decide which check has to refuse it: with
// none, the parser; otherwise check_row, against a row of stages with those module names in that
// order.
struct RowError {
    const char *script;
    std::vector<std::string> names; // empty: a parse error
    const char *error;
};

// gtest picks this up by its signature, and failures then show the script instead of the bytes of
// the struct.
void PrintTo(const RowError &c, std::ostream *os)
{
    *os << c.script;
}

class RowErrorTest : public ::testing::TestWithParam<RowError>
{
};

TEST_P(RowErrorTest, RefusedBeforeAnythingRuns)
{
    const RowError &c = GetParam();
    Script script;
    std::string error;
    bool ok = pavo_run::parse_script(c.script, "r.pavo", script, error);
    if (c.names.empty()) {
        EXPECT_FALSE(ok);
    } else {
        // Fatal, because the row check only means something for a script that parsed. A parse
        // error here would otherwise pass for the refusal expected of check_row.
        ASSERT_TRUE(ok) << error;
        EXPECT_FALSE(pavo_run::check_row(script, pavo_run::RowNames(c.names), error));
    }
    // Both branches end here, and the text is compared whole, so the script's name, the line
    // number and the wording all have to match.
    EXPECT_EQ(error, c.error);
}

// Places count from 1: in kTwo, "1" and "first_1" name the same stage, as do "2" and "second_2".
const std::vector<std::string> kOne = {"template_40"};
const std::vector<std::string> kTwo = {"first_1", "second_2"};

INSTANTIATE_TEST_SUITE_P(Rows, RowErrorTest,
    ::testing::Values(RowError{"reserve 0.sink identity 1 mode 0", {},
                          "r.pavo:1: 'reserve': unknown stage '0' in '0.sink' (its place in the "
                          "row from 1, or its module name)"},
        RowError{"reserve 2.middle identity 1 mode 0", {},
            "r.pavo:1: 'reserve': unknown port '2.middle' (STAGE.sink or STAGE.source)"},
        RowError{"link sink 2.up identity 1", {},
            "r.pavo:1: 'link': unknown peer '2.up' (STAGE.sink or STAGE.source)"},
        RowError{"stage", {},
            "r.pavo:1: 'stage': missing a stage (its place in the row from 1, or its module "
            "name)"},
        RowError{"stage a-b", {},
            "r.pavo:1: 'stage': unknown stage 'a-b' (its place in the row from 1, or its module "
            "name)"},
        RowError{"stage 3", kTwo,
            "r.pavo:1: 'stage': no stage '3' in the row (1 to 2, or a stage's module name)"},
        RowError{"reserve second_3.sink identity 1 mode 0", kTwo,
            "r.pavo:1: 'reserve': no stage 'second_3' in the row (1 to 2, or a stage's module "
            "name)"},
        RowError{"expect port source peer 3.sink", kTwo,
            "r.pavo:1: 'expect': no stage '3' in the row (1 to 2, or a stage's module name)"},
        RowError{"deinit\nstart_session 1", kOne,
            "r.pavo:2: 'start_session': stage template_40 is gone (after its deinit on line 1)"},
        RowError{"deinit\nexpect no log\nexpect port sink ref_count 0", kOne,
            "r.pavo:3: 'expect': stage template_40 is gone (after its deinit on line 1)"},
        RowError{"deinit\nexpect upstream received 0\nexpect sessions 0", kOne,
            "r.pavo:3: 'expect': stage template_40 is gone (after its deinit on line 1)"},
        RowError{"deinit\ndeinit", kOne,
            "r.pavo:2: 'deinit': stage template_40 is gone (after its deinit on line 1)"},
        RowError{"deinit\nstage 1", kTwo,
            "r.pavo:2: 'stage': stage first_1 is gone (after its deinit on line 1)"},
        RowError{"stage 2\ndeinit\nstage 1\nlink source second_2.sink identity 1", kTwo,
            "r.pavo:4: 'link': stage second_2 is gone (after its deinit on line 2)"},
        RowError{"stage 2\ndeinit\nexpect port 1.source peer 2.sink", kTwo,
            "r.pavo:3: 'expect': stage second_2 is gone (after its deinit on line 2)"},
        RowError{"stage 2\ndeinit\nexpect port 1.source paired second_2.sink", kTwo,
            "r.pavo:3: 'expect': stage second_2 is gone (after its deinit on line 2)"},
        RowError{"link source 1.sink identity 1", kTwo,
            "r.pavo:1: 'link': a source port links to the sink of a later stage, a sink port to "
            "the source of an earlier one"},
        RowError{"stage 2\nlink source 1.sink identity 1", kTwo,
            "r.pavo:2: 'link': a source port links to the sink of a later stage, a sink port to "
            "the source of an earlier one"},
        RowError{"link sink 2.source identity 1", kTwo,
            "r.pavo:1: 'link': a source port links to the sink of a later stage, a sink port to "
            "the source of an earlier one"},
        RowError{"stage twin_1", {"twin_1", "twin_1"},
            "r.pavo:1: 'stage': 'twin_1' is the module name of 2 stages: name them by their "
            "place in the row"}),
    [](const ::testing::TestParamInfo<RowError> &param) {
        // Test names may hold only letters, digits and underscores, and the scripts have spaces
        // and newlines, so the index names the case.
        return "case_" + std::to_string(param.index);
    });

// After a deinit, a step or expectation naming a stage still standing is
// taken whether or not a `stage` step selects one first.
TEST(RowTest, StepsAfterADeinitMayNameTheStagesStillStanding)
{
    // Stage 1 is selected at the start, so a first "deinit" takes down first_1 and leaves 2.sink
    // usable with no `stage` step. The second script does the reverse, and the third ends with
    // both stages gone, which is no error as long as nothing names them afterwards.
    for (const char *text : {"deinit\nreserve 2.sink identity 1 mode 0\nexpect port 2.sink bound 1",
             "stage 2\ndeinit\nexpect port 1.sink ref_count 0 peer upstream\n"
             "expect downstream received 0\nexpect log \"x\"",
             "deinit\nstage 2\nexpect sessions 0\ndeinit"}) {
        Script script = parsed(text);
        std::string error;
        EXPECT_TRUE(pavo_run::check_row(script, pavo_run::RowNames(kTwo), error))
            << text << ": " << error;
    }
}

// The value splits at '=' in "stats_7=/x/liborlo_isp_stats.so", but "./a=b.so" stays whole, so a
// path with '=' in it can still be given. Without a module name the option takes
// TEMPLATE_MODULE_NAME.
TEST(RowTest, LibOptionTakesAModuleNameBeforeThePath)
{
    struct Case {
        const char *value;
        const char *library;
        const char *module;
    } cases[] = {
        {"build/lib/liborlo_isp_stats.so", "build/lib/liborlo_isp_stats.so", TEMPLATE_MODULE_NAME},
        {"stats_7=/x/liborlo_isp_stats.so", "/x/liborlo_isp_stats.so", "stats_7"},
        {"./a=b.so", "./a=b.so", TEMPLATE_MODULE_NAME},
    };
    for (const Case &c : cases) {
        pavo_run::StageOption option;
        std::string error;
        EXPECT_TRUE(pavo_run::parse_stage_option(c.value, option, error)) << c.value;
        EXPECT_EQ(option.library, c.library);
        EXPECT_EQ(option.module_name, c.module);
    }
    // A module name with nothing after the '=' is refused, not read as a library called
    // "stats_7=".
    pavo_run::StageOption option;
    std::string error;
    EXPECT_FALSE(pavo_run::parse_stage_option("stats_7=", option, error));
    EXPECT_EQ(error, "--lib needs a library");
}

// pavo_run_cli_test.cpp has an Outcome and a run of its own in the same namespace; the unnamed
// namespace around each keeps them apart at link time.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Standard input from an unlinked file holding `input`.
Outcome run(size_t stages, std::vector<std::string> args, const std::string &input = "")
{
    // Each pair goes in at the front, so a --lib already in `args` comes after these and names the
    // last stage, and a script argument stays at the end.
    for (size_t i = 0; i < stages; ++i)
        args.insert(args.begin(), {"--lib", ORLO_TESTING_STAGE_LIBRARY});
    char path[] = "/tmp/pavo_run_row_input_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    // The open descriptor keeps the file alive until the close below, so nothing is left in /tmp
    // even when a check fails.
    unlink(path);
    EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // Writing left the offset at the end; without going back, the runner would read an empty
    // script.
    lseek(fd, 0, SEEK_SET);
    std::ostringstream out;
    std::ostringstream err;
    int status = pavo_run::pavo_run_main(args, fd, out, err);
    close(fd);
    return {status, out.str(), err.str()};
}

using RowRunTest = StageTest;

// Every event reaches the far end once and unchanged (the neighbours check
// each arrival against the event sent), through every stage of the row.
TEST_F(RowRunTest, BuiltinScenarioTakesAnyNumberOfStages)
{
    for (size_t stages = 1; stages <= 3; ++stages) {
        // With no "-" among the arguments the runner takes its built-in scenario and not standard
        // input.
        Outcome outcome = run(stages, {});
        EXPECT_EQ(outcome.status, 0) << stages << " stages\n" << outcome.out << outcome.err;
        // The totals are the same for one, two and three stages, so a stage that dropped or
        // doubled an event would change them.
        EXPECT_NE(outcome.out.find("  downstream 302        0"), std::string::npos) << outcome.out;
        EXPECT_NE(outcome.out.find("  upstream   300        0"), std::string::npos) << outcome.out;
        Outcome printed = run(stages, {"--print-scenario"});
        // The scenario printed depends on how many --lib options were given, since each further
        // stage needs steps of its own.
        EXPECT_EQ(printed.out, pavo_run::builtin_scenario(stages));
    }
    EXPECT_EQ(pavo_run::builtin_scenario(1), pavo_run::kBuiltinScenario);
}

TEST_F(RowRunTest, GraphDrawsTheWholeRow)
{
    ScratchFile file("pavo_run_row");
    ASSERT_TRUE(file.made());
    // Bare port names belong to the stage selected: stage 1 up to the "stage 2" line, stage 2 from
    // there on. That is why the event, sent with stage 2 selected, has to name 1.sink. The link
    // between the stages is made from both sides, once as 1.source to 2.sink and once as 2.sink to
    // 1.source.
    Outcome outcome = run(2, {"--dot", file.path(), "-"},
        "start_session 1\nreserve sink identity 0x10001 mode 0\n"
        "link sink upstream identity 0x10001\nlink source 2.sink identity 0x10001\n"
        "stage 2\nstart_session 1\nreserve sink identity 0x10001 mode 0\n"
        "link sink 1.source identity 0x10001\nlink source downstream identity 0x10001\n"
        "event downstream module 6 at 1.sink identity 0x10001 count 5\n"
        "expect downstream received 5\nexpect port 1.source peer 2.sink\n"
        "unlink source downstream identity 0x10001\n");
    const std::string dot = file.text();

    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    // In a row of several stages the teardown lines give each stage's place, where a single stage
    // is just "the stage".
    EXPECT_NE(outcome.out.find("deinit (the script left stage 1 standing)"), std::string::npos);
    EXPECT_NE(outcome.out.find("deinit (the script left stage 2 standing)"), std::string::npos);
    // The final unlink turns the edge to downstream dotted, yet it keeps its count of 5. A pattern
    // closed by "];" also proves that no style follows the label, so the upstream edge and the one
    // between the stages must be solid. The latter carries no event count. Port names are quoted
    // because DOT does not accept 1.sink as a bare identifier.
    for (const char *edge : {"upstream -> \"1.sink\" [label=\"peer\\n0 events\"];",
             "\"1.source\" -> \"2.sink\" [label=\"peer\"];",
             "\"2.source\" -> downstream [label=\"peer\\n5 events\", style=dotted",
             "\"1.sink\" -> \"1.source\" [label=\"paired\", style=dashed]",
             "\"2.sink\" -> \"2.source\" [label=\"paired\", style=dotted"})
        EXPECT_NE(dot.find(edge), std::string::npos) << edge << "\n" << dot;
}

TEST_F(RowRunTest, BadRowsAreRefusedBeforeAnythingRuns)
{
    // "stage 3" is valid to the parser; only the row of two makes it wrong. The empty standard
    // output shows that not even the header was printed.
    Outcome missing = run(2, {"-"}, "stage 3\n");
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find("<stdin>:1: 'stage': no stage '3' in the row"), std::string::npos)
        << missing.err;

    Outcome long_row = run(pavo_run::kMaxStages + 1, {});
    EXPECT_EQ(long_row.status, 2);
    EXPECT_EQ(long_row.out, "");
    // The numbers are spelled out, so changing kMaxStages from 1024 means changing this text too.
    EXPECT_EQ(long_row.err, "pavo-run: --lib given 1025 times: a row takes at most 1024 stages\n");

    // A stage whose init wants another name says how to give it one.
    Outcome refused = run(1, {"--lib", std::string("other_1=") + ORLO_TESTING_STAGE_LIBRARY});
    // Status 1, not 2: the row itself is well formed, and the refusal comes from a stage's init.
    // run() puts its plain --lib first, which makes other_1 the second stage, as the message says.
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("init refused the name \"other_1\" (it returned null); stage 2 of "
                               "the row: --lib MODULE=PATH"),
        std::string::npos)
        << refused.err;
}

} // namespace
} // namespace orlo_test
