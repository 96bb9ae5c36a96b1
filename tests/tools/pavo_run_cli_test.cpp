// pavo-run's exit statuses and messages, run in-process against the test
// build of the stage (already loaded here, so dlopen hands back the same one),
// with the host and the stage's heap checked for leaks after each run.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "graph.h"
#include "row.h"
#include "scratch_file.h"
#include "script.h"
#include "steps.h"
#include "tests/support/stage_test.h"

namespace orlo_test {
namespace {

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// What standard input is: a text, closed, or a directory.
enum class Input { text, closed, directory };

// A descriptor reading `text`, from an unlinked file so that no pipe fills.
int text_descriptor(const std::string &text)
{
    char path[] = "/tmp/pavo_run_input_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return -1;
    unlink(path);
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())
        || lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

Outcome run(std::vector<std::string> args, const std::string &input = "", bool with_lib = true,
    Input kind = Input::text)
{
    if (with_lib)
        args.insert(args.begin(), {"--lib", ORLO_TESTING_STAGE_LIBRARY});
    int fd = -1;
    if (kind == Input::text)
        fd = text_descriptor(input);
    else if (kind == Input::directory)
        fd = open("/", O_RDONLY);
    std::ostringstream out;
    std::ostringstream err;
    int status = pavo_run::pavo_run_main(args, fd, out, err);
    if (fd >= 0)
        close(fd);
    return {status, out.str(), err.str()};
}

struct ExitCase {
    const char *name;
    std::vector<std::string> args;
    std::string input;
    int status;
    const char *err; // a part of standard error
    Input kind = Input::text;
    bool with_lib = true;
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
    Outcome outcome = run(c.args, c.input, c.with_lib, c.kind);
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
    ::testing::Values(ExitCase{"stdin_passes", {"-"}, "start_session 1\nexpect result 1\n", 0, ""},
        ExitCase{"empty_script", {"-"}, "", 0, ""},
        ExitCase{"failed_expectations", {"-"}, kFailing, 1,
            "<stdin>:2: expect session 1 count 1 state 2: expected count 1, state 2, found count "
            "0, state 0\n"
            "<stdin>:3: expect result 0: expected result 0, found 1\n"
            "<stdin>:4: expect port sink bound 1 peer upstream: expected peer upstream, bound 1, "
            "found peer none, bound none\n"
            "pavo-run: 3 expectations of 3 failed\n"},
        ExitCase{"result_of_a_step_without_one", {"-"},
            "link sink upstream identity 1\nunlink sink upstream identity 1\nexpect result 1\n", 1,
            "expected result 1, found a step without a result"},
        ExitCase{"parse_error", {"-"}, "start_session 1\nlink sink upstream identity x\n", 2,
            "<stdin>:2: 'link': identity 'x' is not a number\n"},
        ExitCase{"long_line", {"-"}, "start_session 1\n" + std::string(5000, 'a') + "\n", 2,
            "<stdin>:2: line longer than 4096 bytes\n"},
        ExitCase{"zeros", {"-"}, std::string(100000, '\0'), 2,
            "<stdin>:1: line longer than 4096 bytes\n"},
        ExitCase{"unreadable_script", {"/nonexistent/road.pavo"}, "", 2,
            "pavo-run: cannot read script '/nonexistent/road.pavo': No such file or directory\n"},
        ExitCase{"directory_as_script", {"/"}, "", 2,
            "pavo-run: cannot read script '/': Is a directory\n"},
        ExitCase{"directory_as_stdin", {"-"}, "", 2,
            "pavo-run: cannot read standard input: Is a directory\n", Input::directory},
        ExitCase{"closed_stdin", {"-"}, "", 2,
            "pavo-run: cannot read standard input: Bad file descriptor\n", Input::closed},
        ExitCase{"unknown_option", {"--fast"}, "", 2,
            "pavo-run: unknown option '--fast' (see --help)\n"},
        ExitCase{"end_of_options", {"--", "--fast"}, "", 2,
            "pavo-run: cannot read script '--fast': No such file or directory\n"},
        ExitCase{"option_without_value", {"--dot"}, "", 2, "pavo-run: --dot needs a value\n"},
        ExitCase{"frames_not_a_number", {"--frames", "many"}, "", 2, "--frames needs a count"},
        ExitCase{"frames_zero", {"--frames=0"}, "", 2, "--frames needs a count"},
        ExitCase{"two_scripts", {"a.pavo", "b.pavo"}, "", 2, "one script at a time"},
        ExitCase{"print_scenario_with_script", {"--print-scenario", "a.pavo"}, "", 2,
            "pavo-run: --print-scenario prints the built-in scenario; it takes no script",
            Input::text, false},
        ExitCase{"print_scenario_with_option", {"--print-scenario", "--log"}, "", 2,
            "it takes no script and no other option", Input::text, false},
        ExitCase{"library_missing", {"--lib", "/nonexistent/lib.so"}, "", 2,
            "pavo-run: cannot load '/nonexistent/lib.so': "},
        ExitCase{"library_without_entry", {"--lib", ORLO_DBG_LIBRARY}, "", 2, "has no module_open"},
        ExitCase{"library_without_table", {"--lib", ORLO_STUB_NO_TABLE}, "", 1,
            "module_open of '" ORLO_STUB_NO_TABLE "' returned no entry table\n"},
        ExitCase{"table_without_init", {"--lib", ORLO_STUB_NO_INIT}, "", 1,
            "the entry table of '" ORLO_STUB_NO_INIT "' has no init\n"},
        ExitCase{"table_outside", {"--lib", ORLO_STUB_TABLE_OUTSIDE}, "", 2,
            "pavo-run: module_open of '" ORLO_STUB_TABLE_OUTSIDE
            "' returned 0x1000, in no loaded object, outside the library\n"},
        ExitCase{"init_outside", {"--lib", ORLO_STUB_INIT_OUTSIDE}, "", 2,
            "pavo-run: the entry table of '" ORLO_STUB_INIT_OUTSIDE "' has its init at 0x"},
        ExitCase{"entry_is_data", {"--lib", ORLO_STUB_DATA_ENTRY}, "", 2,
            "pavo-run: the module_open of '" ORLO_STUB_DATA_ENTRY "' at 0x"},
        ExitCase{"init_is_data", {"--lib", ORLO_STUB_INIT_DATA}, "", 2,
            ", in the library's data, not its code\n"},
        ExitCase{"table_past_end", {"--lib", ORLO_STUB_TABLE_PAST_END}, "", 2,
            ", in the library, but a table there would run past the end of what it maps\n"},
        ExitCase{"library_is_a_directory", {"--lib", "/"}, "", 2,
            "pavo-run: cannot load '/': a directory, not a library\n"},
        ExitCase{"stage_named_upstream", {"--lib", "upstream=" ORLO_TESTING_STAGE_LIBRARY}, "", 2,
            "pavo-run: --lib upstream=" ORLO_TESTING_STAGE_LIBRARY
            ": 'upstream' is a neighbour's name"},
        ExitCase{"stage_named_downstream", {"--lib", "downstream=x.so"}, "", 2,
            "'downstream' is a neighbour's name"},
        ExitCase{"dot_twice", {"--dot", "a.dot", "--dot=b.dot"}, "", 2,
            "pavo-run: --dot given twice ('a.dot' and 'b.dot'); it takes one\n"},
        ExitCase{"trace_twice", {"--trace", "a.json", "--trace", "a.json"}, "", 2,
            "pavo-run: --trace given twice"},
        ExitCase{"frames_twice", {"--frames", "1", "--frames", "2"}, "", 2,
            "pavo-run: --frames given twice ('1' and '2')"},
        ExitCase{"init_refuses", {"--lib", ORLO_STUB_INIT_REFUSES}, "", 1,
            "init refused the name \"template_40\" (it returned null)"},
        ExitCase{"dot_unwritable", {"--dot", "/nonexistent/pipe.dot"}, "", 2,
            "pavo-run: cannot write '/nonexistent/pipe.dot': No such file or directory\n"},
        ExitCase{"dot_full", {"--dot", "/dev/full", "-"}, "start_session 1\n", 3,
            "pavo-run: cannot write '/dev/full': No space left on device\n"},
        ExitCase{"replay_without_file", {"--replay"}, "", 2, "pavo-run: --replay needs a value"},
        ExitCase{"replay_with_script", {"--replay", "r.rec", "x.pavo"}, "", 2,
            "--replay runs the recording; it takes no script"},
        ExitCase{"replay_with_frames", {"--replay", "r.rec", "--frames", "3"}, "", 2,
            "--replay sends the recorded events alone; it takes no --frames"},
        ExitCase{"replay_row", {"--lib", ORLO_TESTING_STAGE_LIBRARY, "--replay", "r.rec"}, "", 2,
            "--replay replays one stage; --lib given 2 times"},
        ExitCase{"replay_missing", {"--replay", "/nonexistent/r.rec"}, "", 2,
            "pavo-run: /nonexistent/r.rec: cannot open: No such file or directory"},
        ExitCase{"replay_of_a_script", {"--replay", ORLO_EXAMPLES_DIR "/road_of_one_stream.pavo"},
            "", 2, "not a recording"},
        ExitCase{"print_recording_with_option", {"--print-recording", "r.rec", "--log"}, "", 2,
            "--print-recording prints the recording as a script; it takes no script and no other "
            "option",
            Input::text, false}),
    [](const ::testing::TestParamInfo<ExitCase> &param) { return std::string(param.param.name); });

// Where a stream of the run goes when it cannot be written.
enum class Broken { full, closed, pipe };

struct WriteCase {
    const char *name;
    std::vector<std::string> args;
    bool stdout_broken; // else standard error
    Broken how;
    const char *said; // standard error's line, when it is standard output that broke
};

void PrintTo(const WriteCase &c, std::ostream *os)
{
    *os << c.name;
}

class PavoRunWriteTest : public StageTest, public ::testing::WithParamInterface<WriteCase>
{
};

// The text of an unlinked file written through `fd`.
std::string read_back(int fd)
{
    std::string text;
    char chunk[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t got; (got = read(fd, chunk, sizeof(chunk))) > 0;)
        text.append(chunk, static_cast<size_t>(got));
    return text;
}

// A write error on either stream ends with 3 and, while standard error
// works, says which stream and why; every kind of run, and whatever the
// run's own status would have been.
TEST_P(PavoRunWriteTest, EndsWithThreeAndSaysSo)
{
    const WriteCase &c = GetParam();
    // A descriptor number far above any this process opens.
    constexpr int kClosed = 1000;
    ASSERT_EQ(fcntl(kClosed, F_GETFD), -1);
    int broken = kClosed;
    int ends[2] = {-1, -1};
    if (c.how == Broken::full) {
        broken = open("/dev/full", O_WRONLY | O_CLOEXEC);
    } else if (c.how == Broken::pipe) {
        ASSERT_EQ(pipe(ends), 0);
        close(ends[0]);
        broken = ends[1];
    }
    ASSERT_GE(broken, 0);
    int kept = text_descriptor("");
    int in = text_descriptor("start_session 1\n");
    struct sigaction ignore = {};
    struct sigaction previous = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"--lib", ORLO_TESTING_STAGE_LIBRARY});
    int status = pavo_run::pavo_run_on_descriptors(
        args, in, c.stdout_broken ? broken : kept, c.stdout_broken ? kept : broken, false);
    sigaction(SIGPIPE, &previous, nullptr);
    std::string text = read_back(kept);
    if (broken != kClosed)
        close(broken);
    close(kept);
    close(in);

