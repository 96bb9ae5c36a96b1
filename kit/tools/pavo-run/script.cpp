/*
 * Turns scenario text into Steps, one for each line that is not blank or a comment, and stops at
 * the first bad line with a NAME:LINE message. ScriptParser::add_line splits a line into tokens,
 * wraps those after the step's name in a Line, and parse_step picks the parser for that name.
 * These parsers take tokens from front to back; a failure leaves its message in the Line and
 * travels up as false until add_line adds the prefix. finish comes last, because it moves the
 * script out of the parser. Stage names are checked here for their form, not against a row. Number
 * parsing, printed names and the comparison of log lines are here too.
 */
#include "script.h"

#include <cstdio>

#include "fields.h"
#include "pavo_test.h"

namespace pavo_run {

namespace {

// The numbers behind the words a script may use for an event. Words and numbers mix freely: `event
// downstream module stream_on` and `event 1 2 1` give the same step.
constexpr uint32_t kEventDownstream = 1;
constexpr uint32_t kEventUpstream = 0;
constexpr uint32_t kEventCtrl = 1;
constexpr uint32_t kEventModule = 2;
constexpr uint32_t kStreamOn = 1;
constexpr uint32_t kStreamOff = 2;
// How much of a bad token an error message quotes.
constexpr size_t kQuoteLimit = 40;

// `quoted` outlives the quotes themselves: it keeps a quoted "at" from passing as the keyword, and
// lets an empty quoted text still count as a token.
struct Token {
    std::string text;
    bool quoted = false;
};

// A token as an error message shows it: bounded and escaped, a quoted
// text in its quotes.
std::string shown(std::string_view text, bool quoted = false)
{
    // Cut before escaping, so the limit counts bytes of the token and the escaped result may be
    // longer. A token of 41 bytes shows its first 40 and then the dots.
    std::string out = escaped(text.substr(0, kQuoteLimit));
    if (text.size() > kQuoteLimit)
        out += "...";
    return quoted ? "\"" + out + "\"" : "'" + out + "'";
}

// A stage as a script names it: its place in the row from 1, or its
// module name.
bool is_stage_name(std::string_view text)
{
    if (text.empty())
        return false;
    // Stays true while the characters are all decimal digits, which makes the token a place and
    // not a module name.
    bool digits = true;
    for (char c : text) {
        bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || c == '_';
        if (!word)
            return false;
        digits = digits && c >= '0' && c <= '9';
    }
    uint32_t place = 0;
    // "2" and "007" are places; "0" is refused because places start at 1, and "4294967296" because
    // it does not fit in 32 bits. "0x2" holds a letter, so it counts as a module name.
    return !digits || (parse_u32(text, place) && place > 0);
}

// Splits STAGE.PORT; false when the token has no stage part.
bool split_stage(const std::string &token, std::string &stage, std::string &port)
{
    // Splits at the last dot: "a.b.sink" gives the stage "a.b", which is_stage_name then refuses
    // for its dot. ".sink" gives an empty stage, refused as well.
    size_t dot = token.rfind('.');
    if (dot == std::string::npos)
        return false;
    stage = token.substr(0, dot);
    port = token.substr(dot + 1);
    return true;
}

// A carriage return is a space here, so lines ending in CR LF parse like the others.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Splits a line into tokens; `#` outside quotes ends it. Quoted tokens take
// \" and \\ escapes.
bool tokenize(
    std::string_view line, std::vector<Token> &tokens, std::string &text, std::string &error)
{
    size_t i = 0;
    // Just past the last token. The step's text is cut here, which drops a trailing comment and
    // the spaces before it.
    size_t end = 0;
    while (i < line.size()) {
        if (is_space(line[i])) {
            ++i;
            continue;
        }
        if (line[i] == '#')
            break;
        Token token;
        if (line[i] == '"') {
            token.quoted = true;
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char c = line[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // A backslash before any other character stays in the text as written, so "\n" in
                // a message is two characters. The bounds test comes first because the backslash
                // may be the last byte of the line.
                if (c == '\\' && i < line.size() && (line[i] == '"' || line[i] == '\\'))
                    c = line[i++];
                token.text += c;
            }
            if (!closed) {
                error = "unterminated quote";
                return false;
            }
        } else {
            // A bare token also stops at a quote or a `#`, with no space needed: a"b" is two
            // tokens, and in `deinit#x` the step is deinit.
            while (i < line.size() && !is_space(line[i]) && line[i] != '#' && line[i] != '"')
                token.text += line[i++];
        }
        end = i;
        tokens.push_back(std::move(token));
    }
    text = std::string(line.substr(0, end));
    // Leading spaces go here; with no token on the line, `end` is 0 and the text is empty.
    size_t start = 0;
    while (start < text.size() && is_space(text[start]))
        ++start;
    text.erase(0, start);
    return true;
}

// Reads the sign itself and leaves the digits to parse_u32, so hex works below zero too: "-0x10"
// is -16. A lone "-" leaves an empty magnitude and fails.
bool parse_i32(std::string_view token, int32_t &value)
{
    bool negative = !token.empty() && token[0] == '-';
    uint32_t magnitude = 0;
    if (!parse_u32(negative ? token.substr(1) : token, magnitude))
        return false;
    constexpr uint32_t kMaxPositive = 0x7fffffffu;
    if (negative) {
        // The negative side reaches one further: -2147483648 passes and -2147483649 does not.
        if (magnitude > kMaxPositive + 1u)
            return false;
        // Negated in 64 bits, because 2147483648 has no positive int32_t to negate.
        value = static_cast<int32_t>(-static_cast<int64_t>(magnitude));
    } else {
        if (magnitude > kMaxPositive)
            return false;
        value = static_cast<int32_t>(magnitude);
    }
    return true;
}

// One line's tokens, consumed from the front; every failure leaves a message
// naming the step.
class Line
{
public:
    Line(std::vector<Token> tokens, std::string step) :
        tokens_(std::move(tokens)), step_(std::move(step))
    { }

