/*
 * Settles how a script refers to the stages of a row, checks a script against that row, and writes
 * the built-in script for a row of several stages. find_stage and stage_label share one rule: a
 * module name serves as a reference only if it is a word, not all digits, and unique in the row;
 * otherwise the stage goes by its place. check_row resolves references through find_stage while it
 * tracks the current stage and those already deinitialised. Places count from 0 in the code and
 * from 1 in text.
 */
#include "row.h"

#include <initializer_list>
#include <string_view>

#include "orlo_isp_template.h"
#include "pavo.h"

namespace pavo_run {

namespace {

bool all_digits(const std::string &text)
{
    // Without this, the loop would find nothing wrong with an empty text and call it a number.
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Dots, slashes and hyphens fail, which is how parse_stage_option tells a module name from the
// start of a path.
bool is_word(const std::string &text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || c == '_';
        if (!word)
            return false;
    }
    return true;
}

std::string step_word(const Step &step)
{
    // Without a space, find gives npos and substr keeps the whole text.
    return "'" + step.text.substr(0, step.text.find(' ')) + "'";
}

// Why `ref` names no stage of the row.
std::string no_stage(const std::vector<std::string> &names, const std::string &ref)
{
    // A name shared by several stages is a miss for find_stage although it is in the row, so it
    // gets advice of its own.
    size_t same = 0;
    for (const std::string &name : names)
        same += name == ref ? 1 : 0;
    if (same > 1)
        return "'" + ref + "' is the module name of " + std::to_string(same)
            + " stages: name them by their place in the row";
    return "no stage '" + ref + "' in the row (1 to " + std::to_string(names.size())
        + ", or a stage's module name)";
}

} // namespace

bool parse_stage_option(const std::string &value, StageOption &option, std::string &error)
{
    option.library = value;
    option.module_name = TEMPLATE_MODULE_NAME;
    // A module name is a word, so a path that begins with one and '=' must
    // be written ./WORD=...
    size_t equals = value.find('=');
    // 'a=x.so' gives module a and library x.so. In './a=x.so' the part before '=' is no word, so
    // the whole value stays the path.
    if (equals != std::string::npos && is_word(value.substr(0, equals))) {
        option.module_name = value.substr(0, equals);
        option.library = value.substr(equals + 1);
    }
    // Both an empty value and 'a=' end here, with option already overwritten.
    if (option.library.empty()) {
        error = "--lib needs a library";
        return false;
    }
    return true;
}

std::string stage_label(const std::vector<std::string> &names, size_t place)
{
    const std::string &name = names[place];
    // A first stage named 2 is labelled 1, because find_stage reads digits as a place.
    if (!is_word(name) || all_digits(name))
        return std::to_string(place + 1);
    // Every bearer of a shared name falls back to its place: a, b, a become 1, b, 3.
    for (size_t other = 0; other < names.size(); ++other)
        if (other != place && names[other] == name)
            return std::to_string(place + 1);
    return name;
}

std::optional<size_t> find_stage(
    const std::vector<std::string> &names, const std::string &ref, size_t current)
{
    if (ref.empty())
        return current;
    // Digits never fall through to the names. In a row of three, '3' gives index 2, while '0' and
    // '4' give nothing.
    if (all_digits(ref)) {
        uint32_t place = 0;
        if (!parse_u32(ref, place) || place == 0 || place > names.size())
            return std::nullopt;
        return place - 1;
    }
    // Comparing labels rather than names leaves a shared name unmatched instead of picking its
    // first bearer.
    for (size_t place = 0; place < names.size(); ++place)
        if (stage_label(names, place) == ref)
            return place;
    return std::nullopt;
}

// Goes through the steps in order, since a reference depends on the stage steps before it, and
// stops at the first error. The row must hold at least one stage, because current starts at index
// 0.
bool check_row(const Script &script, const std::vector<std::string> &names, std::string &error)
{
    size_t current = 0;
    std::vector<bool> gone(names.size(), false);
    for (const Step &step : script.steps) {
        std::string where
            = script.name + ":" + std::to_string(step.line) + ": " + step_word(step) + ": ";
        // The stages the step names, and whether it calls into them.
        std::vector<std::string> refs;
        bool module_hook = false;
        switch (step.kind) {
        case StepKind::stage: {
            std::optional<size_t> place = find_stage(names, step.stage, current);
            if (!place) {
                error = where + no_stage(names, step.stage);
                return false;
            }
            current = *place;
            continue;
        }
        case StepKind::start_session:
        case StepKind::stop_session:
        case StepKind::set_mod:
        case StepKind::query_mod:
        case StepKind::deinit:
            module_hook = true;
            break;
        case StepKind::link:
        case StepKind::unlink:
            // The port's stage goes in first and the peer's second; the direction check below
            // relies on that order.
            refs = {step.port_stage};
            if (step.peer == Endpoint::sink || step.peer == Endpoint::source)
                refs.push_back(step.peer_stage);
            break;
        case StepKind::reserve:
        case StepKind::unreserve:
        case StepKind::event:
            refs = {step.port_stage};
            break;
        case StepKind::expect_port:
            // Only presence in the row is checked, so this step may name a stage after its deinit.
            // An empty reference resolves to the current stage and passes.
            for (const std::string &ref :
                {step.port_stage, step.peer_is_stage, step.paired_is_stage})
                if (!find_stage(names, ref, current)) {
                    error = where + no_stage(names, ref);
                    return false;
                }
            continue;
        default:
            continue;
        }
        std::vector<size_t> reached;
        if (module_hook)
            reached.push_back(current);
        for (const std::string &ref : refs) {
            std::optional<size_t> place = find_stage(names, ref, current);
            if (!place) {
                error = where + no_stage(names, ref);
                return false;
            }
            reached.push_back(*place);
        }
        // Events follow the links: a link back up the row, or within one
        // stage, would send them round for ever.
        if (step.kind == StepKind::link && reached.size() == 2) {
            // Stage 1's source to 2.sink gives reached {0, 1} and passes as forward; stage 2's
            // sink to 1.source gives {1, 0} and passes as back. Equal indexes fail both.
            bool forward = step.port == Port::source && step.peer == Endpoint::sink
                && reached[1] > reached[0];
            bool back = step.port == Port::sink && step.peer == Endpoint::source
                && reached[1] < reached[0];
            if (!forward && !back) {
                error = where
                    + "a source port links to the sink of a later stage, a sink port "
                      "to the source of an earlier one";
                return false;
            }
        }
        for (size_t place : reached)
            if (gone[place]) {
                error
                    = where + "stage " + stage_label(names, place) + " is gone (after its deinit)";
                return false;
            }
        // Marked after the check above, so a stage's first deinit passes and a second is refused.
        if (step.kind == StepKind::deinit)
            gone[current] = true;
    }
    return true;
}

std::string builtin_scenario(size_t count)
{
    if (count <= 1)
        return kBuiltinScenario;
    const std::string id = " identity 0x00010001";
    const std::string last = std::to_string(count);
    std::string text;
    // The views may point into temporary strings that die with the calling statement, so the
    // pieces are copied into text at once.
    auto add = [&text](std::initializer_list<std::string_view> pieces) {
        for (std::string_view piece : pieces)
            text += piece;
    };
    auto each = [&](std::initializer_list<std::string_view> steps) {
        for (size_t place = 1; place <= count; ++place) {
            add({"stage ", std::to_string(place), "\n"});
            add(steps);
        }
    };
    // The ports either side of stage `place` along the row.
    auto before = [&](size_t place) {
        // In a row of three, place 2 has 1.source before it and 3.sink after it.
        return place == 1 ? std::string("upstream") : std::to_string(place - 1) + ".source";
    };
    auto after = [&](size_t place) {
        return place == count ? std::string("downstream") : std::to_string(place + 1) + ".sink";
    };
    add({"# The road of one stream through ", last, " stages in a row: session 1, its stream 1\n",
        "# (identity 0x00010001), streaming mode 2, started and reserved on every\n",
        "# stage; stage N's source linked to stage N+1's sink, both ways.\n"});
    each({"start_session 1\nexpect result 1\nreserve sink", id,
        " mode 2\nexpect result 1\nexpect port sink bound 1 ref_count 0 peer none\n"});
    // A link between two stages is made from both sides: stage 1 links its source to 2.sink, then
    // stage 2 its sink to 1.source.
    for (size_t place = 1; place <= count; ++place)
        add({"stage ", std::to_string(place), "\nlink sink ", before(place), id,
            "\nexpect result 1\nlink source ", after(place), id,
            "\nexpect result 1\nexpect port source peer ", after(place),
            " paired sink\nexpect port sink peer ", before(place), " paired source\n"});
    add({"# Through every stage to the far end, once each and unchanged.\n",
        "event downstream ctrl stream_on at 1.sink", id, "\nexpect result 1\n"});
    each({"expect session 1 count 1 state 2 mask 0x4\n"});
    // Totals run on: 1 stream_on and 300 module events make 301 downstream, and stream_off makes
    // 302.
    add({"expect downstream received 1 ctrl stream_on\nexpect upstream received 0\n",
        "event downstream module 6 at 1.sink", id,
        " count 300\nexpect result 1\nexpect downstream received 300 module 6\n",
        "event upstream module 11 at ", last, ".source", id,
        " count 300\nexpect result 1\nexpect upstream received 300 module 11\n",
        "expect upstream received 300\nexpect downstream received 301\n",
        "event downstream ctrl stream_off at 1.sink", id, "\nexpect result 1\n"});
    each({"expect session 1 count 0 state 0 mask 0\n"});
    add({"expect downstream received 1 ctrl stream_off\nexpect downstream received 302\n",
        "expect upstream refused 0\nexpect downstream refused 0\n"});
    // All links are undone before the first deinit: stage 2's unlink names 1.source, which
    // check_row would refuse once stage 1 was gone.
    for (size_t place = 1; place <= count; ++place)
        add({"stage ", std::to_string(place), "\nunlink sink ", before(place), id,
            "\nunlink source ", after(place), id, "\nexpect port source peer none paired none\n"});
    each({"unreserve sink", id,
        "\nexpect result 1\nstop_session 1\nexpect result 1\nexpect sessions 0\ndeinit\n",
        "expect no log\n"});
    return text;
}

} // namespace pavo_run