    EXPECT_EQ(status, 3) << text;
    if (c.stdout_broken) {
        EXPECT_NE(
            text.find(std::string("pavo-run: cannot write standard output: ") + c.said + "\n"),
            std::string::npos)
            << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, PavoRunWriteTest,
    ::testing::Values(WriteCase{"run_full", {"-"}, true, Broken::full, "No space left on device"},
        WriteCase{"run_closed", {"-"}, true, Broken::closed, "Bad file descriptor"},
        WriteCase{"run_pipe", {"-"}, true, Broken::pipe, "Broken pipe"},
        WriteCase{"help_full", {"--help"}, true, Broken::full, "No space left on device"},
        WriteCase{"print_scenario_pipe", {"--print-scenario"}, true, Broken::pipe, "Broken pipe"},
        WriteCase{
            "sweep_full", {"--fault-sweep", "-"}, true, Broken::full, "No space left on device"},
        WriteCase{"bad_input_stderr_full", {"-", "--frames", "0"}, false, Broken::full, ""},
        WriteCase{"stderr_closed", {"--fast"}, false, Broken::closed, ""},
        WriteCase{"stderr_pipe", {"--fast"}, false, Broken::pipe, ""}),
    [](const ::testing::TestParamInfo<WriteCase> &param) { return std::string(param.param.name); });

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

// The help is read in a terminal of 80 columns, with the stage's module name
// filled in.
TEST_F(PavoRunTest, HelpFitsEightyColumns)
{
    Outcome outcome = run({"--help"}, "", false);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    std::istringstream lines(outcome.out);
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(line.size(), 80U) << line;
}

TEST_F(PavoRunTest, LogFramesAndGraphShowTheRun)
{
    ScratchFile file("pavo_run_dot");
    ASSERT_TRUE(file.made());
    Outcome outcome = run({"--log", "--frames", "50", "--dot", file.path(), "-"},
        "start_session 1\nreserve sink identity 0x10001 mode 0\n"
        "link sink upstream identity 0x10001\nlink source downstream identity 0x10001\n"
        "event downstream ctrl stream_on at sink identity 0x10001\n"
        "event downstream module 6 at sink identity 0x20001\n"
        "unlink sink upstream identity 0x10001\n");
    const std::string dot = file.text();

    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.out.find("frames: 50 module events downstream"), std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("50 arrived, 0 failed"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("        | port_template_event: failed: "
                               "template_get_session_param 0 (nil)"),
        std::string::npos)
        << outcome.out;
    // The source link stood at the end, the sink's came and went; each says
    // what crossed it: the stream on and the frames, nothing upstream.
    EXPECT_NE(dot.find("source -> downstream [label=\"peer\\n51 events\"];"), std::string::npos)
        << dot;
    EXPECT_NE(
        dot.find("upstream -> sink [label=\"peer\\n0 events\", style=dotted"), std::string::npos)
        << dot;
    EXPECT_NE(dot.find("subgraph cluster_legend"), std::string::npos) << dot;
    EXPECT_NE(dot.find("sink -> source [label=\"paired\", style=dashed]"), std::string::npos)
        << dot;
}

// A repeated event that fails keeps only its last repetition's log lines,
// for `expect log`, and says how many it let go.
TEST_F(PavoRunTest, RepeatedEventsKeepTheLastRepetitionsLog)
{
    Outcome outcome = run({"--log", "-"},
        "event downstream module 6 at sink identity 0x10001 count 5000\n"
        "expect log port_template_event \"failed: template_get_session_param 0 (nil)\"\n");
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_NE(
        outcome.out.find("\n        9998 log lines of the repetitions before the last not "
                         "kept\n"
                         "        | template_util_get_session_param: failed: "
                         "template->l_session_params (nil)\n"
                         "        | port_template_event: failed: template_get_session_param 0 "
                         "(nil)\n"
                         "   2  expect log"),
        std::string::npos)
        << outcome.out;
}

// Results line up after the longest step, up to a limit past which a step's
// result goes on a line of its own; counts agree with their nouns.
TEST_F(PavoRunTest, ResultColumnAlignsAndCountsAgree)
{
    struct Case {
        const char *script;
        const char *out; // a part of standard output
    };
    const std::string long_step = "expect log port_template_event \"" + std::string(60, 'x') + "\"";
    const Case cases[] = {
        {"start_session 1\nexpect result 1\n",
            "   1  start_session 1          = 1  session 1 started\n"
            "   2  expect result 1          ok\n"},
        {"start_session 1\nexpect result 1\n", "\n1 expectation held\n"},
        {"start_session 1\n", "\nno expectation to check\n"},
        {"start_session 1\nexpect result 1\nexpect sessions 1\n", "\nall 2 expectations held\n"},
        {"refuse upstream\nexpect upstream refused 0\n", "   1  refuse upstream\n"},
    };
    for (const Case &c : cases) {
        Outcome outcome = run({"-"}, c.script);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_NE(outcome.out.find(c.out), std::string::npos) << c.script << outcome.out;
    }
    Outcome outcome = run({"-"}, "query_mod\n" + long_step + "\n");
    std::string column(6 + 64, ' ');
    EXPECT_NE(outcome.out.find("   1  query_mod" + std::string(64 - 9, ' ') + " = 1\n"),
        std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("   2  " + long_step + "\n" + column + " FAILED  expected"),
        std::string::npos)
        << outcome.out;
}

// Text from outside (the script's steps and name, options, paths) comes
// back with its control bytes escaped wherever it is shown: nothing raw
// reaches a terminal.
TEST_F(PavoRunTest, OutsideTextIsShownEscaped)
{
    const std::string folder = testing::TempDir() + "pavo_run_escaped";
    std::filesystem::create_directories(folder);
    const std::string odd_script = folder + "/road\x1b[2J.pavo";
    std::ofstream(odd_script) << "start_session 1\nexpect result 0\n";
    const std::string shown_script = folder + "/road\\x1b[2J.pavo";
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::vector<std::string> shown; // each on standard output or error
    };
    const Case cases[] = {
        {{"--log", "-"},
            "query_mod\t# a tab\n"
            "expect\tlog \"\x1b]2;owned\x07\x1b[2J\"\n"
            "expect log port_template\x1b[1m \"x\"\n",
            {"   2  expect\\x09log \"\\x1b]2;owned\\x07\\x1b[2J\"",
                "expected the line \"\\x1b]2;owned\\x07\\x1b[2J\"",
                "expected the line port_template\\x1b[1m: \"x\""}},
        {{"-"}, "expect log \"a\" \"\x1b[31m\"\n",
            {"<stdin>:1: 'expect': unexpected \"\\x1b[31m\" at the end of the line"}},
        {{"--fa\x1bst"}, "", {"unknown option '--fa\\x1bst'"}},
        {{"/nonexistent/a\x1b[2J.pavo"}, "", {"cannot read script '/nonexistent/a\\x1b[2J.pavo'"}},
        {{odd_script}, "",
            {"pavo-run: " + shown_script + ": stage", shown_script + ":2: expect result 0"}},
        {{"--lib", "/nonexistent/\x9b.so"}, "", {"cannot load '/nonexistent/\\x9b.so': "}},
        {{"--dot", "/nonexistent/\x1b.dot"}, "", {"cannot write '/nonexistent/\\x1b.dot'"}},
        {{"--frames", "\x1b"}, "", {"not '\\x1b'"}},
    };
    for (const Case &c : cases) {
        Outcome outcome = run(c.args, c.input);
        std::string both = outcome.out + outcome.err;
        for (char byte : both)
            ASSERT_TRUE(byte == '\n' || (byte >= 0x20 && byte < 0x7f))
                << "raw byte " << static_cast<int>(byte) << " in:\n"
                << both;
        for (const std::string &shown : c.shown)
            EXPECT_NE(both.find(shown), std::string::npos) << shown << " in:\n" << both;
    }
    std::filesystem::remove_all(folder);
}