    const std::string &error() const { return error_; }
    bool done() const { return pos_ >= tokens_.size(); }
    const Token *peek() const { return done() ? nullptr : &tokens_[pos_]; }
    // Does not look whether a token is left; callers come here after a peek that was not null.
    void skip() { ++pos_; }
    // Looks without consuming, for optional words. A quoted token never matches.
    bool peek_is(std::string_view word) const
    {
        return !done() && !tokens_[pos_].quoted && tokens_[pos_].text == word;
    }

    // Returns false so that a parser can return the call itself. The message has the step's name
    // but no line number, which add_line puts in front.
    bool fail(const std::string &what)
    {
        error_ = step_ + ": " + what;
        return false;
    }

    // The next bare token, which `what` describes for the message.
    bool word(const char *what, std::string &out)
    {
        if (done())
            return fail(std::string("missing ") + what);
        const Token &token = tokens_[pos_];
        if (token.quoted)
            return fail(std::string("expected ") + what + ", found a quoted text");
        out = token.text;
        ++pos_;
        return true;
    }

    // Takes the next token even when it turns out to be the wrong word; that does no harm, since a
    // failure ends the parsing of the line.
    bool keyword(const char *expected)
    {
        std::string found;
        if (done())
            return fail(std::string("missing '") + expected + "'");
        if (!word(expected, found))
            return false;
        if (found != expected)
            return fail(std::string("expected '") + expected + "', found " + shown(found));
        return true;
    }

    bool number(const char *what, uint32_t &value)
    {
        std::string token;
        if (!word(what, token))
            return false;
        return convert(what, token, value);
    }

    // Apart from number() for parsers that have already taken the token and found it to be none of
    // their words, as parse_event does.
    bool convert(const char *what, const std::string &token, uint32_t &value)
    {
        if (parse_u32(token, value))
            return true;
        if (digits_only(token))
            return fail(std::string(what) + " " + shown(token) + " does not fit in 32 bits");
        return fail(std::string(what) + " " + shown(token) + " is not a number");
    }

    // On failure the sign is taken off before digits_only, so "-3000000000" is reported as out of
    // range and "-x" as not a number.
    bool signed_number(const char *what, int32_t &value)
    {
        std::string token;
        if (!word(what, token))
            return false;
        if (parse_i32(token, value))
            return true;
        std::string magnitude = token.empty() || token[0] != '-' ? token : token.substr(1);
        if (digits_only(magnitude))
            return fail(std::string(what) + " " + shown(token)
                + " is out of range (-2147483648 to 2147483647)");
        return fail(std::string(what) + " " + shown(token) + " is not a number");
    }

    // A field of the stage's own: its value fits in 64 bits, signed.
    bool own_field(const std::string &name, std::vector<FieldExpectation> &own)
    {
        // The field's name has been consumed by the caller and its value is still the next token.
        // A repeated name is refused, even with the same value.
        for (const FieldExpectation &given : own)
            if (given.name == name)
                return fail("'" + name + "' given twice");
        std::string token;
        if (!word(name.c_str(), token))
            return false;
        int64_t value = 0;
        if (!parse_i64(token, value)) {
            std::string magnitude = token.empty() || token[0] != '-' ? token : token.substr(1);
            return fail(name + " " + shown(token)
                + (digits_only(magnitude) ? " does not fit in 64 bits" : " is not a number"));
        }
        own.push_back({name, value});
        return true;
    }

