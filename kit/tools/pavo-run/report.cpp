/*
 * Turns two snapshots into a short text of what differs between them, and one snapshot into the
 * closing tables. The comparing helpers append a phrase to a shared list where a value differs,
 * and the list is joined at the end, so no difference gives an empty text. Step lines are padded
 * to the column that step_column works out from the whole script, which makes the verdicts line
 * up. The tables are built as rows of text and width pairs, with the neighbours' counts read from
 * the pipeline rather than from the snapshot. Nothing is kept between calls.
 */
#include "report.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <tuple>
#include <utility>

namespace pavo_run {

const char *const kNoRecords
    = "the stage has no inspector beside its library, so its own records are not known";

namespace {

// Bounds that step_column clamps to: a script of short steps still gets 24 characters, and one
// very long step cannot push every verdict beyond 64.
constexpr size_t kMinStepColumn = 24;
constexpr size_t kMaxStepColumn = 64;
// Line number and the gap after it.
constexpr size_t kNumberWidth = 6;
// Least widths of the port and peer columns; print_summary widens them when a stage's label needs
// more room.
constexpr size_t kPortColumn = 10;
constexpr size_t kPeerColumn = 12;
// The least width of a column of the stage's own fields.
constexpr size_t kOwnColumn = 10;

// Text overload, for values that are formatted before they are compared, such as masks in hex and
// bindings. Equal texts add nothing.
void change(std::vector<std::string> &parts, const char *field, const std::string &before,
    const std::string &after)
{
    if (before != after)
        parts.push_back(std::string(field) + " " + before + "->" + after);
}

// Numeric overload: a count going from 0 to 1 becomes "count 0->1", and an unchanged one leaves
// the list alone.
void change(std::vector<std::string> &parts, const char *field, int64_t before, int64_t after)
{
    if (before != after)
        parts.push_back(
            std::string(field) + " " + std::to_string(before) + "->" + std::to_string(after));
}

// The stage's own fields that differ, as "NAME before->after".
void own_changes(std::vector<std::string> &parts, const std::vector<std::string> *names,
    const FieldValues &before, const FieldValues &after)
{
    // Null means the stage's field names are not known, so there is nothing to label the values
    // with.
    if (names == nullptr)
        return;
    // Values are matched to names by position, so both lists must hold at least as many values as
    // there are names.
    for (size_t k = 0; k < names->size(); ++k)
        change(parts, (*names)[k].c_str(), before[k], after[k]);
}

std::string port_changes(const char *name, const PortState &before, const PortState &after,
    const std::vector<std::string> *own)
{
    if (before == after)
        return "";
    // A port that came or went is reported as just that; its fields have no counterpart to be
    // compared with.
    if (before.present != after.present)
        return std::string(name) + (after.present ? " appeared" : " gone");
    std::vector<std::string> parts;
    // The flag and the session are compared as one text, so a reservation that changes both reads
    // as a single change, as in "bound none->1".
    change(parts, "bound", binding_text(before.is_reserved, before.session_id),
        binding_text(after.is_reserved, after.session_id));
    change(parts, "ref_count", before.ref_count, after.ref_count);
    change(parts, "peer", before.peer, after.peer);
    change(parts, "paired", before.paired, after.paired);
    own_changes(parts, own, before.own, after.own);
    return std::string(name) + ": " + join(parts, ", ");
}

} // namespace

std::string hex(uint32_t value)
{
    // Large enough for "0x", eight digits and the terminator, 11 characters in all. The value is
    // not zero-padded: 4 gives "0x4".
    char text[16];
    snprintf(text, sizeof(text), "0x%" PRIx32, value);
    return text;
}

std::string join(const std::vector<std::string> &parts, const char *separator)
{
    std::string out;
    for (const std::string &part : parts) {
        // The separator goes in front of a part once there is text before it, so none trails and
        // an empty list gives an empty string.
        if (!out.empty())
            out += separator;
        out += part;
    }
    return out;
}

std::string counted(uint64_t count, const char *noun)
{
    // Just 1 takes the singular, so zero reads as "0 expectations". The noun must form its plural
    // with a plain s.
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string binding_text(int32_t is_reserved, uint32_t session_id)
{
    // Three cases: 0 and 0 is "none", a flag of 1 gives the session alone, and any other pair is
    // spelled out raw. A cleared flag with session 5 left behind therefore reads "is_reserved 0
    // session 5" and is not mistaken for "none".
    if (is_reserved == 0 && session_id == 0)
        return "none";
    if (is_reserved == 1)
        return std::to_string(session_id);
    return "is_reserved " + std::to_string(is_reserved) + " session " + std::to_string(session_id);
}

namespace {

// A stage's changes; `label` is empty for a stage alone.
void stage_changes(
    std::vector<std::string> &parts, const StageSnapshot &before, const StageSnapshot &after)
{
    // With the label "eq" sessions read "eq: session 1 ..." and ports "eq.sink: ..."; a stage
    // alone gets neither prefix.
    std::string prefix = after.label.empty() ? "" : after.label + ": ";
    std::string port_prefix = after.label.empty() ? "" : after.label + ".";
    // Returns at once, or each session the stage had would be listed as stopped as well.
    if (before.stage && !after.stage) {
        parts.push_back(after.label.empty() ? "stage gone" : "stage " + after.label + " gone");
        return;
    }
    // This pass over the later sessions finds the started and the changed ones; a stopped one is
    // absent here and needs the second pass over the earlier snapshot.
    for (const auto &[id, state] : after.sessions) {
        auto old = before.sessions.find(id);
        if (old == before.sessions.end()) {
            parts.push_back(prefix + "session " + std::to_string(id) + " started");
            continue;
        }
        std::vector<std::string> fields;
        change(fields, "count", old->second.count, state.count);
        change(fields, "state", old->second.state, state.state);
        // Formatted first, so that the text overload is chosen and the mask shows in hex, not
        // decimal.
        change(fields, "mask", hex(old->second.mask), hex(state.mask));
        change(fields, "streams", static_cast<int64_t>(old->second.streams),
            static_cast<int64_t>(state.streams));
        own_changes(fields, after.fields != nullptr ? &after.fields->session : nullptr,
            old->second.own, state.own);
        if (!fields.empty())
            parts.push_back(prefix + "session " + std::to_string(id) + ": " + join(fields, ", "));
    }
    for (const auto &[id, state] : before.sessions)
        if (after.sessions.find(id) == after.sessions.end())
            parts.push_back(prefix + "session " + std::to_string(id) + " stopped");
    // The tuples hold pointers, so neither port state is copied for the loop.
    for (const auto &[name, old, now] : {std::tuple{"sink", &before.sink, &after.sink},
             std::tuple{"source", &before.source, &after.source}}) {
        std::string text = port_changes((port_prefix + name).c_str(), *old, *now,
            after.fields != nullptr ? &after.fields->port : nullptr);
        if (!text.empty())
            parts.push_back(text);
    }
    // Tests module_type_calls, not the type and value, so a call that repeats the same pair still
    // shows when that number moves. One phrase is added however far it moved, with the latest
    // pair.
    if (after.module_type_calls != before.module_type_calls)
        parts.push_back(prefix + "module type " + std::to_string(after.module_type) + " value "
            + std::to_string(after.module_type_value));
}

} // namespace

// Fields of one session or port are joined by commas and the separate changes by semicolons, as in
// "session 1: count 0->1, state 0->2; sink: ref_count 0->1".
std::string describe_changes(const Snapshot &before, const Snapshot &after)
{
    std::vector<std::string> parts;
    // Stages are paired by place, so both snapshots must list the row in the same order; places
    // that only one of them has are passed over.
    for (size_t place = 0; place < after.stages.size() && place < before.stages.size(); ++place)
        stage_changes(parts, before.stages[place], after.stages[place]);
    const char *names[2] = {kUpstreamName, kDownstreamName};
    for (int i = 0; i < 2; ++i) {
        // Shows the growth, not the total: 5 before and 8 after is "received +3". This relies on
        // the counts not falling between the snapshots.
        if (after.received[i] != before.received[i])
            parts.push_back(std::string(names[i]) + " received +"
                + std::to_string(after.received[i] - before.received[i]));
        if (after.refused[i] != before.refused[i])
            parts.push_back(std::string(names[i]) + " refused +"
                + std::to_string(after.refused[i] - before.refused[i]));
    }
    return join(parts, "; ");
}

size_t step_column(const Script &script)
{
    // Starting from the minimum makes it the floor. A longest step of 30 characters gives 30, one
    // of 10 gives 24 and one of 90 gives 64.
    size_t column = kMinStepColumn;
    for (const Step &step : script.steps)
        if (step.text.size() > column)
            column = step.text.size();
    return column < kMaxStepColumn ? column : kMaxStepColumn;
}

void print_step_line(std::ostream &out, const Step &step, size_t column, const std::string &verdict,
    const std::string &detail)
{
    char number[16];
    // Both forms are kNumberWidth characters wide for line numbers up to 9999; the dash stands for
    // a step with no script line.
    if (step.line > 0)
        snprintf(number, sizeof(number), "%4d  ", step.line);
    else
        snprintf(number, sizeof(number), "   -  ");
    out << number << step.text;
    // Ends the line without padding, so no blanks trail after the step.
    if (verdict.empty() && detail.empty()) {
        out << "\n";
        return;
    }
    // A step beyond the column keeps its full text, and the verdict moves to the next line,
    // indented by number width plus column so that it still lands under the others. The test also
    // keeps the subtraction below from wrapping round.
    if (step.text.size() > column)
        out << "\n" << std::string(kNumberWidth + column, ' ');
    else
        out << std::string(column - step.text.size(), ' ');
    out << " " << verdict;
    if (!detail.empty())
        out << (verdict.empty() ? "" : "  ") << detail;
    out << "\n";
}

namespace {

// A table's row: each cell but the last padded to its width, however long
// the cell.
// A table's cells, each with the width it is padded to unless it is last.
using Cells = std::vector<std::pair<std::string, size_t>>;

void print_row(std::ostream &out, const Cells &cells)
{
    std::string row = " ";
    size_t left = cells.size();
    for (const auto &[text, width] : cells) {
        row += " " + text;
        // The count reaches zero at the last cell, which stays unpadded so that rows do not end in
        // blanks. A text wider than its column is not cut and shifts the rest of its row.
        if (--left > 0 && text.size() < width)
            row.append(width - text.size(), ' ');
    }
    out << row << "\n";
}

size_t own_width(const std::string &name)
{
    // Headings and values both take their width from here, which keeps the two aligned.
    return std::max(name.size(), kOwnColumn);
}

// The port fields of every stage of the row, each name once, in the row's order.
std::vector<std::string> row_port_fields(const Snapshot &live)
{
    // A linear search of a vector, where a set would lose the order in which the names first
    // appear.
    std::vector<std::string> names;
    for (const StageSnapshot &stage : live.stages)
        if (stage.fields != nullptr)
            for (const std::string &name : stage.fields->port)
                if (!field_index(names, name))
                    names.push_back(name);
    return names;
}

// A port's cells for the row's port fields `names`: its value, `-` for a
// field its stage has not, `?` for a stage without an inspector.
void add_own_port_cells(Cells &cells, const StageSnapshot &stage, const PortState &port,
    const std::vector<std::string> &names)
{
    for (const std::string &name : names) {
        std::optional<size_t> at
            = stage.fields != nullptr ? field_index(stage.fields->port, name) : std::nullopt;
        // The order of the tests matters: the value is read only once the stage has records and
        // the field was found. Its index in the stage's own names is also its index in the port's
        // values.
        std::string text = !stage.records ? "?" : !at ? "-" : std::to_string(port.own[*at]);
        cells.emplace_back(text, own_width(name));
    }
}

} // namespace

// Prints a sessions table for each stage, then one ports table for the whole row and last the
// neighbours.
void print_summary(std::ostream &out, const Snapshot &live, const Pipeline &pipeline)
{
    for (const StageSnapshot &stage : live.stages) {
        if (stage.label.empty())
            out << "\nsessions (as they stood before deinit)\n";
        else
            out << "\nsessions of stage " << stage.label << " (as they stood before its deinit)\n";
        // Says why instead of printing an empty table, which would look like a stage with no
        // sessions.
        if (!stage.records) {
            out << "  cannot show them: " << kNoRecords << "\n";
            continue;
        }
        // Gives the reference below something to bind to when the stage has no field names.
        const std::vector<std::string> no_fields;
        const std::vector<std::string> &own
            = stage.fields != nullptr ? stage.fields->session : no_fields;
        // The widths must match those of the value cells further down, or the columns drift apart.
        Cells heading = {{"session", 10}, {"state", 6}, {"count", 6}, {"mask", 12}, {"streams", 7}};
        for (const std::string &name : own)
            heading.emplace_back(name, own_width(name));
        print_row(out, heading);
        if (stage.sessions.empty())
            out << "  (none)\n";
        for (const auto &[id, state] : stage.sessions) {
            Cells cells = {{std::to_string(id), 10}, {std::to_string(state.state), 6},
                {std::to_string(state.count), 6}, {hex(state.mask), 12},
                {std::to_string(state.streams), 7}};
            for (size_t k = 0; k < own.size(); ++k)
                cells.emplace_back(std::to_string(state.own[k]), own_width(own[k]));
            print_row(out, cells);
        }
    }
    // Names in a row are as long as the stages' labels make them.
    size_t width = kPortColumn;
    size_t peer_width = kPeerColumn;
    for (const StageSnapshot &stage : live.stages) {
        // sizeof counts the terminator too, so this is 8 beyond the label: the ".source" suffix
        // and one spare. A label of 7 characters gives 15, and an empty one gives 8, which the
        // minimum widths override.
        size_t named = stage.label.size() + sizeof(".source");
        width = std::max(named, width);
        peer_width = std::max(named, peer_width);
    }
    std::vector<std::string> own = row_port_fields(live);
    Cells heading = {{"port", width}, {"bound", 8}, {"ref_count", 10}, {"peer", peer_width},
        {"paired", peer_width}};
    for (const std::string &name : own)
        heading.emplace_back(name, own_width(name));
    out << "ports (as they stood before deinit)\n";
    print_row(out, heading);
    for (const StageSnapshot &stage : live.stages) {
        std::string prefix = stage.label.empty() ? "" : stage.label + ".";
        for (const auto &[name, state] :
            {std::pair{"sink", &stage.sink}, std::pair{"source", &stage.source}}) {
            // Bound and ref_count become "?" for a port without records, while peer and paired are
            // printed as the snapshot holds them.
            bool read = state->records;
            Cells cells = {{prefix + name, width},
                {read ? binding_text(state->is_reserved, state->session_id) : "?", 8},
                {read ? std::to_string(state->ref_count) : "?", 10}, {state->peer, peer_width},
                {state->paired, peer_width}};
            add_own_port_cells(cells, stage, *state, own);
            print_row(out, cells);
        }
        if (stage.records)
            continue;
        out << "  ";
        if (!prefix.empty())
            out << prefix << "sink, " << prefix << "source: ";
        out << "bound, ref_count, paired: cannot show them: " << kNoRecords << "\n";
    }
    out << "neighbours\n";
    // The last width is 0 because print_row does not pad the last cell.
    print_row(out, {{"neighbour", 10}, {"received", 10}, {"refused", 10}, {"frames", 0}});
    for (const auto &[name, who] : {std::pair{kUpstreamName, &pipeline.upstream()},
             std::pair{kDownstreamName, &pipeline.downstream()}})
        print_row(out,
            {{name, 10}, {std::to_string(who->received()), 10},
                {std::to_string(who->refused()), 10}, {std::to_string(who->frames_received()), 0}});
}

} // namespace pavo_run