// A port's name from the stage stays inside its label, however it is
// made: the graph gets no node of its making, and every line's quotes pair.
TEST(PavoRunGraph, LabelsHoldWhatTheStageNamed)
{
    pavo_run::RunRecord record;
    pavo_run::StageSnapshot stage;
    stage.stage = true;
    stage.module_name = "template_40";
    stage.sink.present = true;
    stage.sink.name = "in\"]; injected [label=\"x";
    stage.source.present = true;
    stage.source.name = "out\\\n\x1b";
    record.live.stages.push_back(stage);
    std::ostringstream dot;
    pavo_run::write_dot(dot, record);
    const std::string text = dot.str();
    EXPECT_NE(
        text.find("sink [label=\"in\\\"]; injected [label=\\\"x\\nref_count 0\\nbound none\"];"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("source [label=\"out\\\\\\\\x0a\\\\x1b\\nref_count"), std::string::npos)
        << text;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        size_t quotes = 0;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\\')
                ++i;
            else if (line[i] == '"')
                ++quotes;
        }
        EXPECT_EQ(quotes % 2, 0U) << line;
    }
}

// A row's cells are as wide as their text, however long a module name.
TEST_F(PavoRunTest, SummaryRowsTakeLongNamesWhole)
{
    const std::string name(300, 'm');
    Outcome outcome = run({"--lib", name + "=" ORLO_STUB_PORTS, "-"}, "");
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(
        outcome.out.find("\n  " + name + ".source  ?        ?          none"), std::string::npos)
        << outcome.out;
}