    // sink or source of the current stage, or STAGE.sink, STAGE.source.
    bool port(Port &out, std::string &stage)
    {
        std::string token;
        if (!word("a port (sink or source)", token))
            return false;
        // Stands when the token has no dot. `stage` is then empty, which RowNames::find reads as
        // the current stage.
        std::string name = token;
        stage.clear();
        bool qualified = split_stage(token, stage, name);
        if (qualified && !is_stage_name(stage))
            return fail("unknown stage " + shown(stage) + " in " + shown(token)
                + " (its place in the row from 1, or its module name)");
        // Tested after the stage's form, so "a-b.sink" is reported for its stage and "2.foo" for
        // its port.
        if (name == "sink")
            out = Port::sink;
        else if (name == "source")
            out = Port::source;
        else if (qualified)
            return fail("unknown port " + shown(token) + " (STAGE.sink or STAGE.source)");
        else
            return fail("unknown port " + shown(token) + " (sink or source)");
        return true;
    }

    bool stage_name(std::string &out)
    {
        if (!word("a stage (its place in the row from 1, or its module name)", out))
            return false;
        if (!is_stage_name(out))
            return fail("unknown stage " + shown(out)
                + " (its place in the row from 1, or its module name)");
        return true;
    }

    bool neighbour(Neighbour &out)
    {
        std::string token;
        if (!word("a neighbour (upstream or downstream)", token))
            return false;
        if (token == "upstream")
            out = Neighbour::upstream;
        else if (token == "downstream")
            out = Neighbour::downstream;
        else
            return fail("unknown neighbour " + shown(token) + " (upstream or downstream)");
        return true;
    }

    // A stage's port as STAGE.sink or STAGE.source is a peer too.
    bool endpoint(const char *what, bool ports_too, Endpoint &out, std::string &stage)
    {
        std::string token;
        const char *choices = ports_too ? "none, upstream, downstream, sink or source"
                                        : "upstream, downstream or none";
        // The choices are part of the message, so a missing token already tells the user what
        // would fit.
        if (!word((std::string(what) + " (" + choices + ")").c_str(), token))
            return false;
        stage.clear();
        std::string name;
        // A qualified port is accepted whatever `ports_too` says: `link` takes "2.sink" as a peer,
        // but not a bare "sink". A bare port is for expectations.
        if (split_stage(token, stage, name)) {
            if (!is_stage_name(stage) || (name != "sink" && name != "source"))
                return fail(std::string("unknown ") + what + " " + shown(token)
                    + " (STAGE.sink or STAGE.source)");
            out = name == "sink" ? Endpoint::sink : Endpoint::source;
            return true;
        }
        if (token == "none")
            out = Endpoint::none;
        else if (token == "upstream")
            out = Endpoint::upstream;
        else if (token == "downstream")
            out = Endpoint::downstream;
        else if (ports_too && token == "sink")
            out = Endpoint::sink;
        else if (ports_too && token == "source")
            out = Endpoint::source;
        else
            return fail(std::string("unknown ") + what + " " + shown(token) + " (" + choices + ")");
        return true;
    }

    bool identity(uint32_t &value) { return keyword("identity") && number("identity", value); }

    // Steps end with this, so a surplus token is an error and not silently ignored.
    bool end()
    {
        if (done())
            return true;
        const Token &token = tokens_[pos_];
        return fail("unexpected " + shown(token.text, token.quoted) + " at the end of the line");
    }

private:
    // Used after a parse has failed, to tell a number that is too large from something that is no
    // number: "99999999999" is the first, "12ab" the second. It follows the prefix rule of
    // parse_up_to, so a bare "0x" is not a number, and it knows no sign.
    static bool digits_only(std::string_view token)
    {
        if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
            token.remove_prefix(2);
            if (token.empty())
                return false;
            for (char c : token)
                if (!isxdigit(static_cast<unsigned char>(c)))
                    return false;
            return true;
        }
        if (token.empty())
            return false;
        for (char c : token)
            if (c < '0' || c > '9')
                return false;
        return true;
    }

