// A pavo-run scenario: one step a line, parsed whole before anything runs so
// that a bad script changes nothing.
//
// Plain values; parse_script is pure and reentrant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text.h"

namespace pavo_run {

// A stage's two ports.
enum class Port { sink, source };

// The neighbour modules around the stage.
enum class Neighbour { upstream, downstream };

// What a port's peer or pairing may name; none is a null pointer.
enum class Endpoint { none, upstream, downstream, sink, source };

enum class StepKind {
    start_session,
    stop_session,
    reserve,
    unreserve,
    link,
    unlink,
    event,
    set_mod,
    query_mod,
    deinit,
    refuse,
    accept,
    fail,
    heal,
    stage,
    expect_result,
    expect_sessions,
    expect_session,
    expect_port,
    expect_received,
    expect_refused,
    expect_log,
    expect_no_log,
    expect_line,
    expect_lines,
};

// What a fail step names besides the host's services (pavo_test_service,
// from 0): the heap allocations of a stage's test build, and
// pavo_list_remove, which fails by keeping its node.
constexpr int kHeap = -1;
constexpr int kListRemove = -2;

// A port's binding: none (free) or the session it is bound to.
struct Binding {
    bool bound = false;
    uint32_t session = 0;
};

// A field of the stage's own, and the value an expectation wants of it.
struct FieldExpectation {
    std::string name;
    int64_t value = 0;
};

struct Step {
    StepKind kind = StepKind::deinit;
    int line = 0;
    std::string text; // the line as written, without its comment, escaped()

    // Hook arguments; each kind uses only its own.
    uint32_t session = 0;
    Port port = Port::sink;
    Endpoint peer = Endpoint::none;
    // The stage a port named STAGE.sink or STAGE.source belongs to (its
    // place in the row from 1, or its module name); empty for the current
    // stage. `stage` is what a stage step selects.
    std::string port_stage;
    std::string peer_stage;
    std::string stage;
    Neighbour neighbour = Neighbour::upstream;
    uint32_t identity = 0;
    uint32_t mode = 0;
    uint32_t direction = 0;
    uint32_t type = 0;
    uint32_t sub_type = 0;
    uint32_t count = 1;
    uint32_t module_type = 0;
    uint32_t value = 0;
    std::optional<uint32_t> after; // refuse: accept this many first; fail: let this many pass
    int service = kHeap; // fail, heal: kHeap, kListRemove or a pavo_test_service
    bool once = false; // fail, refuse: that call or event alone, not every later one too

    // Expectations; unset fields are not checked.
    int64_t result = 0;
    uint64_t events = 0;
    bool absent = false;
    std::optional<int32_t> stream_on_count;
    std::optional<int32_t> state;
    std::optional<uint32_t> mask;
    std::optional<int32_t> ref_count;
    std::optional<Endpoint> peer_is;
    std::optional<Endpoint> paired_is;
    std::string peer_is_stage;
    std::string paired_is_stage;
    std::optional<Binding> bound;
    std::vector<FieldExpectation> own; // of the session or port expected, in the script's order
    std::optional<uint32_t> event_type;
    std::optional<uint32_t> event_sub_type;
    std::optional<std::string> func;
    std::string message;
};

struct Script {
    std::string name; // as error messages and failed expectations show it, escaped()
    std::vector<Step> steps;
};

// Most events one step may send; keeps a typo from running for hours.
constexpr uint32_t kMaxEventCount = 10000000;

// Longest script line taken, in bytes without its newline, and most lines a
// script may have: a script is a page of steps, so anything far beyond is
// not one (/dev/zero, a binary), and the tool's memory stays bounded.
constexpr size_t kMaxLineLength = 4096;
constexpr int kMaxScriptLines = 100000;

// True for a step that calls into the stage.
bool is_hook(StepKind kind);

// Parses a script a line at a time, so that a reader can stop at the first
// bad line. Plain value; one per script.
class ScriptParser
{
public:
    // At most `max_lines` lines; 0 takes any number (a recording's script).
    explicit ScriptParser(const std::string &name, int max_lines = kMaxScriptLines);

    // Takes the next line, without its newline; on failure `error` is
    // "NAME:LINE: what is wrong" and no later line may be given.
    bool add_line(std::string_view raw, std::string &error);
    // Refuses the next line as longer than kMaxLineLength, unread.
    void refuse_long_line(std::string &error);
    // "NAME:LINE: " of the next line.
    std::string next_where() const;
    void finish(Script &script);

private:
    Script parsed_;
    int number_ = 0;
    int max_lines_;
};

// Parses `text` whole with a ScriptParser; on failure `error` is
// "NAME:LINE: what is wrong" and `script` is left alone.
bool parse_script(
    std::string_view text, const std::string &name, Script &script, std::string &error);

// True when a log line `found` is the `expected` one. An address in either
// (0x and hex digits, or "(nil)") matches any address that is null alike or
// not null alike, since a run's addresses are its own and C libraries print
// a null one differently.
bool same_line(std::string_view expected, std::string_view found);

// Parses a whole token as an unsigned 32-bit number, decimal or 0x hex.
bool parse_u32(std::string_view token, uint32_t &value);
// The same as a signed 64-bit one, with a leading '-' for a negative one.
bool parse_i64(std::string_view token, int64_t &value);

const char *endpoint_name(Endpoint endpoint);
const char *port_name(Port port);
const char *neighbour_name(Neighbour neighbour);
// "heap", or the host service's name as its fault points name it.
const char *service_name(int service);

// The built-in scenario: the stage's road of one stream (defaults.cpp);
// null in a pavo-run built for no stage.
extern const char *const kBuiltinScenario;

} // namespace pavo_run
