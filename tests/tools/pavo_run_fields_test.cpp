// Fields of a stage's own: which descriptions pavo-run takes from an
// inspector and how it says why not, and the check of a script's field
// expectations against each stage of the row before anything runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fields.h"
#include "row.h"
#include "script.h"

namespace {

using pavo_run::FieldNames;

// A do-nothing session reader. The descriptions need a non-null function to be taken, and no
// expectation here looks at the zero it returns.
uint32_t no_sessions(const pavo_module *, int64_t *, uint32_t)
{
    return 0;
}

int32_t no_port(const pavo_port *, int64_t *)
{
    return 0;
}

// One description and the exact message it must produce. The initialisers of fields run version,
// then count, names and reader for sessions, then the same three for ports.
struct DescriptionCase {
    const char *name;
    pavo_run_fields fields;
    const char *error; // empty: taken
};

const char *const kFrames[] = {"frames"};
const char *const kTwice[] = {"frames", "frames"};
const char *const kNull[] = {nullptr};
const char *const kOwnSession[] = {"count"};
const char *const kOwnPort[] = {"bound"};
const char *const kSpace[] = {"two words"};
const char *const kDigit[] = {"2nd"};
// Exactly 24 characters, the longest name that is taken; kTooLong adds one more to reach 25.
const char *const kLongest[] = {"a23456789012345678901234"};
const char *const kTooLong[] = {"a234567890123456789012345"};
// A port may name a field as pavo-run names a session's, and the other way round.
const char *const kCrossed[] = {"mask"};

// The expected texts below spell out "version 2, not 1" and "9 session fields (at most 8)", so a
// change of either constant in fields.h has to be followed there by hand.
constexpr uint32_t kV = PAVO_RUN_FIELDS_VERSION;

// In "too_many" the count says 9 while kFrames holds a single name, so the count has to be refused
// before the names are walked, or the check would read past the array.
const DescriptionCase kDescriptions[] = {
    {"none", {kV, 0, nullptr, nullptr, 0, nullptr, nullptr}, ""},
    {"one_each", {kV, 1, kFrames, no_sessions, 1, kFrames, no_port}, ""},
    {"longest_name", {kV, 1, kLongest, no_sessions, 0, nullptr, nullptr}, ""},
    {"crossed_words", {kV, 0, nullptr, nullptr, 1, kCrossed, no_port}, ""},
    {"version", {kV + 1, 0, nullptr, nullptr, 0, nullptr, nullptr},
        "describes fields of version 2, not 1"},
    {"too_many", {kV, PAVO_RUN_FIELDS_MAX + 1, kFrames, no_sessions, 0, nullptr, nullptr},
        "describes 9 session fields (at most 8)"},
    {"no_names", {kV, 1, nullptr, no_sessions, 0, nullptr, nullptr},
        "describes session fields without their names"},
    {"no_reader", {kV, 0, nullptr, nullptr, 1, kFrames, nullptr},
        "describes port fields without a function that reads them"},
    {"null_name", {kV, 1, kNull, no_sessions, 0, nullptr, nullptr},
        "describes a session field without a name"},
    {"twice", {kV, 2, kTwice, no_sessions, 0, nullptr, nullptr},
        "describes a session field 'frames' given twice"},
    {"own_session_word", {kV, 1, kOwnSession, no_sessions, 0, nullptr, nullptr},
        "describes a session field 'count' that is one of pavo-run's own"},
    {"own_port_word", {kV, 0, nullptr, nullptr, 1, kOwnPort, no_port},
        "describes a port field 'bound' that is one of pavo-run's own"},
    {"space", {kV, 0, nullptr, nullptr, 1, kSpace, no_port},
        "describes a port field 'two words' that is no word of 1 to 24 letters, digits and '_' "
        "starting with a letter"},
    {"digit_first", {kV, 1, kDigit, no_sessions, 0, nullptr, nullptr},
        "describes a session field '2nd' that is no word of 1 to 24 letters, digits and '_' "
        "starting with a letter"},
    {"too_long", {kV, 1, kTooLong, no_sessions, 0, nullptr, nullptr},
        "describes a session field 'a234567890123456789012345' that is no word of 1 to 24 "
        "letters, digits and '_' starting with a letter"},
};

TEST(FieldsTest, DescriptionsAreTakenOrRefusedWithWhy)
{
    for (const DescriptionCase &c : kDescriptions) {
        // Fresh for each case, so neither names nor a message can carry over from the case before.
        FieldNames names;
        std::string error;
        bool taken = pavo_run::take_fields(c.fields, names, error);
        EXPECT_EQ(taken, c.error[0] == '\0') << c.name << ": " << error;
        // Checked for taken descriptions too: their expected text is empty, so success must leave
        // no message behind.
        EXPECT_EQ(error, c.error) << c.name;
        if (taken) {
            EXPECT_EQ(names.session.size(), c.fields.session_count) << c.name;
            EXPECT_EQ(names.port.size(), c.fields.port_count) << c.name;
        }
    }
}

// Each expectation is checked against the stage it names; a stage without
// an inspector (null) is left to the run, which cannot check it either.
TEST(FieldsTest, ExpectationsNameTheFieldsOfTheirStage)
{
    // Session names come first, port names second: the first stage has only a session field, the
    // second only port fields.
    const FieldNames first{{"frames"}, {}};
    const FieldNames second{{}, {"drops", "late"}};
    // Runs parallel to the stages of the row below, one pointer per stage, with null for the
    // third.
    const std::vector<const FieldNames *> fields = {&first, &second, nullptr};
    const pavo_run::RowNames row({"first_1", "second_2", "third_3"});
    struct Case {
        const char *script;
        const char *error; // empty: taken
    };
    // Without a "stage" line an expectation is about the first stage, and "stage 2" moves those
    // after it. So "port sink late" is taken after "stage 2", while "port sink drops" at the top
    // is refused. A port may also carry its stage, by position as in "2.sink" or by name as in
    // "second_2.source".
    const Case cases[] = {
        {"expect session 1 frames 3\nexpect port 2.sink drops 0 late 1\n"
         "stage 2\nexpect port 1.source ref_count 0\nexpect port sink late -1",
            ""},
        {"stage 3\nexpect session 1 anything 1\nexpect port sink whatever 2", ""},
        {"expect session 1 frames 1 drops 2",
            "f.pavo:1: 'expect': unknown session field 'drops' (count, state or mask, or the "
            "stage's own: frames)"},
        {"stage 2\nexpect session 1 frames 1",
            "f.pavo:2: 'expect': unknown session field 'frames' (count, state or mask; the stage "
            "has no fields of its own)"},
        {"expect port sink drops 1",
            "f.pavo:1: 'expect': unknown port field 'drops' (ref_count, peer, paired or bound; "
            "the stage has no fields of its own)"},
        {"expect port second_2.source lat 1",
            "f.pavo:1: 'expect': unknown port field 'lat' (ref_count, peer, paired or bound, or "
            "the stage's own: drops, late)"},
    };
    for (const Case &c : cases) {
        pavo_run::Script script;
        std::string error;
        // Parsing has to succeed even for the refused cases, because the parser does not know the
        // stages; a name such as 'drops' is turned down only by check_row.
        ASSERT_TRUE(pavo_run::parse_script(c.script, "f.pavo", script, error)) << error;
        EXPECT_EQ(pavo_run::check_row(script, row, error, fields), c.error[0] == '\0') << c.script;
        EXPECT_EQ(error, c.error) << c.script;
    }
}

} // namespace