    std::vector<Token> tokens_;
    std::string step_;
    size_t pos_ = 0;
    std::string error_;
};

// Reads direction, type and sub-type, then `at PORT identity N` and an optional `count N`. Each of
// the first three is tried as a word and then as a number, so a script can also send values that
// have no word here.
bool parse_event(Line &line, Step &step)
{
    std::string token;
    if (!line.word("a direction (downstream, upstream or a number)", token))
        return false;
    if (token == "downstream")
        step.direction = kEventDownstream;
    else if (token == "upstream")
        step.direction = kEventUpstream;
    else if (!line.convert("direction", token, step.direction))
        return false;

    if (!line.word("an event type (ctrl, module or a number)", token))
        return false;
    if (token == "ctrl")
        step.type = kEventCtrl;
    else if (token == "module")
        step.type = kEventModule;
    else if (!line.convert("event type", token, step.type))
        return false;

    if (!line.word("a sub-type (stream_on, stream_off or a number)", token))
        return false;
    if (token == "stream_on")
        step.sub_type = kStreamOn;
    else if (token == "stream_off")
        step.sub_type = kStreamOff;
    else if (!line.convert("sub-type", token, step.sub_type))
        return false;

    if (!line.keyword("at") || !line.port(step.port, step.port_stage)
        || !line.identity(step.identity))
        return false;
    if (line.peek_is("count")) {
        // peek_is has just seen the word, so this call merely consumes it and its result is not
        // needed.
        line.keyword("count");
        if (!line.number("count", step.count))
            return false;
        // Zero is refused too: an event step that sends nothing would leave the expectations after
        // it with nothing to look at.
        if (step.count == 0 || step.count > kMaxEventCount)
            return line.fail("count must be 1 to " + std::to_string(kMaxEventCount));
    }
    return line.end();
}

// The type filter of a received-events expectation: ctrl, module or a number.
bool parse_event_filter(Line &line, Step &step)
{
    // The filter is optional from right to left: nothing, a type, or a type and a sub-type. A
    // sub-type cannot stand alone, since the first token is read as a type.
    if (line.done())
        return true;
    std::string token;
    uint32_t value = 0;
    if (!line.word("an event type", token))
        return false;
    if (token == "ctrl")
        value = kEventCtrl;
    else if (token == "module")
        value = kEventModule;
    else if (!line.convert("event type", token, value))
        return false;
    step.event_type = value;
    if (line.done())
        return true;
    if (!line.word("a sub-type", token))
        return false;
    if (token == "stream_on")
        value = kStreamOn;
    else if (token == "stream_off")
        value = kStreamOff;
    else if (!line.convert("sub-type", token, value))
        return false;
    step.event_sub_type = value;
    return line.end();
}

// True when the field is still free. A second value for it is refused, because it would silently
// replace the first: `count 1 count 2` fails at the second count.
bool duplicate(Line &line, bool set, const std::string &field)
{
    if (set)
        return line.fail("'" + field + "' given twice");
    return true;
}

// After the session's number comes either `absent` alone or one or more pairs of field and value,
// in any order. The optionals of Step record which fields were given.
bool parse_expect_session(Line &line, Step &step)
{
    step.kind = StepKind::expect_session;
    if (!line.number("session", step.session))
        return false;
    if (line.peek_is("absent")) {
        line.keyword("absent");
        step.absent = true;
        return line.end();
    }
    // `expect session 3` alone would check nothing and seem to hold, so it is refused.
    if (line.done())
        return line.fail("missing what to check (count, state, mask or absent)");
    while (!line.done()) {
        std::string field;
        if (!line.word("count, state or mask", field))
            return false;
        if (field == "count") {
            int32_t value = 0;
            if (!duplicate(line, step.stream_on_count.has_value(), field)
                || !line.signed_number("count", value))
                return false;
            step.stream_on_count = value;
        } else if (field == "state") {
            int32_t value = 0;
            if (!duplicate(line, step.state.has_value(), field)
                || !line.signed_number("state", value))
                return false;
            step.state = value;
        } else if (field == "mask") {
            uint32_t value = 0;
            if (!duplicate(line, step.mask.has_value(), field) || !line.number("mask", value))
                return false;
            // The tests above come first, so the built-in words are never read as a field of the
            // stage's own. Whether the stage has such a field is left to check_row.
            step.mask = value;
        } else if (is_field_name(field) && !own_session_word(field)) {
            if (!line.own_field(field, step.own))
                return false;
        } else {
            return line.fail("unknown session field " + shown(field)
                + " (count, state, mask or a field of the stage's own)");
        }
    }
    return true;
}

// Like a session's expectation, one or more pairs in any order, here after the port. A port with
// nothing to check is refused.
bool parse_expect_port(Line &line, Step &step)
{
    step.kind = StepKind::expect_port;
    if (!line.port(step.port, step.port_stage))
        return false;
    if (line.done())
        return line.fail("missing what to check (ref_count, peer, paired or bound)");
    while (!line.done()) {
        std::string field;
        if (!line.word("ref_count, peer, paired or bound", field))
            return false;
        if (field == "ref_count") {
            int32_t value = 0;
            if (!duplicate(line, step.ref_count.has_value(), field)
                || !line.signed_number("ref_count", value))
                return false;
            step.ref_count = value;
        } else if (field == "peer" || field == "paired") {
            // Both words take an endpoint, so one branch serves them: `peer` picks the slot for
            // the value, and the same choice below picks where its stage name goes.
            bool peer = field == "peer";
            std::optional<Endpoint> &slot = peer ? step.peer_is : step.paired_is;
            // Filled through a local, so the slot stays empty until the value has parsed and
            // duplicate() can go by has_value().
            Endpoint value = Endpoint::none;
            if (!duplicate(line, slot.has_value(), field)
                || !line.endpoint(
                    field.c_str(), true, value, peer ? step.peer_is_stage : step.paired_is_stage))
                return false;
            slot = value;
        } else if (field == "bound") {
            if (!duplicate(line, step.bound.has_value(), field))
                return false;
            // `bound none` stores a Binding with nothing set, which differs from leaving `bound`
            // out: the first is a check that was asked for, the second leaves step.bound empty.
            Binding binding;
            if (line.peek_is("none")) {
                line.keyword("none");
            } else {
                binding.bound = true;
                if (!line.number("bound session (or none)", binding.session))
                    return false;
            }
            step.bound = binding;
        } else if (is_field_name(field) && !own_port_word(field)) {
            if (!line.own_field(field, step.own))
                return false;
        } else {
            return line.fail("unknown port field " + shown(field)
                + " (ref_count, peer, paired, bound or a field of the stage's own)");
        }
    }
    return true;
}

// [FUNCTION] "MESSAGE" of a log expectation: a function name is a bare word.
bool parse_logged(Line &line, Step &step)
{
    // The quotes decide the meaning: a bare first token is the function and the message must
    // follow it; a quoted first token is the message, and step.func stays unset.
    const Token *token = line.peek();
    if (token == nullptr)
        return line.fail("missing the message, in double quotes");
    if (!token->quoted) {
        step.func = token->text;
        line.skip();
        token = line.peek();
        if (token == nullptr)
            return line.fail(
                "missing the message, in double quotes, after the function " + shown(*step.func));
        if (!token->quoted)
            return line.fail("the message must be in double quotes, found " + shown(token->text));
    }
    step.message = token->text;
    line.skip();
    return line.end();
}

constexpr const char *kExpectable
    = "(result, sessions, session, port, upstream, downstream, log, no log, line or lines)";

// Sets the step's kind from the word after `expect` and reads the rest by that kind. Several kinds
// share step.events: it holds the number of sessions, of events received or refused, or of lines,
// and for `line` the place of the line. Read it together with the kind.
bool parse_expect(Line &line, Step &step)
{
    std::string what;
    if (!line.word((std::string("what to expect ") + kExpectable).c_str(), what))
        return false;
    if (what == "result") {
        step.kind = StepKind::expect_result;
        int32_t value = 0;
        if (!line.signed_number("result", value))
            return false;
        step.result = value;
        return line.end();
    }
    if (what == "sessions") {
        step.kind = StepKind::expect_sessions;
        uint32_t value = 0;
        if (!line.number("number of sessions", value))
            return false;
        step.events = value;
        return line.end();
    }
    if (what == "session")
        return parse_expect_session(line, step);
    if (what == "port")
        return parse_expect_port(line, step);
    if (what == "upstream" || what == "downstream") {
        // The neighbour is known before the verb, so it is set once for both received and refused.
        step.neighbour = what == "upstream" ? Neighbour::upstream : Neighbour::downstream;
        std::string verb;
        if (!line.word("received or refused", verb))
            return false;
        uint32_t value = 0;
        if (verb == "received") {
            step.kind = StepKind::expect_received;
            if (!line.number("number of events", value))
                return false;
            step.events = value;
            return parse_event_filter(line, step);
        }
        if (verb == "refused") {
            step.kind = StepKind::expect_refused;
            if (!line.number("number of events", value))
                return false;
            step.events = value;
            return line.end();
        }
        return line.fail("expected received or refused, found " + shown(verb));
    }
    if (what == "log") {
        step.kind = StepKind::expect_log;
        return parse_logged(line, step);
    }
    if (what == "line") {
        step.kind = StepKind::expect_line;
        uint32_t place = 0;
        if (!line.number("line number", place))
            return false;
        if (place == 0)
            return line.fail("lines count from 1");
        step.events = place;
        return parse_logged(line, step);
    }
    if (what == "lines") {
        step.kind = StepKind::expect_lines;
        uint32_t value = 0;
        if (!line.number("number of lines", value))
            return false;
        step.events = value;
        return line.end();
    }
    if (what == "no") {
        step.kind = StepKind::expect_no_log;
        // `no` takes nothing but `log`, and no message: the step is about any line at all.
        return line.keyword("log") && line.end();
    }
    return line.fail("cannot expect " + shown(what) + " " + kExpectable);
}

// What fail and heal name, in the order their message lists them.
std::vector<int> services()
{
    // Starts with the heap and ends with the list removal, which service_name tells apart by their
    // own constants; the ones between are the host's, counted up from 0.
    std::vector<int> all = {kHeap};
    for (int service = 0; service < PAVO_TEST_SERVICE_COUNT; ++service)
        all.push_back(service);
    all.push_back(kListRemove);
    return all;
}

bool parse_service(Line &line, Step &step)
{
    // The same list makes the message and the matching below, so a service added to services() is
    // both accepted and offered.
    std::vector<int> all = services();
    std::string choices;
    for (size_t i = 0; i < all.size(); ++i)
        choices += std::string(i == 0           ? ""
                           : i + 1 < all.size() ? ", "
                                                : " or ")
            + service_name(all[i]);
    std::string token;
    if (!line.word(("a host service or heap (" + choices + ")").c_str(), token))
        return false;
    for (int service : all)
        if (token == service_name(service)) {
            step.service = service;
            return true;
        }
    return line.fail("unknown service " + shown(token) + " (" + choices + ")");
}

// fail SERVICE [once] [after N], heal SERVICE
// [once] [after N] of refuse and fail, to the end of the line.
bool parse_once_after(Line &line, Step &step)
{
    // The order is fixed: `once after 2` parses, while `after 2 once` fails at end() with an
    // unexpected 'once'.
    if (line.peek_is("once")) {
        line.keyword("once");
        step.once = true;
    }
    if (line.peek_is("after")) {
        line.keyword("after");
        uint32_t after = 0;
        if (!line.number("after", after))
            return false;
        step.after = after;
    }
    return line.end();
}

// Serves both fail and heal, telling them apart by step.kind, which must be set before the call.
// `heal` takes the service alone.
bool parse_fail(Line &line, Step &step)
{
    if (!parse_service(line, step))
        return false;
    if (step.kind == StepKind::heal)
        return line.end();
    return parse_once_after(line, step);
}

// "NAME:LINE: ", the prefix of every refusal.
std::string where(const std::string &name, int line)
{
    std::string prefix = name;
    prefix += ':';
    prefix += std::to_string(line);
    prefix += ": ";
    return prefix;
}

// Each branch sets the kind and then reads the arguments in a chain of &&, whose order is the
// step's grammar. The chain stops at the first failure, so the Line keeps the message of the token
// that was wrong. Fields a step does not use keep the values Step starts with.
bool parse_step(Line &line, const std::string &name, Step &step)
{
    if (name == "start_session" || name == "stop_session") {
        step.kind = name == "start_session" ? StepKind::start_session : StepKind::stop_session;
        return line.number("session", step.session) && line.end();
    }
    if (name == "reserve") {
        step.kind = StepKind::reserve;
        return line.port(step.port, step.port_stage) && line.identity(step.identity)
            && line.keyword("mode") && line.number("mode", step.mode) && line.end();
    }
    if (name == "unreserve") {
        step.kind = StepKind::unreserve;
        return line.port(step.port, step.port_stage) && line.identity(step.identity) && line.end();
    }
    if (name == "link" || name == "unlink") {
        step.kind = name == "link" ? StepKind::link : StepKind::unlink;
        // False here keeps a bare sink or source from being a peer, as in `link source peer sink`,
        // which does not say whose sink is meant.
        return line.port(step.port, step.port_stage)
            && line.endpoint("peer", false, step.peer, step.peer_stage)
            && line.identity(step.identity) && line.end();
    }
    if (name == "event") {
        step.kind = StepKind::event;
        return parse_event(line, step);
    }
    if (name == "set_mod") {
        step.kind = StepKind::set_mod;
        return line.keyword("type") && line.number("type", step.module_type)
            && line.keyword("value") && line.number("value", step.value) && line.end();
    }
    if (name == "query_mod") {
        step.kind = StepKind::query_mod;
        return line.end();
    }
    if (name == "deinit") {
        step.kind = StepKind::deinit;
        return line.end();
    }
    if (name == "refuse") {
        step.kind = StepKind::refuse;
        return line.neighbour(step.neighbour) && parse_once_after(line, step);
    }
    if (name == "accept") {
        step.kind = StepKind::accept;
        return line.neighbour(step.neighbour) && line.end();
    }
    if (name == "fail" || name == "heal") {
        step.kind = name == "fail" ? StepKind::fail : StepKind::heal;
        return parse_fail(line, step);
    }
    if (name == "stage") {
        step.kind = StepKind::stage;
        return line.stage_name(step.stage) && line.end();
    }
    if (name == "expect")
        return parse_expect(line, step);
    return line.fail("unknown step");
}

} // namespace

