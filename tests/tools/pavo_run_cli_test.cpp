// pavo-run's exit statuses and messages, run in-process against the test
// build of the stage (already loaded here, so dlopen hands back the same one),
// with the host and the stage's heap checked for leaks after each run.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "script.h"
#include "tests/support/stage_test.h"

namespace orlo_test {
namespace {

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

Outcome run(std::vector<std::string> args, const std::string &input = "", bool with_lib = true)
{
    if (with_lib)
        args.insert(args.begin(), {"--lib", ORLO_TESTING_STAGE_LIBRARY});
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    int status = pavo_run::pavo_run_main(args, in, out, err);
    return {status, out.str(), err.str()};
}

struct ExitCase {
    const char *name;
    std::vector<std::string> args;
    const char *input;
    int status;
    const char *err; // a part of standard error
};

void PrintTo(const ExitCase &c, std::ostream *os)
{
    *os << c.name;
}

class PavoRunExitTest : public StageTest, public ::testing::WithParamInterface<ExitCase>
{
};

TEST_P(PavoRunExitTest, ExitsWithItsStatusAndSaysWhy)
{
    const ExitCase &c = GetParam();
    Outcome outcome = run(c.args, c.input);
    EXPECT_EQ(outcome.status, c.status) << outcome.out << outcome.err;
    EXPECT_NE(outcome.err.find(c.err), std::string::npos) << outcome.err;
    if (c.status == 2) {
        EXPECT_EQ(outcome.out, "") << "nothing may run before bad input is refused";
    }
}

const char *const kFailing = "start_session 1\n"
                             "expect session 1 count 1 state 2\n"
                             "expect result 0\n"
                             "expect port sink bound 1 peer upstream\n"
                             "stop_session 1\n";

INSTANTIATE_TEST_SUITE_P(Statuses, PavoRunExitTest,
    ::testing::Values(ExitCase{"builtin", {}, "", 0, ""},
        ExitCase{"stdin_passes", {"-"}, "start_session 1\nexpect result 1\n", 0, ""},
        ExitCase{"empty_script", {"-"}, "", 0, ""},
        ExitCase{"failed_expectations", {"-"}, kFailing, 1,
            "<stdin>:2: expect session 1 count 1 state 2: expected count 1, state 2, found count "
            "0, state 0\n"
            "<stdin>:3: expect result 0: expected result 0, found 1\n"
            "<stdin>:4: expect port sink bound 1 peer upstream: expected peer upstream, bound 1, "
            "found peer none, bound none\n"
            "pavo-run: 3 expectations failed\n"},
        ExitCase{"result_of_a_step_without_one", {"-"},
            "link sink upstream identity 1\nunlink sink upstream identity 1\nexpect result 1\n", 1,
            "expected result 1, found a step without a result"},
        ExitCase{
            "expect_after_deinit", {"-"}, "deinit\nexpect sessions 0\n", 1, "the stage is gone"},
        ExitCase{"parse_error", {"-"}, "start_session 1\nlink sink upstream identity x\n", 2,
            "<stdin>:2: 'link': identity 'x' is not a number\n"},
        ExitCase{"unreadable_script", {"/nonexistent/road.pavo"}, "", 2,
            "pavo-run: cannot read script '/nonexistent/road.pavo'\n"},
        ExitCase{"directory_as_script", {"/"}, "", 2, "pavo-run: cannot read script '/'\n"},
        ExitCase{"unknown_option", {"--fast"}, "", 2,
            "pavo-run: unknown option '--fast' (see --help)\n"},
        ExitCase{"option_without_value", {"--dot"}, "", 2, "pavo-run: --dot needs a value\n"},
        ExitCase{"frames_not_a_number", {"--frames", "many"}, "", 2, "--frames needs a count"},
        ExitCase{"frames_zero", {"--frames=0"}, "", 2, "--frames needs a count"},
        ExitCase{"two_scripts", {"a.pavo", "b.pavo"}, "", 2, "one script at a time"},
        ExitCase{"library_missing", {"--lib", "/nonexistent/lib.so"}, "", 2,
            "pavo-run: cannot load '/nonexistent/lib.so': "},
        ExitCase{"library_without_entry", {"--lib", ORLO_DBG_LIBRARY}, "", 2, "has no module_open"},
        ExitCase{"dot_unwritable", {"--dot", "/nonexistent/pipe.dot"}, "", 2,
            "pavo-run: cannot write '/nonexistent/pipe.dot'\n"}),
    [](const ::testing::TestParamInfo<ExitCase> &param) { return std::string(param.param.name); });

using PavoRunTest = StageTest;

// A stage that is left standing, with a session, a stream and links, is torn
// down by the runner without leaving anything behind (the fixture checks).
TEST_F(PavoRunTest, LeftStandingStageIsTornDownCleanly)
{
    Outcome outcome = run({"-"},
        "start_session 1\nreserve sink identity 0x10001 mode 0\n"
        "link sink upstream identity 0x10001\nlink source downstream identity 0x10001\n"
        "event downstream ctrl stream_on at sink identity 0x10001\n");
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("deinit (the script left the stage standing)"), std::string::npos);
}

TEST_F(PavoRunTest, LogFramesAndGraphShowTheRun)
{
    char path[] = "/tmp/pavo_run_dot_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    Outcome outcome = run({"--log", "--frames", "50", "--dot", path, "-"},
        "start_session 1\nreserve sink identity 0x10001 mode 0\n"
        "link sink upstream identity 0x10001\nlink source downstream identity 0x10001\n"
        "event downstream ctrl stream_on at sink identity 0x10001\n"
        "event downstream module 6 at sink identity 0x20001\n"
        "unlink sink upstream identity 0x10001\n");
    std::ifstream file(path);
    std::stringstream dot;
    dot << file.rdbuf();
    remove(path);

    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.out.find("frames: 50 module events downstream"), std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("50 arrived, 0 failed"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("        | port_template_event: failed: "
                               "template_get_session_param 0 (nil)"),
        std::string::npos)
        << outcome.out;
    // The source link stood at the end, the sink's came and went.
    EXPECT_NE(dot.str().find("source -> downstream [label=\"peer\"];"), std::string::npos)
        << dot.str();
    EXPECT_NE(dot.str().find("upstream -> sink [label=\"peer\", style=dotted"), std::string::npos)
        << dot.str();
    EXPECT_NE(dot.str().find("sink -> source [label=\"paired\", style=dashed]"), std::string::npos)
        << dot.str();
}