// A step reads the stages it reached and the sessions it names, not every
// stage of the row and every session standing: the benchmark's stage counts
// the port records and session records its inspector gave, which runs of
// many sessions and stages and steps keep to what their start and end read.
TEST_F(PavoRunTest, StepsReadOnlyWhatTheyReach)
{
    // Held open here, so that the run's inspector is this one and stays after it.
    const std::string library = ORLO_BENCH_STAGE;
    void *inspector
        = dlopen((library.substr(0, library.size() - 3) + ".inspect.so").c_str(), RTLD_NOW);
    ASSERT_NE(inspector, nullptr) << dlerror();
    auto *listed = static_cast<uint64_t *>(dlsym(inspector, "pavo_run_bench_listed"));
    auto *ports_read = static_cast<uint64_t *>(dlsym(inspector, "pavo_run_bench_ports_read"));
    ASSERT_NE(listed, nullptr);
    ASSERT_NE(ports_read, nullptr);

    constexpr int kSessions = 1000;
    std::string sessions;
    for (int id = 1; id <= kSessions; ++id)
        sessions += "start_session " + std::to_string(id) + "\n";
    for (int id = 1; id <= kSessions; ++id) {
        std::string identity = std::to_string((id << 16) | 1);
        sessions += "reserve sink identity " + identity + " mode 0\nunreserve sink identity "
            + identity + "\n";
    }
    sessions += "expect sessions 1000\nexpect session 7 count 0\n";
    *listed = 0;
    Outcome many = run({"--lib", "bench=" + library, "-"}, sessions, false);
    EXPECT_EQ(many.status, 0) << many.err;
    EXPECT_LT(*listed, static_cast<uint64_t>(kSessions)) << "sessions listed for 3000 steps";

    constexpr int kStages = 50;
    constexpr int kSteps = 1000;
    std::vector<std::string> row;
    for (int place = 0; place < kStages; ++place)
        row.insert(row.end(), {"--lib", "bench=" + library});
    row.emplace_back("-");
    std::string steps = "stage 1\n";
    for (int id = 1; id <= kSteps / 2; ++id)
        steps += "start_session " + std::to_string(id) + "\nstop_session " + std::to_string(id)
            + "\n";
    *ports_read = 0;
    Outcome long_row = run(row, steps, false);
    EXPECT_EQ(long_row.status, 0) << long_row.err;
    EXPECT_LT(*ports_read, static_cast<uint64_t>(4 * kSteps))
        << "ports read for " << kSteps << " steps on one stage of " << kStages;
    dlclose(inspector);
}