namespace {

// A whole token as a number up to `max`, decimal or 0x hex.
bool parse_up_to(std::string_view token, uint64_t max, uint64_t &value)
{
    // `max` must be at least 15, the largest digit, or the subtraction in the overflow test would
    // wrap; the callers pass far more. No sign, space or separator is accepted, and `value` is
    // written on success alone.
    constexpr uint32_t kHex = 16;
    constexpr uint32_t kDecimal = 10;
    uint32_t base = kDecimal;
    // Needs a character after the prefix: a bare "0x" stays decimal and fails at the x.
    if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
        base = kHex;
        token.remove_prefix(2);
    }
    if (token.empty())
        return false;
    uint64_t total = 0;
    for (char c : token) {
        uint32_t digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (base == kHex && c >= 'a' && c <= 'f')
            digit = static_cast<uint32_t>(c - 'a') + kDecimal;
        else if (base == kHex && c >= 'A' && c <= 'F')
            digit = static_cast<uint32_t>(c - 'A') + kDecimal;
        else
            return false;
        // Asks whether total * base + digit would pass `max` without computing it, so nothing can
        // overflow. For "4294967296" with a 32-bit max, total is 429496729 before the last digit
        // and (4294967295 - 6) / 10 is 429496728, so it is refused; with a last digit of 5 the
        // quotient is 429496729 and it passes.
        if (total > (max - digit) / base)
            return false;
        total = total * base + digit;
    }
    value = total;
    return true;
}

} // namespace

