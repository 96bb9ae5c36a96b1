// pavo-run's script parser: what it refuses and how it says so, what it
// makes of the lines it takes, and that no input can crash it.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "pavo_test.h"
#include "script.h"

namespace {

using pavo_run::Endpoint;
using pavo_run::parse_script;
using pavo_run::parse_u32;
using pavo_run::Script;
using pavo_run::StepKind;

// A refused script and its message. The comparison is exact, so rewording a message in the parser
// means changing its row here.
struct ErrorCase {
    const char *script;
    const char *error; // the whole message, NAME:LINE: included
};

// Holds no state; it exists so that the two tables below can feed the same test body under names
// of their own.
class ScriptErrorTest : public ::testing::TestWithParam<ErrorCase>
{
};

TEST_P(ScriptErrorTest, RefusedWithItsLineAndWhatIsWrong)
{
    Script script;
    // One step put in beforehand makes a change visible: a parser that cleared the output or added
    // to it before failing would leave a size other than 1.
    script.steps.resize(1);
    std::string error;
    EXPECT_FALSE(parse_script(GetParam().script, "s.pavo", script, error));
    EXPECT_EQ(error, GetParam().error);
    EXPECT_TRUE(script.steps.size() == 1) << "a refused script must leave the output alone";
}

INSTANTIATE_TEST_SUITE_P(Steps, ScriptErrorTest,
    ::testing::Values(ErrorCase{"start_sesion 1", "s.pavo:1: 'start_sesion': unknown step"},
        ErrorCase{"# fine\n\nstart_session 1\nbogus", "s.pavo:4: 'bogus': unknown step"},
        ErrorCase{"start_session", "s.pavo:1: 'start_session': missing session"},
        ErrorCase{"start_session one", "s.pavo:1: 'start_session': session 'one' is not a number"},
        ErrorCase{"start_session 1 2",
            "s.pavo:1: 'start_session': unexpected '2' at the end of the line"},
        ErrorCase{"reserve sink identity 0x1g mode 0",
            "s.pavo:1: 'reserve': identity '0x1g' is not a number"},
        ErrorCase{"reserve sink identity 0x100000000 mode 0",
            "s.pavo:1: 'reserve': identity '0x100000000' does not fit in 32 bits"},
        ErrorCase{"unreserve sink identity 4294967296",
            "s.pavo:1: 'unreserve': identity '4294967296' does not fit in 32 bits"},
        ErrorCase{"reserve sink identity -1 mode 0",
            "s.pavo:1: 'reserve': identity '-1' is not a number"},
        ErrorCase{"reserve sink identity 1", "s.pavo:1: 'reserve': missing 'mode'"},
        ErrorCase{"reserve sink 0x10001 mode 0",
            "s.pavo:1: 'reserve': expected 'identity', found '0x10001'"},
        ErrorCase{"reserve middle identity 1 mode 0",
            "s.pavo:1: 'reserve': unknown port 'middle' (sink or source)"},
        ErrorCase{"link sink sideways identity 1",
            "s.pavo:1: 'link': unknown peer 'sideways' (upstream, downstream or none)"},
        ErrorCase{"unlink source",
            "s.pavo:1: 'unlink': missing peer (upstream, downstream or "
            "none)"},
        ErrorCase{"event sideways ctrl stream_on at sink identity 1",
            "s.pavo:1: 'event': direction 'sideways' is not a number"},
        ErrorCase{"event downstream ctrl stream_up at sink identity 1",
            "s.pavo:1: 'event': sub-type 'stream_up' is not a number"},
        ErrorCase{"event downstream ctrl stream_on sink identity 1",
            "s.pavo:1: 'event': expected 'at', found 'sink'"},
        ErrorCase{"event downstream module 6 at sink identity 1 count 0",
            "s.pavo:1: 'event': count must be 1 to 10000000"},
        ErrorCase{"event downstream module 6 at sink identity 1 count 10000001",
            "s.pavo:1: 'event': count must be 1 to 10000000"},
        ErrorCase{"set_mod type 1", "s.pavo:1: 'set_mod': missing 'value'"},
        ErrorCase{"refuse sideways",
            "s.pavo:1: 'refuse': unknown neighbour 'sideways' (upstream or downstream)"},
        ErrorCase{"refuse upstream after x", "s.pavo:1: 'refuse': after 'x' is not a number"},
        ErrorCase{"\"start_session\" 1", "s.pavo:1: expected a step, found a quoted text"},
        ErrorCase{"start_session \"1\"",
            "s.pavo:1: 'start_session': expected session, found a quoted text"},
        ErrorCase{"start_session\x01 1", "s.pavo:1: 'start_session\\x01': unknown step"},
        ErrorCase{"fail",
            "s.pavo:1: 'fail': missing a host service or heap (heap, "
            "pavo_module_create, pavo_port_create, pavo_module_add_port, "
            "pavo_module_remove_port, pavo_list_append, "
            "pavo_port_send_event_to_peer or pavo_list_remove)"},
        ErrorCase{"fail calloc",
            "s.pavo:1: 'fail': unknown service 'calloc' (heap, "
            "pavo_module_create, pavo_port_create, pavo_module_add_port, "
            "pavo_module_remove_port, pavo_list_append, "
            "pavo_port_send_event_to_peer or pavo_list_remove)"},
        ErrorCase{"fail heap after once", "s.pavo:1: 'fail': after 'once' is not a number"},
        ErrorCase{
            "fail heap after 1 once", "s.pavo:1: 'fail': unexpected 'once' at the end of the line"},
        ErrorCase{"heal heap once", "s.pavo:1: 'heal': unexpected 'once' at the end of the line"}));

// pavo-run's own numbers are signed 32-bit and a stage's own are signed 64-bit, so each kind is
// tried one past its limits. 9223372036854775808 is 2^63, one above the largest value, and
// -0x8000000000000001 is one below the smallest, which also shows that a minus may stand before
// hex here. A field given twice is found even with another between, as in "frames 1 count 0 frames
// 2".
INSTANTIATE_TEST_SUITE_P(Expectations, ScriptErrorTest,
    ::testing::Values(ErrorCase{"expect",
                          "s.pavo:1: 'expect': missing what to expect (result, "
                          "sessions, session, port, upstream, downstream, log, no log, "
                          "line or lines)"},
        ErrorCase{"expect weather",
            "s.pavo:1: 'expect': cannot expect 'weather' (result, "
            "sessions, session, port, upstream, downstream, log, no log, line or lines)"},
        ErrorCase{"expect result", "s.pavo:1: 'expect': missing result"},
        ErrorCase{"expect result yes", "s.pavo:1: 'expect': result 'yes' is not a number"},
        ErrorCase{"expect session 1",
            "s.pavo:1: 'expect': missing what to check (count, state, mask or absent)"},
        ErrorCase{"expect session 1 co-lour 2",
            "s.pavo:1: 'expect': unknown session field 'co-lour' (count, state, mask or a field "
            "of the stage's own)"},
        ErrorCase{"expect session 1 streams 1",
            "s.pavo:1: 'expect': unknown session field 'streams' (count, state, mask or a field "
            "of the stage's own)"},
        ErrorCase{"expect session 1 frames", "s.pavo:1: 'expect': missing frames"},
        ErrorCase{"expect session 1 frames 1 count 0 frames 2",
            "s.pavo:1: 'expect': 'frames' given twice"},
        ErrorCase{"expect port sink frames 9223372036854775808",
            "s.pavo:1: 'expect': frames '9223372036854775808' does not fit in 64 bits"},
        ErrorCase{"expect port sink frames -0x8000000000000001",
            "s.pavo:1: 'expect': frames '-0x8000000000000001' does not fit in 64 bits"},
        ErrorCase{
            "expect port sink frames many", "s.pavo:1: 'expect': frames 'many' is not a number"},
        ErrorCase{"expect port sink ref_count 0 x.y 1",
            "s.pavo:1: 'expect': unknown port field 'x.y' (ref_count, peer, paired, bound or a "
            "field of the stage's own)"},
        ErrorCase{"expect session 1 count 1 count 2", "s.pavo:1: 'expect': 'count' given twice"},
        ErrorCase{"expect session 1 count", "s.pavo:1: 'expect': missing count"},
        ErrorCase{"expect session 1 absent now",
            "s.pavo:1: 'expect': unexpected 'now' at the end of the line"},
        ErrorCase{"expect port sink",
            "s.pavo:1: 'expect': missing what to check (ref_count, peer, paired or bound)"},
        ErrorCase{"expect port sink ref_count 2147483648",
            "s.pavo:1: 'expect': ref_count '2147483648' is out of range (-2147483648 to "
            "2147483647)"},
        ErrorCase{"expect session 1 count -2147483649",
            "s.pavo:1: 'expect': count '-2147483649' is out of range (-2147483648 to "
            "2147483647)"},
        ErrorCase{"expect port sink peer left",
            "s.pavo:1: 'expect': unknown peer 'left' (none, upstream, downstream, sink or "
            "source)"},
        ErrorCase{"expect port sink bound", "s.pavo:1: 'expect': missing bound session (or none)"},
        ErrorCase{"expect downstream got 1",
            "s.pavo:1: 'expect': expected received or refused, found 'got'"},
        ErrorCase{"expect downstream received 1 ctrl stream_on extra",
            "s.pavo:1: 'expect': unexpected 'extra' at the end of the line"},
        ErrorCase{"expect log", "s.pavo:1: 'expect': missing the message, in double quotes"},
        ErrorCase{"expect log failed",
            "s.pavo:1: 'expect': missing the message, in double quotes, after the function "
            "'failed'"},
        ErrorCase{"expect log f g",
            "s.pavo:1: 'expect': the message must be in double quotes, found 'g'"},
        ErrorCase{"expect log \"x\" extra",
            "s.pavo:1: 'expect': unexpected 'extra' at the end of the line"},
        ErrorCase{"expect log \"x\" \"y\"",
            "s.pavo:1: 'expect': unexpected \"y\" at the end of the line"},
        ErrorCase{"expect log f \"m\" \"n\"",
            "s.pavo:1: 'expect': unexpected \"n\" at the end of the line"},
        ErrorCase{"expect log \"failed", "s.pavo:1: unterminated quote"},
        ErrorCase{"expect no", "s.pavo:1: 'expect': missing 'log'"},
        ErrorCase{"expect line 0 \"x\"", "s.pavo:1: 'expect': lines count from 1"},
        ErrorCase{
            "expect line \"x\"", "s.pavo:1: 'expect': expected line number, found a quoted text"},
        ErrorCase{"expect line 1", "s.pavo:1: 'expect': missing the message, in double quotes"},
        ErrorCase{"expect lines", "s.pavo:1: 'expect': missing number of lines"}));

// The text must be a number from its first character to its last: signs, spaces, exponents and a
// bare "0x" are refused, as is the empty token.
TEST(ScriptTest, NumbersAreDecimalOrHexAndFitIn32Bits)
{
    struct Case {
        const char *token;
        bool ok;
        uint32_t value;
    };
    // Leading zeros do not mean octal, so "00012" is 12 and not 10. The long row of nines is too
    // large even for 64 bits, so a parser that let its sum wrap round before comparing could take
    // it by mistake.
    const Case cases[] = {{"0", true, 0}, {"00012", true, 12}, {"4294967295", true, 0xffffffffu},
        {"0xffffffff", true, 0xffffffffu}, {"0XaB", true, 0xab}, {"4294967296", false, 0},
        {"0x100000000", false, 0}, {"99999999999999999999999", false, 0}, {"0x", false, 0},
        {"", false, 0}, {"-1", false, 0}, {"+1", false, 0}, {"1e3", false, 0}, {" 1", false, 0},
        {"0x 1", false, 0}};
    for (const Case &c : cases) {
        uint32_t value = 0;
        EXPECT_EQ(parse_u32(c.token, value), c.ok) << "'" << c.token << "'";
        // The value is compared only on success; what a refused token leaves in it is not laid
        // down here.
        if (c.ok) {
            EXPECT_EQ(value, c.value) << "'" << c.token << "'";
        }
    }
}

TEST(ScriptTest, ReadsStepsCommentsQuotesAndLineEnds)
{
    // Fourteen lines, of which the second is only a comment, give thirteen steps. The first line
    // ends in CR LF and the last has no line end at all, and both must still be read as whole
    // steps.
    const char *text
        = "  start_session 7   # a comment\r\n"
          "\t# a whole-line comment\n"
          "event 2 0x3 9 at source identity 0x00070001 count 4\n"
          "link sink none identity 1\n"
          "refuse downstream once after 3\n"
          "fail pavo_list_append once after 2\n"
          "fail pavo_list_remove\n"
          "heal heap\n"
          "expect line 2 f \"m\"\n"
          "expect port source ref_count -2147483648 peer sink paired none bound 7\n"
          "expect log port_template_event \"say \\\"hi\\\" \\\\ #not a comment\"\n"
          "expect downstream received 5 module\n"
          "expect session 7 frames -9223372036854775808 count 1 drops_2 0x7fffffffffffffff\n"
          "expect port 2.sink frames 0";
    Script script;
    std::string error;
    ASSERT_TRUE(parse_script(text, "s", script, error)) << error;
    // Fatal on purpose, since everything below indexes into steps and would read past the end if
    // one were lacking.
    ASSERT_EQ(script.steps.size(), 13u);

    const auto &start = script.steps[0];
    EXPECT_EQ(start.kind, StepKind::start_session);
    EXPECT_EQ(start.session, 7u);
    EXPECT_EQ(start.line, 1);
    // The stored text is the step alone: the leading spaces, the comment with the blanks before
    // it, and the carriage return are gone.
    EXPECT_EQ(start.text, "start_session 7");

    const auto &event = script.steps[1];
    EXPECT_EQ(event.line, 3);
    EXPECT_EQ(event.direction, 2u);
    EXPECT_EQ(event.type, 3u);
    EXPECT_EQ(event.sub_type, 9u);
    EXPECT_EQ(event.port, pavo_run::Port::source);
    EXPECT_EQ(event.identity, 0x00070001u);
    EXPECT_EQ(event.count, 4u);

    EXPECT_EQ(script.steps[2].peer, Endpoint::none);
    // In the script "once" stands before "after 3"; both must be kept, whichever is written first.
    EXPECT_EQ(script.steps[3].after, 3u);
    EXPECT_TRUE(script.steps[3].once);

    const auto &fail = script.steps[4];
    EXPECT_EQ(fail.kind, StepKind::fail);
    EXPECT_EQ(fail.service, PAVO_TEST_LIST_APPEND);
    EXPECT_TRUE(fail.once);
    EXPECT_EQ(fail.after, 2u);
    // The services come from two sets of constants: appending uses one from pavo_test.h, while
    // removing and the heap use pavo_run's own.
    EXPECT_EQ(script.steps[5].service, pavo_run::kListRemove);
    EXPECT_FALSE(script.steps[5].once);
    // Without an "after" the field stays unset, which keeps it apart from an explicit "after 0".
    EXPECT_FALSE(script.steps[5].after.has_value());
    EXPECT_EQ(script.steps[6].kind, StepKind::heal);
    EXPECT_EQ(script.steps[6].service, pavo_run::kHeap);
    EXPECT_EQ(script.steps[7].kind, StepKind::expect_line);
    // For an expected line, events holds the line number; for "received" further down the same
    // member holds the number of events.
    EXPECT_EQ(script.steps[7].events, 2u);
    EXPECT_EQ(script.steps[7].func, "f");

    const auto &port = script.steps[8];
    // The lowest 32-bit value has to survive parsing. Its magnitude, 2147483648, does not fit in
    // an int32_t, so reading the digits into one and negating afterwards would overflow.
    EXPECT_EQ(port.ref_count, INT32_MIN);
    EXPECT_EQ(port.peer_is, Endpoint::sink);
    EXPECT_EQ(port.paired_is, Endpoint::none);
    // Two levels: the optional tells whether the script mentions "bound" at all, and the flag
    // inside it whether a session is expected or "none". The optional must be checked before it is
    // dereferenced.
    ASSERT_TRUE(port.bound.has_value());
    EXPECT_TRUE(port.bound->bound);
    EXPECT_EQ(port.bound->session, 7u);

    const auto &log = script.steps[9];
    EXPECT_EQ(log.kind, StepKind::expect_log);
    EXPECT_EQ(log.func, "port_template_event");
    // Inside quotes a backslash keeps the quote or backslash after it as text, and '#' does not
    // start a comment.
    EXPECT_EQ(log.message, "say \"hi\" \\ #not a comment");

    const auto &received = script.steps[10];
    EXPECT_EQ(received.events, 5u);
    // The word "module" is stored as type 2. With no sub-type in the script the optional stays
    // unset, so it is not mistaken for a sub-type of 0.
    EXPECT_EQ(received.event_type, 2u);
    EXPECT_FALSE(received.event_sub_type.has_value());

    // The stage's own fields, in the script's order beside pavo-run's.
    const auto &session = script.steps[11];
    // "count" stands between the two fields of the stage's own, yet goes to its own member, and
    // own keeps just "frames" and "drops_2" in the order written.
    EXPECT_EQ(session.stream_on_count, 1);
    ASSERT_EQ(session.own.size(), 2u);
    EXPECT_EQ(session.own[0].name, "frames");
    // Both ends of the signed 64-bit range are covered, the lowest in decimal here and the highest
    // in hex below.
    EXPECT_EQ(session.own[0].value, INT64_MIN);
    EXPECT_EQ(session.own[1].name, "drops_2");
    EXPECT_EQ(session.own[1].value, INT64_MAX);
    const auto &own_port = script.steps[12];
    // The stage before the dot is kept as text, since the parser has no row to look it up in.
    EXPECT_EQ(own_port.port_stage, "2");
    ASSERT_EQ(own_port.own.size(), 1u);
    EXPECT_EQ(own_port.own[0].value, 0);
}

// A run's addresses are its own, and C libraries print a null one as
// "(nil)" or "0x0"; the rest of a line is matched exactly.
TEST(ScriptTest, LinesMatchWithAddressesNullOrNot)
{
    struct Case {
        const char *expected;
        const char *found;
        bool same;
    };
    // Two addresses match if both are null or neither is: "(nil)", "0x0" and "0x0000" are all
    // null, so "(nil)" against "0x1" differs. Each address is judged by itself, without checking
    // that equal ones on one side are equal on the other. "0x" with no digit after it is ordinary
    // text and has to match exactly.
    const Case cases[] = {{"failed: port %p", "failed: port %p", true},
        {"failed: port 0x55a0b4f62900", "failed: port 0xf7001008", true},
        {"failed: port (nil)", "failed: port 0x0", true},
        {"failed: port 0x0000", "failed: port (nil)", true},
        {"failed: port (nil)", "failed: port 0x1", false},
        {"failed: port 0x10 x (nil)", "failed: port 0x2 x 0x3", false},
        {"a 0x1 b 0x2", "a 0x3 b 0x4", true}, {"a 0x1", "a 0x1 b", false},
        {"a 0x1 b", "a 0x1", false},
        // Hex inside a word, or a word running on, is text.
        {"ide 10x1", "ide 10x2", false}, {"v 0x1g", "v 0x2g", false}, {"0x", "0x", true},
        {"0x", "0x1", false}, {"", "", true}, {"", "x", false}};
    for (const Case &c : cases)
        EXPECT_EQ(pavo_run::same_line(c.expected, c.found), c.same)
            << "'" << c.expected << "' / '" << c.found << "'";
}

// A script is a page of steps; the limits keep anything else from taking
// the tool's memory, and say where they were hit.
TEST(ScriptTest, LinesAndScriptsHaveABound)
{
    struct Case {
        std::string text;
        // Null here means the text is taken, unlike the tables above, where a message is always
        // present.
        const char *error;
    };
    const Case cases[] = {
        {"# " + std::string(pavo_run::kMaxLineLength - 2, 'x') + "\n", nullptr},
        {"\n# " + std::string(pavo_run::kMaxLineLength - 1, 'x'),
            "s:2: line longer than 4096 bytes"},
        {std::string(pavo_run::kMaxScriptLines, '\n'), nullptr},
        {std::string(pavo_run::kMaxScriptLines, '\n') + "# one more",
            "s:100001: more than 100000 lines"},
    };
    for (const Case &c : cases) {
        Script script;
        std::string error;
        EXPECT_EQ(parse_script(c.text, "s", script, error), c.error == nullptr) << error;
        if (c.error != nullptr) {
            EXPECT_EQ(error, c.error);
        }
    }
}

TEST(ScriptTest, EmptyAndCommentOnlyScriptsHaveNoSteps)
{
    // An empty script is a valid one, not an error, and a line holding only blanks or a carriage
    // return gives no step.
    for (const char *text : {"", "\n", "# nothing\n\n   \n", "\r\n"}) {
        Script script;
        std::string error;
        EXPECT_TRUE(parse_script(text, "s", script, error)) << error;
        EXPECT_TRUE(script.steps.empty());
    }
}

TEST(ScriptTest, BuiltinScenarioIsTheShippedExample)
{
    // Binary mode keeps the bytes as they are on disk; in text mode some platforms would translate
    // line ends and the comparison would no longer be byte for byte.
    std::ifstream file(ORLO_EXAMPLES_DIR "/road_of_one_stream.pavo", std::ios::binary);
    ASSERT_TRUE(file) << "examples/road_of_one_stream.pavo";
    std::stringstream text;
    text << file.rdbuf();
    // The scenario exists twice, as a file and inside the tool, so an edit to one has to be made
    // to the other as well, down to the last line end.
    EXPECT_EQ(text.str(), pavo_run::kBuiltinScenario);
}

// Every refusal names the script and a line of it; nothing crashes, hangs or
// reads out of bounds on any input (the sanitized builds watch the latter).
void expect_parsed_or_refused(const std::string &text)
{
    Script script;
    std::string error;
    // Being taken is as good as being refused here; only a refusal has a message to look at.
    if (parse_script(text, "h.pavo", script, error))
        return;
    // A search backwards from position 0 can match only at the start, so this asks whether the
    // message begins with the script's name. It is fatal because the next line cuts the name off
    // by its length of 7 characters.
    ASSERT_EQ(error.rfind("h.pavo:", 0), 0u) << error;
    // The conversion stops at the colon after the number. A message without a number there makes
    // it throw, which also fails the test.
    size_t line = std::stoul(error.substr(7));
    // One more than the number of line ends, so "a\nb" has two lines. A text that ends in a line
    // end is allowed one line more than it holds, which makes the upper bound slightly generous.
    size_t lines = 1;
    for (char c : text)
        lines += c == '\n';
    EXPECT_GE(line, 1u) << error;
    EXPECT_LE(line, lines) << error;
}

TEST(ScriptTest, HostileInputIsRefusedCleanly)
{
    std::string all_bytes;
    // The counter is an int because an eight-bit one could never reach 256 and the loop would not
    // end.
    for (int c = 0; c < 256; ++c)
        all_bytes += static_cast<char>(c);
    const std::string cases[] = {
        std::string("start_session 1\0 2", 18),
        std::string("expect log \"a\0b\"", 16),
        all_bytes,
        std::string(1 << 20, 'x'),
        "start_session " + std::string(1 << 16, '9'),
        "expect log \"" + std::string(1 << 16, '\\'),
        std::string(1 << 16, '"'),
        std::string(1 << 16, '\n') + "oops",
        "reserve sink identity 0x" + std::string(4096, 'f') + " mode 0",
        "event downstream ctrl stream_on at sink identity 1 count",
        "expect port sink bound none bound none",
        "expect session 4294967295 mask 0xffffffff count -2147483648 state 2147483647",
        "\xff\xfe\xfd",
        "#\n#\"\n\"#",
    };
    for (const std::string &text : cases)
        expect_parsed_or_refused(text);
}

TEST(ScriptTest, MutatedScenariosAreParsedOrRefusedCleanly)
{
    // Deterministic, so that a failure can be replayed.
    std::mt19937 random(20261223);
    // Starting from a valid scenario gets the mutants past the first word of a line and into the
    // parsing of arguments, which purely random bytes would seldom reach.
    const std::string seed = pavo_run::kBuiltinScenario;
    // Mostly characters that mean something to the parser: blanks, line end, comment, quote,
    // escape, and pieces of numbers and names. The '-' is a plain character, not a range, and the
    // last two bytes are a control character and one outside ASCII.
    const std::string alphabet = " \t\n#\"\\0x9-azAZ_\x01\xff";
    constexpr int kMutants = 3000;
    for (int i = 0; i < kMutants; ++i) {
        // Each mutant starts again from the whole scenario, so damage does not pile up from one
        // round to the next and a failing text is at most eight edits away from it.
        std::string text = seed;
        int edits = 1 + static_cast<int>(random() % 8);
        // An erase can leave nothing behind, and the remainder by a size of zero just below would
        // be undefined, so the edits end there.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            size_t at = random() % text.size();
            switch (random() % 4) {
            case 0:
                text[at] = alphabet[random() % alphabet.size()];
                break;
            case 1:
                // Removes 1 to 12 bytes; near the end erase stops at the end of the string, so the
                // count needs no limit of its own.
                text.erase(at, 1 + random() % 12);
                break;
            case 2:
                text.insert(at, 1, alphabet[random() % alphabet.size()]);
                break;
            default:
                // Copies up to 39 bytes from anywhere in the text to another place, which can
                // repeat fields or run whole lines together. substr makes its own copy first, so
                // inserting into the same string does not disturb the source.
                text.insert(at, text.substr(random() % text.size(), random() % 40));
                break;
            }
        }
        // Adds the mutated text to any failure reported within this round, without which the
        // message would not show what input caused it.
        SCOPED_TRACE(text);
        expect_parsed_or_refused(text);
        // A fatal assertion in the helper returns from the helper alone, so without this check the
        // loop would go on and could report the same failure for thousands of mutants.
        if (HasFatalFailure())
            return;
    }
}

} // namespace