// Loading refuses what is no library before the loader sees it (a FIFO
// would hold it for ever), and a broken inspector ends the run with a word
// of why, not a failed allocation.
TEST_F(PavoRunTest, LoadingRefusesWhatIsNoStage)
{
    const std::string fifo = testing::TempDir() + "pavo_run_fifo.so";
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Outcome named = run({"--lib", fifo}, "", false);
    unlink(fifo.c_str());
    EXPECT_EQ(named.status, 2) << named.err;
    EXPECT_NE(
        named.err.find("cannot load '" + fifo + "': a FIFO, not a library\n"), std::string::npos)
        << named.err;

    Outcome huge = run({"--lib", "stub_7=" ORLO_STUB_HUGE_INSPECTOR, "-"},
        "start_session 1\nstart_session 2\n", false);
    EXPECT_EQ(huge.status, 1) << huge.out << huge.err;
    EXPECT_NE(huge.err.find("<stdin>: the inspector of stub_7 reports 4294967295 sessions, more "
                            "than a stage can hold (1048576): a bad inspector"),
        std::string::npos)
        << huge.err;
}

// No temporary file of the graph's in `directory`.
bool no_temporary_in(const std::string &directory)
{
    for (const auto &entry : std::filesystem::directory_iterator(directory))
        if (entry.path().filename().string().rfind(".pavo-run-", 0) == 0)
            return false;
    return true;
}