bool parse_u32(std::string_view token, uint32_t &value)
{
    // Parsed in 64 bits with the 32-bit limit as `max`, so the cast below loses nothing.
    uint64_t total = 0;
    if (!parse_up_to(token, UINT32_MAX, total))
        return false;
    value = static_cast<uint32_t>(total);
    return true;
}

namespace {

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// What may stand in a word. address_at uses it on both sides of a candidate, so that part of a
// longer word is not taken for an address.
bool is_word(char c)
{
    return is_hex_digit(c) || (c >= 'g' && c <= 'z') || (c >= 'G' && c <= 'Z') || c == '_';
}

// At `at`, an address: its length, 0 when there is none; `null` whether it is one.
size_t address_at(std::string_view text, size_t at, bool &null)
{
    constexpr std::string_view kNil = "(nil)";
    // The way glibc prints a null pointer with %p. It needs no look at its neighbours, since its
    // brackets set it apart.
    if (text.substr(at, kNil.size()) == kNil) {
        null = true;
        return kNil.size();
    }
    if (at > 0 && is_word(text[at - 1]))
        return 0;
    if (text.substr(at, 2) != "0x")
        return 0;
    size_t end = at + 2;
    // Null until a digit other than 0 turns up, so "0x0" and "0x0000" are both null.
    null = true;
    for (; end < text.size() && is_hex_digit(text[end]); ++end)
        null = null && text[end] == '0';
    // Refuses "0x" without digits and one that runs on into a word: "0x1g" is no address. `null`
    // may have been changed by then, so it means something only when the length is not 0.
    if (end == at + 2 || (end < text.size() && is_word(text[end])))
        return 0;
    return end - at;
}

} // namespace

