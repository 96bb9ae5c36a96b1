/*
 * Deals with the stages of a row by name: reads a --lib value into a library and module name,
 * labels the stages, checks a parsed script against the row and writes a scenario for a row of a
 * given length. RowNames is built from the module names and resolves a reference to a place
 * counted from 0, while users count from 1. check_row walks the script in order, following the
 * current stage and the deinits, and uses RowNames both to resolve references and to word the
 * error. The generated scenario refers to stages by number, which resolves whatever the modules
 * are called.
 */
#include "row.h"

#include <initializer_list>
#include <string_view>

#include "cli.h"
#include "pipeline.h"

namespace pavo_run {

namespace {

// False for an empty text. The range test does not depend on the locale, and a negative char
// simply fails it.
bool all_digits(const std::string &text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// An all-digit text passes as a word too, so RowNames has to rule that case out itself.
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
    // Appended, not "'" + ...: GCC 12 at -O3 takes that for overlapping copies (-Wrestrict).
    std::string word = "'";
    // For "link sink 1.source" this takes "link". A step without a space gives npos as the length,
    // which appends the whole text.
    word.append(step.text, 0, step.text.find(' '));
    word += '\'';
    return word;
}

// The first field of a stage's own that `step` expects and `names` lacks,
// said as "unknown ... field", or empty.
std::string unknown_field(const Step &step, const FieldNames &names)
{
    // An expect_session step is checked against the session names and any other kind against the
    // port names.
    bool session = step.kind == StepKind::expect_session;
    const std::vector<std::string> &known = session ? names.session : names.port;
    for (const FieldExpectation &field : step.own)
        if (!field_index(known, field.name))
            return std::string("unknown ") + (session ? "session" : "port") + " field '"
                + field.name + "' ("
                + field_choices(
                    session ? "count, state or mask" : "ref_count, peer, paired or bound", known)
                + ")";
    return "";
}

} // namespace

// "eq=./libeq.so" gives module "eq" and library "./libeq.so", while "./a=b.so" is all path because
// "./a" is not a word. On false the option may already be partly filled in.
bool parse_stage_option(const std::string &value, StageOption &option, std::string &error)
{
    option.library = value;
    // Building a std::string from a null pointer is undefined, so a missing default becomes an
    // empty name, which is refused further down.
    option.module_name = kStageDefaults.module_name != nullptr ? kStageDefaults.module_name : "";
    // A module name is a word, so a path that begins with one and '=' must
    // be written ./WORD=...
    size_t equals = value.find('=');
    // Only the first '=' splits the value, so the library's path may hold more of them.
    if (equals != std::string::npos && is_word(value.substr(0, equals))) {
        option.module_name = value.substr(0, equals);
        option.library = value.substr(equals + 1);
    }
    // Reached by an empty value and by "eq=", where nothing follows the name.
    if (option.library.empty()) {
        error = "--lib needs a library";
        return false;
    }
    // The script names the neighbours so, and the trace would show them alike.
    if (option.module_name == kUpstreamName || option.module_name == kDownstreamName) {
        error = "--lib " + escaped(value) + ": '" + option.module_name
            + "' is a neighbour's name; give the stage another";
        return false;
    }
    // A name written before '=' has at least one character, so an empty one here means that
    // neither the value nor the defaults gave any.
    if (option.module_name.empty()) {
        error
            = "--lib " + escaped(value) + ": no MODULE=, and this pavo-run was built for no stage";
        return false;
    }
    return true;
}

RowNames::RowNames(const std::vector<std::string> &names)
{
    // All names are counted before the first label is made, because the first of two equal names
    // must already be known as a duplicate.
    for (const std::string &name : names)
        ++name_count_[name];
    labels_.reserve(names.size());
    for (size_t place = 0; place < names.size(); ++place) {
        const std::string &name = names[place];
        // A name becomes a label only if it is a word, is not a number and is unique; otherwise
        // the place is the label. The names eq, gain, eq give the labels 1, gain, 3. Excluding
        // numbers keeps a module called "2" from clashing with the second place.
        bool own = is_word(name) && !all_digits(name) && name_count_[name] == 1;
        labels_.push_back(own ? name : std::to_string(place + 1));
        by_label_.emplace(labels_.back(), place);
    }
}

std::optional<size_t> RowNames::find(const std::string &ref, size_t current) const
{
    // An empty reference is a step that names no stage and so means the current one.
    if (ref.empty())
        return current;
    // Numbers are places whatever the label is, so "2" finds the second stage even when it is
    // labelled "gain".
    if (all_digits(ref)) {
        uint32_t place = 0;
        // Refusing 0 here also keeps the subtraction below from wrapping round.
        if (!parse_u32(ref, place) || place == 0 || place > labels_.size())
            return std::nullopt;
        return place - 1;
    }
    auto found = by_label_.find(ref);
    if (found == by_label_.end())
        return std::nullopt;
    return found->second;
}

std::string RowNames::no_stage(const std::string &ref) const
{
    // A duplicated name was never made a label, so find misses it; this case tells the user why
    // instead of claiming that there is no such stage.
    auto same = name_count_.find(ref);
    if (same != name_count_.end() && same->second > 1)
        return "'" + ref + "' is the module name of " + std::to_string(same->second)
            + " stages: name them by their place in the row";
    return "no stage '" + ref + "' in the row (1 to " + std::to_string(labels_.size())
        + ", or a stage's module name)";
}

// Stops at the first error, with the script's name and line in front. The row must hold at least
// one stage, as the walk starts on place 0. `fields` goes by place and may be short or hold null,
// in which case that stage's own fields are not checked.
bool check_row(const Script &script, const RowNames &row, std::string &error,
    const std::vector<const FieldNames *> &fields)
{
    size_t current = 0;
    // The line number doubles as the mark of a stage that is gone, so a deinit step needs a
    // non-zero line.
    std::vector<int> deinit_line(row.size(), 0); // 0 while the stage stands
    for (const Step &step : script.steps) {
        std::string where
            = script.name + ":" + std::to_string(step.line) + ": " + step_word(step) + ": ";
        // The stages the step names: the current one, or by reference.
        bool names_current = false;
        // The port's own stage is pushed first and a peer's second; the link and field checks
        // below rely on that order.
        std::vector<const std::string *> refs;
        auto is_port = [](Endpoint endpoint) {
            return endpoint == Endpoint::sink || endpoint == Endpoint::source;
        };
        switch (step.kind) {
        case StepKind::stage:
            refs = {&step.stage};
            break;
        case StepKind::start_session:
        case StepKind::stop_session:
        case StepKind::set_mod:
        case StepKind::query_mod:
        case StepKind::deinit:
        case StepKind::expect_sessions:
        case StepKind::expect_session:
            names_current = true;
            break;
        case StepKind::link:
        case StepKind::unlink:
            refs = {&step.port_stage};
            // A peer that is not a sink or source port belongs to no stage, so there is no
            // reference to resolve.
            if (is_port(step.peer))
                refs.push_back(&step.peer_stage);
            break;
        case StepKind::reserve:
        case StepKind::unreserve:
        case StepKind::event:
            refs = {&step.port_stage};
            break;
        case StepKind::expect_port:
            refs = {&step.port_stage};
            // The expectation may leave the peer out, so the optional is tested before it is read.
            if (step.peer_is && is_port(*step.peer_is))
                refs.push_back(&step.peer_is_stage);
            if (step.paired_is && is_port(*step.paired_is))
                refs.push_back(&step.paired_is_stage);
            break;
        default:
            // Continues the loop over the steps, so a kind not listed above skips all the checks
            // below.
            continue;
        }
        std::vector<size_t> named;
        if (names_current)
            named.push_back(current);
        for (const std::string *ref : refs) {
            std::optional<size_t> place = row.find(*ref, current);
            if (!place) {
                error = where + row.no_stage(*ref);
                return false;
            }
            named.push_back(*place);
        }
        // Events follow the links: a link back up the row, or within one
        // stage, would send them round for ever.
        if (step.kind == StepKind::link && named.size() == 2) {
            // Linking 1.source to 2.sink has places 0 and 1 and is forward; 2.sink to 1.source is
            // the same link from the other end. Equal places fail both tests, as do two ports of
            // the same kind.
            bool forward
                = step.port == Port::source && step.peer == Endpoint::sink && named[1] > named[0];
            bool back
                = step.port == Port::sink && step.peer == Endpoint::source && named[1] < named[0];
            if (!forward && !back) {
                error = where
                    + "a source port links to the sink of a later stage, a sink port "
                      "to the source of an earlier one";
                return false;
            }
        }
        // Covers the peer's stage too, and a stage step that would select a stage already gone. It
        // must come before the deinit is noted below, or each deinit would refuse itself.
        for (size_t place : named)
            if (deinit_line[place] != 0) {
                error = where + "stage " + row.label(place) + " is gone (after its deinit on line "
                    + std::to_string(deinit_line[place]) + ")";
                return false;
            }
        // The first place is the stage the expectation is about; a peer's fields play no part.
        if (!step.own.empty() && named.front() < fields.size()
            && fields[named.front()] != nullptr) {
            std::string unknown = unknown_field(step, *fields[named.front()]);
            if (!unknown.empty()) {
                error = where + unknown;
                return false;
            }
        }
        // Changed after the checks, so a stage step is itself resolved against the stage that was
        // current before it.
        if (step.kind == StepKind::stage)
            current = named.front();
        if (step.kind == StepKind::deinit)
            deinit_line[current] = step.line;
    }
    return true;
}

std::string builtin_scenario(size_t count)
{
    // A row of one stage uses the scenario built into the program, or an empty text if there is
    // none; the text below is for two stages or more.
    if (count <= 1)
        return kBuiltinScenario != nullptr ? kBuiltinScenario : "";
    const std::string id = " identity 0x00010001";
    const std::string last = std::to_string(count);
    std::string text;
    // The pieces are views, some of them into temporaries such as std::to_string's result. They
    // live until the end of the call's full expression, so they must be copied into the text here
    // and not kept.
    auto add = [&text](std::initializer_list<std::string_view> pieces) {
        for (std::string_view piece : pieces)
            text += piece;
    };
    // Writes the steps once per stage, each time after a stage step that makes that stage the
    // current one.
    auto each = [&](std::initializer_list<std::string_view> steps) {
        for (size_t place = 1; place <= count; ++place) {
            add({"stage ", std::to_string(place), "\n"});
            add(steps);
        }
    };
    // The ports either side of stage `place` along the row.
    auto before = [&](size_t place) {
        // In a row of three, before(1) is "upstream" and before(2) is "1.source", while after(2)
        // is "3.sink" and after(3) is "downstream".
        return place == 1 ? std::string("upstream") : std::to_string(place - 1) + ".source";
    };
    auto after = [&](size_t place) {
        return place == count ? std::string("downstream") : std::to_string(place + 1) + ".sink";
    };
    add({"# The road of one stream through ", last, " stages in a row: session 1, its stream 1\n",
        "# (identity 0x00010001), streaming mode 2, started and reserved on every\n",
        "# stage; stage N's source linked to stage N+1's sink, both ways.\n"});
    // Runs for the whole row before any link, which is why the sink is expected to have no peer
    // yet.
    each({"start_session 1\nexpect result 1\nreserve sink", id,
        " mode 2\nexpect result 1\nexpect port sink bound 1 ref_count 0 peer none\n"});
    // Each stage links both of its ports, so a joint between two stages is made once from either
    // end, in the two directions check_row allows.
    for (size_t place = 1; place <= count; ++place)
        add({"stage ", std::to_string(place), "\nlink sink ", before(place), id,
            "\nexpect result 1\nlink source ", after(place), id,
            "\nexpect result 1\nexpect port source peer ", after(place),
            " paired sink\nexpect port sink peer ", before(place), " paired source\n"});
    add({"# Through every stage to the far end, once each and unchanged.\n",
        "event downstream ctrl stream_on at 1.sink", id, "\nexpect result 1\n"});
    each({"expect session 1 count 1 state 2 mask 0x4\n"});
    // One stream_on and 300 module events make the 301 expected downstream; the 300 sent the other
    // way arrive upstream.
    add({"expect downstream received 1 ctrl stream_on\nexpect upstream received 0\n",
        "event downstream module 6 at 1.sink", id,
        " count 300\nexpect result 1\nexpect downstream received 300 module 6\n",
        "event upstream module 11 at ", last, ".source", id,
        " count 300\nexpect result 1\nexpect upstream received 300 module 11\n",
        "expect upstream received 300\nexpect downstream received 301\n",
        "event downstream ctrl stream_off at 1.sink", id, "\nexpect result 1\n"});
    each({"expect session 1 count 0 state 0 mask 0\n"});
    // The stream_off is the one event added to the 301, hence 302.
    add({"expect downstream received 1 ctrl stream_off\nexpect downstream received 302\n",
        "expect upstream refused 0\nexpect downstream refused 0\n"});
    // Its own loop, finished before the first deinit: stage 2 unlinks its sink from 1.source, and
    // check_row refuses a step that names a stage already gone.
    for (size_t place = 1; place <= count; ++place)
        add({"stage ", std::to_string(place), "\nunlink sink ", before(place), id,
            "\nunlink source ", after(place), id, "\nexpect port source peer none paired none\n"});
    // Each stage is taken down completely before the next is selected, which works because these
    // steps name no stage but the current one.
    each({"unreserve sink", id,
        "\nexpect result 1\nstop_session 1\nexpect result 1\nexpect sessions 0\ndeinit\n",
        "expect no log\n"});
    return text;
}

} // namespace pavo_run