// The graph (and the trace) replaces its file only once a run has drawn it:
// bad input, a refused script, a stage that will not start leave the old one
// alone; it never replaces the script, writes through a link and keeps the
// link, takes the longest name the folder does, and leaves no temporary file
// behind.
TEST_F(PavoRunTest, GraphReplacesItsFileOnlyAfterARunThatDrewIt)
{
    char directory[] = "/tmp/pavo_run_dot_dir_XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string here = directory;
    const std::string kept = here + "/kept.dot";
    const std::string script = here + "/road.pavo";
    std::ofstream(kept) << "kept\n";
    std::ofstream(script) << "start_session 1\n";
    std::filesystem::create_symlink("kept.dot", here + "/link.dot");
    std::filesystem::create_symlink("road.pavo", here + "/script_link.dot");
    std::filesystem::create_symlink("sub/new.dot", here + "/dangling.dot");
    std::filesystem::create_directory(here + "/sub");
    // 255 bytes, the most a name may have here; and one more.
    const std::string longest = here + "/" + std::string(251, 'g') + ".dot";
    const std::string too_long = here + "/" + std::string(252, 'g') + ".dot";

    struct Case {
        const char *name;
        std::vector<std::string> args; // after --lib of the test build, unless `own_lib`
        const char *input;
        int status;
        const char *err; // a part of standard error
        std::string file; // where the output goes, or what must stay as it was
        const char *begins; // what the file then begins with; null: left as it was
        bool own_lib = false;
    };
    const char *const graph = "digraph pavo_run {";
    const char *const trace = "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[";
    const Case cases[] = {
        {"library missing", {"--dot", kept, "--lib", "/nonexistent/lib.so", "-"}, "", 2,
            "cannot load", kept, nullptr},
        {"script refused", {"--dot", kept, "-"}, "stage 2\nstart_session 1\n", 2,
            "no stage '2' in the row", kept, nullptr},
        {"trace of a script refused", {"--trace", kept, "-"}, "stage 2\nstart_session 1\n", 2,
            "no stage '2' in the row", kept, nullptr},
        {"init refuses", {"--lib", ORLO_STUB_INIT_REFUSES, "--dot", kept, "-"}, "", 1,
            "init refused", kept, nullptr, true},
        {"trace, init refuses", {"--lib", ORLO_STUB_INIT_REFUSES, "--trace", kept, "-"}, "", 1,
            "init refused", kept, nullptr, true},
        {"no entry table", {"--lib", ORLO_STUB_NO_TABLE, "--dot", kept, "-"}, "", 1,
            "returned no entry table", kept, nullptr, true},
        {"the script", {"--dot", script, script}, "", 2, "is the script itself", script, nullptr},
        {"trace over the script", {"--trace", script, script}, "", 2, "is the script itself",
            script, nullptr},
        {"a link to the script", {"--dot", here + "/script_link.dot", script}, "", 2,
            "is the script itself", script, nullptr},
        {"graph and trace in one file", {"--dot", kept, "--trace", here + "/link.dot", "-"}, "", 2,
            "--dot and --trace name the same file", kept, nullptr},
        {"name too long", {"--dot", too_long, "-"}, "", 2, "File name too long", kept, nullptr},
        {"through a link", {"--dot", here + "/link.dot", "-"}, "start_session 1\n", 0, "", kept,
            graph},
        {"through a dangling link", {"--dot", here + "/dangling.dot", script}, "", 0, "",
            here + "/sub/new.dot", graph},
        {"longest name", {"--dot", longest, "-"}, "", 0, "", longest, graph},
        {"trace, longest name", {"--trace", longest, "-"}, "", 0, "", longest, trace},
    };
    const std::string script_text = file_text(script);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = run(c.args, c.input, !c.own_lib);
        EXPECT_EQ(outcome.status, c.status) << outcome.out << outcome.err;
        EXPECT_NE(outcome.err.find(c.err), std::string::npos) << outcome.err;
        std::string text = file_text(c.file);
        if (c.begins != nullptr)
            EXPECT_EQ(text.rfind(c.begins, 0), 0u) << text;
        else
            EXPECT_EQ(text, c.file == script ? script_text : "kept\n");
        EXPECT_TRUE(no_temporary_in(here));
        EXPECT_TRUE(no_temporary_in(here + "/sub"));
    }
    for (const char *link : {"/link.dot", "/script_link.dot", "/dangling.dot"})
        EXPECT_TRUE(std::filesystem::is_symlink(here + link)) << link;
    std::error_code ignored;
    EXPECT_FALSE(std::filesystem::exists(too_long, ignored));
    std::filesystem::remove_all(directory);
}