// Scripts that parse but drive the hooks in any order, with any arguments:
// the run ends with a verdict, never a crash, and leaves nothing behind.
TEST_F(PavoRunTest, AnyParsedScriptRunsToAVerdict)
{
    std::mt19937 random(1223);
    const std::string seed = pavo_run::kBuiltinScenario;
    const char *const steps[]
        = {"deinit\n", "stop_session 1\n", "unreserve source identity 0x10001\n",
            "link source none identity 1\n", "unlink sink downstream identity 0x10001\n",
            "event 7 1 1 at source identity 0x10001\n", "event downstream 9 2 at sink identity 1\n",
            "set_mod type 4 value 5\n", "query_mod\n", "refuse upstream after 1\n",
            "start_session 65536\n", "reserve sink identity 0xffff0001 mode 40\n"};
    constexpr int kRuns = 200;
    constexpr uint64_t kMostEvents = 2000;
    int ran = 0;
    for (int i = 0; i < kRuns; ++i) {
        // Whole lines moved, dropped or added, so that most mutants still parse.
        std::vector<std::string> lines;
        std::istringstream in(seed);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line + "\n");
        for (int edit = 0; edit < 6; ++edit) {
            size_t at = random() % lines.size();
            switch (random() % 3) {
            case 0:
                lines.erase(lines.begin() + static_cast<long>(at));
                break;
            case 1:
                std::swap(lines[at], lines[random() % lines.size()]);
                break;
            default:
                lines.insert(
                    lines.begin() + static_cast<long>(at), steps[random() % std::size(steps)]);
                break;
            }
        }
        std::string text;
        for (const std::string &line : lines)
            text += line;
        pavo_run::Script script;
        std::string error;
        if (!pavo_run::parse_script(text, "m", script, error))
            continue;
        uint64_t events = 0;
        for (const pavo_run::Step &step : script.steps)
            events += step.kind == pavo_run::StepKind::event ? step.count : 0;
        if (events > kMostEvents)
            continue;
        SCOPED_TRACE(text);
        Outcome outcome = run({"-"}, text);
        EXPECT_TRUE(outcome.status == 0 || outcome.status == 1) << outcome.err;
        EXPECT_EQ(outcome.err.find("left behind"), std::string::npos) << outcome.err;
        ++ran;
    }
    EXPECT_GT(ran, kRuns / 4) << "too few mutants parsed to mean much";
}

} // namespace
} // namespace orlo_test