// Compares two log lines but lets addresses differ, since they change from run to run. "at 0x5f10"
// matches "at 0x7ffe20", although their lengths differ, which is why each line has its own index.
bool same_line(std::string_view expected, std::string_view found)
{
    size_t i = 0;
    size_t j = 0;
    while (i < expected.size() && j < found.size()) {
        bool null_expected = false;
        bool null_found = false;
        size_t a = address_at(expected, i, null_expected);
        size_t b = address_at(found, j, null_found);
        if (a > 0 && b > 0) {
            // Whether a pointer was null is behaviour and not chance, so "0x0" against "0x5f10" is
            // a difference, while "(nil)" against "0x0" is not.
            if (null_expected != null_found)
                return false;
            i += a;
            j += b;
            continue;
        }
        // Also reached when one side alone has an address here; the lines are then compared
        // character by character and part where the texts do.
        if (expected[i] != found[j])
            return false;
        ++i;
        ++j;
    }
    // Both must be used up, or a line that is merely the beginning of the other would match.
    return i == expected.size() && j == found.size();
}

// Allows one more below zero than above, so -9223372036854775808 parses and 9223372036854775808
// does not.
bool parse_i64(std::string_view token, int64_t &value)
{
    bool negative = !token.empty() && token[0] == '-';
    uint64_t magnitude = 0;
    if (!parse_up_to(negative ? token.substr(1) : token,
            static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0), magnitude))
        return false;
    // Negated while still unsigned, where it is well defined: the lowest value has a magnitude
    // that int64_t cannot hold.
    value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