// A --lib value naming a file in the current directory loads that file, not
// one the loader's search would find, and the header names what was loaded.
// The copies are of stubs, which nothing in this process has loaded yet.
TEST_F(PavoRunTest, LibraryNamedByAFileLoadsThatFile)
{
    char directory[] = "/tmp/pavo_run_lib_XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    std::string here = directory;
    // Not the stage, under the stage's own name.
    std::filesystem::copy_file(ORLO_STUB_NO_TABLE, here + "/liborlo_isp_template.so");
    std::filesystem::copy_file(ORLO_STUB_INIT_REFUSES, here + "/mystage.so");
    std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(here);

    Outcome impostor = run({"--lib", "liborlo_isp_template.so"}, "", false);
    Outcome named = run({"--lib", "mystage.so"}, "", false);

    std::filesystem::current_path(before);
    std::filesystem::remove_all(here);
    EXPECT_EQ(impostor.status, 1) << impostor.out << impostor.err;
    EXPECT_NE(impostor.err.find(
                  "module_open of '" + here + "/liborlo_isp_template.so' returned no entry table"),
        std::string::npos)
        << impostor.err;
    EXPECT_EQ(named.status, 1) << named.out << named.err;
    std::string header = "pavo-run: <built-in>: stage template_40 between upstream and downstream, "
                         "from "
        + here + "/mystage.so\n";
    EXPECT_EQ(named.out.rfind(header, 0), 0u) << named.out;
}

// SIGINT during a long step stops it at the next batch, skips the steps
// after it, and still deinitialises, prints the summary and says where.
TEST_F(PavoRunTest, InterruptFinishesTheStepAndPrintsTheSummary)
{
    struct sigaction ignore = {};
    struct sigaction previous = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &previous);
    // Raised until the run returns, so that one lands while it runs.
    std::atomic<bool> done{false};
    std::thread interrupter([&done] {
        while (!done.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            raise(SIGINT);
        }
    });
    // Fails fast without a session, but ten million times takes seconds,
    // even before the first interrupt lands.
    Outcome outcome = run({"-"},
        "event downstream module 6 at sink identity 0x10001 count 10000000\n"
        "expect result 0\n");
    done = true;
    interrupter.join();
    sigaction(SIGINT, &previous, nullptr);

    EXPECT_EQ(outcome.status, 130) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find(" = 0  interrupted after "), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find(" of 10000000\n"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find("expect result 0"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("deinit (the script left the stage standing)"), std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("\nneighbours\n"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.err.find("pavo-run: interrupted at line 1; the steps after it did not run\n"),
        std::string::npos)
        << outcome.err;
}

// SIGINT during a fault sweep ends it after the run under way: the rows so
// far, how far it came, and 130; not a table that looks complete.
TEST_F(PavoRunTest, InterruptedSweepSaysHowFarItCame)
{
    struct sigaction ignore = {};
    struct sigaction previous = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &previous);
    std::atomic<bool> done{false};
    std::thread interrupter([&done] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        while (!done.load()) {
            raise(SIGINT);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // Each of its thousand points sends 300 events.
    Outcome outcome = run({"--fault-sweep"});
    done = true;
    interrupter.join();
    sigaction(SIGINT, &previous, nullptr);

    EXPECT_EQ(outcome.status, 130) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.out.rfind("point ", 0), 0u) << outcome.out;
    // Where the signal lands picks the wording: inside a run (a slow
    // machine or an emulator), the row of that run says so.
    size_t within = outcome.out.rfind("\nfault sweep: <built-in>: interrupted in the run ");
    if (within != std::string::npos) {
        EXPECT_NE(outcome.out.find(" INTERRUPTED in "), std::string::npos) << outcome.out;
        EXPECT_NE(outcome.out.find(", the sweep stopped there: ", within), std::string::npos)
            << outcome.out;
        return;
    }
    size_t last = outcome.out.rfind("\nfault sweep: <built-in>: interrupted after ");
    ASSERT_NE(last, std::string::npos) << outcome.out;
    unsigned done_points = 0;
    unsigned all_points = 0;
    ASSERT_EQ(
        sscanf(outcome.out.c_str() + last, "\nfault sweep: <built-in>: interrupted after %u of %u",
            &done_points, &all_points),
        2);
    EXPECT_LT(done_points, all_points);
    // One row a point, after the header.
    EXPECT_EQ(std::count(outcome.out.begin(), outcome.out.begin() + static_cast<long>(last), '\n'),
        done_points);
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
        if (!pavo_run::parse_script(text, "m", script, error)
            || !pavo_run::check_row(script, pavo_run::RowNames({TEMPLATE_MODULE_NAME}), error))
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