// True for the steps that call into a stage. Expectations, the choice of a stage and the steps
// that set how neighbours and services behave come under default, and so would a new kind until it
// is listed here.
bool is_hook(StepKind kind)
{
    switch (kind) {
    case StepKind::start_session:
    case StepKind::stop_session:
    case StepKind::reserve:
    case StepKind::unreserve:
    case StepKind::link:
    case StepKind::unlink:
    case StepKind::event:
    case StepKind::set_mod:
    case StepKind::query_mod:
    case StepKind::deinit:
        return true;
    default:
        return false;
    }
}

ScriptParser::ScriptParser(const std::string &name, int max_lines) : max_lines_(max_lines)
{
    // Shown in every message, so kept as a terminal may show it.
    parsed_.name = escaped(name);
}

// The line about to be read, hence the + 1. It suits refusals made before add_line counts the
// line; later ones use number_ itself.
std::string ScriptParser::next_where() const
{
    return where(parsed_.name, number_ + 1);
}

void ScriptParser::refuse_long_line(std::string &error)
{
    error = next_where() + "line longer than " + std::to_string(kMaxLineLength) + " bytes";
}

// Takes one line without its newline. Both limits are tested before the line is counted and split,
// so an oversized one costs no work. On failure no step is added, but the steps of earlier lines
// stay in the parser.
bool ScriptParser::add_line(std::string_view raw, std::string &error)
{
    if (raw.size() > kMaxLineLength) {
        refuse_long_line(error);
        return false;
    }
    // A limit of 0 or less means none. With a limit of 3, the fourth line is refused under its own
    // number, 4.
    if (max_lines_ > 0 && number_ >= max_lines_) {
        error = next_where() + "more than " + std::to_string(kMaxScriptLines) + " lines";
        return false;
    }
    ++number_;
    std::vector<Token> tokens;
    std::string line_text;
    std::string what;
    if (!tokenize(raw, tokens, line_text, what)) {
        error = where(parsed_.name, number_) + what;
        return false;
    }
    // A blank or comment line gives no step but has been counted, so later messages still name the
    // right line.
    if (tokens.empty())
        return true;
    const Token &first = tokens.front();
    if (first.quoted) {
        error = where(parsed_.name, number_) + "expected a step, found a quoted text";
        return false;
    }
    std::string step_name = first.text;
    // Gets the tokens after the step's name; the name goes in as the prefix of its messages, so an
    // error reads like "NAME:4: 'link': missing ...".
    Line line(std::vector<Token>(tokens.begin() + 1, tokens.end()), shown(step_name));
    Step step;
    step.line = number_;
    step.text = escaped(line_text);
    if (!parse_step(line, step_name, step)) {
        error = where(parsed_.name, number_) + line.error();
        return false;
    }
    // Which stage a step reaches, and whether it is gone by then, is checked
    // against the row before the run.
    parsed_.steps.push_back(std::move(step));
    return true;
}

// Hands the steps and the name over by moving them, so the parser is spent: call it once, after
// the last add_line.
void ScriptParser::finish(Script &script)
{
    script = std::move(parsed_);
}

// Feeds the text to a ScriptParser line by line. `script` is written by finish alone, so it is
// untouched when a line is refused.
bool parse_script(
    std::string_view text, const std::string &name, Script &script, std::string &error)
{
    ScriptParser parser(name);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack its newline. `start` then passes the end of the text and the loop
        // stops.
        if (end == std::string_view::npos)
            end = text.size();
        if (!parser.add_line(text.substr(start, end - start), error))
            return false;
        // A newline at the very end leaves `start` at the text's size, so it adds no empty line
        // after it.
        start = end + 1;
    }
    parser.finish(script);
    return true;
}

const char *endpoint_name(Endpoint endpoint)
{
    switch (endpoint) {
    case Endpoint::upstream:
        return "upstream";
    case Endpoint::downstream:
        return "downstream";
    case Endpoint::sink:
        return "sink";
    case Endpoint::source:
        return "source";
    // No default, so that a compiler can warn when a new Endpoint has no name here.
    case Endpoint::none:
        break;
    }
    return "none";
}

const char *port_name(Port port)
{
    return port == Port::sink ? "sink" : "source";
}

const char *neighbour_name(Neighbour neighbour)
{
    return neighbour == Neighbour::upstream ? "upstream" : "downstream";
}

// kHeap and kListRemove are answered before the cast, as they are this tool's own numbers and not
// values of pavo_test_service. parse_service matches script words against these names, so changing
// one changes what scripts must say.
const char *service_name(int service)
{
    if (service == kHeap)
        return "heap";
    if (service == kListRemove)
        return "pavo_list_remove";
    return pavo_test_service_name(static_cast<pavo_test_service>(service));
}

} // namespace pavo_run
