/*
 * Carries out a parsed script against a row of stages and reports each step. Hook steps call into
 * the stage, then the runner takes the log and compares a fresh snapshot with the one it keeps;
 * the result, log and snapshot stay behind as what later expectation steps are checked against.
 * Other steps select the current stage, arm failures or set how the neighbours answer. Failures,
 * counts and links seen gather in the run record. The order inside a hook step matters: the stages
 * it may reach are marked before the call, and the log is taken and the snapshot updated after it.
 */
#include "steps.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "cam_debug_test.h"
#include "report.h"
#include "row.h"
#include "trace.h"

namespace pavo_run {

namespace {

// Module-event type of the events --frames streams.
constexpr uint32_t kFrameSubType = 6;
// Marks the payload of every event the runner sends, so that a changed event
// shows.
constexpr uint32_t kPayloadMark = 0xa5a50000u;
constexpr double kMillisecondsPerSecond = 1000.0;
// Repetitions between looks at the log capture, SIGINT and the clock.
constexpr uint32_t kBatch = 1024;
// Least time between two progress lines, and also how long a step runs before its first.
constexpr double kProgressSeconds = 0.5;

// Repetitions of one step: checks for SIGINT, and on a terminal shows how
// far they have come once they take a while.
class Repetitions
{
public:
    // `last_` starts at the start time, so a step done within kProgressSeconds shows no progress
    // at all.
    Repetitions(std::ostream &err, bool progress, int line, const char *what, uint64_t total) :
        err_(err), progress_(progress), line_(line), what_(what), total_(total),
        start_(std::chrono::steady_clock::now()), last_(start_)
    { }
    ~Repetitions()
    {
        // Erases the progress line so that the step's own line starts on a clean row; nothing is
        // written if none was shown.
        if (shown_)
            err_ << "\r\033[K" << std::flush;
    }
    // A copy would erase the progress line a second time, perhaps over later output.
    Repetitions(const Repetitions &) = delete;
    Repetitions &operator=(const Repetitions &) = delete;

    // False once SIGINT came: stop after `done` repetitions.
    bool go_on(uint64_t done)
    {
        // Asked before the progress check, so that SIGINT stops a step even where no progress is
        // shown.
        if (interrupted())
            return false;
        if (!progress_)
            return true;
        auto now = std::chrono::steady_clock::now();
        // Too soon since the last redraw; `last_` stays as it is, so the wait runs from the last
        // line drawn.
        if (std::chrono::duration<double>(now - last_).count() < kProgressSeconds)
            return true;
        last_ = now;
        double seconds = std::chrono::duration<double>(now - start_).count();
        char text[160];
        // The carriage return and the erase sequence redraw the same terminal row. The rate is the
        // average since the start, and 0 if no time has passed, which avoids a division by zero.
        snprintf(text, sizeof(text), "\r\033[Kline %d: %" PRIu64 " of %" PRIu64 " %s, %.0f/s",
            line_, done, total_, what_, seconds > 0 ? static_cast<double>(done) / seconds : 0.0);
        err_ << text << std::flush;
        shown_ = true;
        return true;
    }

private:
    std::ostream &err_;
    bool progress_;
    int line_;
    // Kept as a pointer, so the caller's text must outlive the object; the callers here pass
    // literals.
    const char *what_;
    uint64_t total_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_;
    bool shown_ = false;
};

// Builds the event a step describes. Everything is zeroed first, so fields the step does not set
// are 0. Payload word i holds kPayloadMark + i, so 0xa5a50000, 0xa5a50001 and so on: a word
// changed or moved to another place differs from what was sent.
pavo_event make_event(const Step &step)
{
    pavo_event event;
    memset(&event, 0, sizeof(event));
    event.type = step.type;
    event.identity = step.identity;
    event.direction = step.direction;
    event.sub_type = step.sub_type;
    for (uint32_t i = 0; i < PAVO_EVENT_PAYLOAD_WORDS; ++i)
        event.host_payload[i] = kPayloadMark + i;
    return event;
}

// The common answer for an empty hook slot. The returned 0 is only a filler: clearing `has_result`
// makes the step show "-", and `trouble` makes run_step record a failure.
int64_t missing_hook(bool &has_result, std::string &trouble)
{
    has_result = false;
    trouble = "the stage left this hook's slot empty";
    return 0;
}

// Gives the reason and returns false, so that a check can return it directly.
bool gone(std::string &found)
{
    found = "the stage is gone (after deinit)";
    return false;
}

// As gone(), for a stage that stands but whose records cannot be read.
bool unreadable(std::string &found)
{
    found = std::string("cannot check it: ") + kNoRecords;
    return false;
}

// The stage's own fields `step` expects, against `values` in the order of
// `names` (null: the stage has none): a difference into `expected` and
// `actual`; false, with `found`, for a field the stage has not, which the
// check of the script against the row leaves only to a stage it could not
// know.
bool check_own(const Step &step, const std::vector<std::string> *names, const FieldValues &values,
    std::vector<std::string> &expected, std::vector<std::string> &actual, std::string &found)
{
    for (const FieldExpectation &field : step.own) {
        // With no names at hand no field can be found, so an expectation of an own field fails
        // instead of passing unchecked.
        std::optional<size_t> at
            = names != nullptr ? field_index(*names, field.name) : std::nullopt;
        if (!at) {
            found = "the stage has no field '" + field.name + "' of its own";
            return false;
        }
        // The index comes from `names`, so `values` must have an entry for every name in the same
        // order.
        if (values[*at] == field.value)
            continue;
        // Goes on after a difference, so that one failure line names all the fields that differ.
        expected.push_back(field.name + " " + std::to_string(field.value));
        actual.push_back(field.name + " " + std::to_string(values[*at]));
    }
    // True means that every field was found, not that all matched; the caller tells a mismatch by
    // `expected` no longer being empty.
    return true;
}

// On a difference writes, for example, "expected sessions 2, found 1" for compare("sessions", 2,
// 1, found); on a match leaves `found` alone.
bool compare(const char *what, int64_t expected, int64_t actual, std::string &found)
{
    if (expected == actual)
        return true;
    found = std::string("expected ") + what + " " + std::to_string(expected) + ", found "
        + std::to_string(actual);
    return false;
}

// The names in row order, so that an index into them is the stage's place.
std::vector<std::string> stage_names(const Pipeline &pipeline)
{
    std::vector<std::string> names;
    names.reserve(pipeline.stage_count());
    for (size_t place = 0; place < pipeline.stage_count(); ++place)
        names.push_back(pipeline.stage(place).name);
    return names;
}

} // namespace

// Takes the state after init as the baseline for the first step's changes, and notes the links
// init already made. With a check set, init's log is handed to it; a mismatch there sets
// `diverged_`, so that run_all runs none of the script's steps and only tears down.
StepRunner::StepRunner(Pipeline &pipeline, const Script &script, const Options &options,
    std::ostream &out, std::ostream &err, RunRecord &record) :
    pipeline_(pipeline),
    script_(script), options_(options), out_(out), err_(err), record_(record),
    column_(step_column(script)), names_(stage_names(pipeline))
{
    last_ = pipeline_.snapshot();
    // The live record starts as a full copy; update() later replaces a stage in it when that stage
    // goes.
    record_.live = last_;
    // What init reached is in the snapshot already.
    pipeline_.take_reached();
    for (size_t place = 0; place < last_.stages.size(); ++place)
        seen(place, last_.stages[place]);
    std::string why;
    if (options_.check != nullptr && !options_.check->initialised(take_log(), out_, why)) {
        diverged_ = true;
        record_.failures.push_back(script_.name + ": init: " + why);
    }
}

// Runs the steps in order until one diverges from the check, the inspector fails or SIGINT comes.
// Failed expectations do not stop it. However the loop ends, the stages still standing are then
// deinitialised.
void StepRunner::run_all()
{
    for (const Step &step : script_.steps) {
        if (diverged_ || stopped_by_inspector())
            break;
        run_step(step);
        // Looked at after the step, so that the interrupted step still prints its line and its
        // number is recorded.
        if (interrupted()) {
            record_.interrupted_at = step.line;
            break;
        }
    }
    for (size_t place = 0; place < pipeline_.stage_count(); ++place) {
        if (!pipeline_.standing(place))
            continue;
        // A deinit step names no stage; it acts on the current one.
        current_ = place;
        // Its line stays 0, which marks a step the script did not write: call() then skips the
        // test for links into the stage, and run_step does not hand it to the check.
        Step end;
        end.kind = StepKind::deinit;
        const std::string &label = pipeline_.stage(place).label;
        end.text = label.empty() ? "deinit (the script left the stage standing)"
                                 : "deinit (the script left stage " + label + " standing)";
        run_step(end);
    }
}

// A stage's records that cannot be read end the run, said once.
bool StepRunner::stopped_by_inspector()
{
    // An empty text means that the inspector has no fault.
    const std::string &fault = pipeline_.inspector_fault();
    if (fault.empty())
        return false;
    if (!inspector_said_) {
        inspector_said_ = true;
        record_.failures.push_back(script_.name + ": " + fault);
        out_ << "pavo-run: " << fault << "\n";
    }
    return true;
}

// References were checked against the row before the run.
size_t StepRunner::stage_of(const std::string &ref) const
{
    // A reference that finds no stage falls back to the current one.
    return names_.find(ref, current_).value_or(current_);
}

// Null when the stage has no such port; call() and stream_frames() test for that before they use
// it.
pavo_port *StepRunner::port_of(Port port, const std::string &stage) const
{
    const Stage &which = pipeline_.stage(stage_of(stage));
    return port == Port::sink ? which.sink : which.source;
}

NeighbourModule &StepRunner::neighbour_of(Neighbour name) const
{
    return name == Neighbour::upstream ? pipeline_.upstream() : pipeline_.downstream();
}

// Endpoint::none gives null, which is what the link hooks then get as the peer. A stage without
// the named port gives null too, so call() has to rule that case out first.
pavo_port *StepRunner::peer_of(Endpoint peer, const std::string &stage) const
{
    switch (peer) {
    case Endpoint::upstream:
        return pipeline_.upstream().port();
    case Endpoint::downstream:
        return pipeline_.downstream().port();
    case Endpoint::sink:
        return port_of(Port::sink, stage);
    case Endpoint::source:
        return port_of(Port::source, stage);
    default:
        return nullptr;
    }
}

// An expected peer or pairing as the snapshot names ports.
std::string StepRunner::endpoint_text(Endpoint endpoint, const std::string &stage) const
{
    // Only a stage's ports need a label; the neighbours and "none" are written bare.
    if (endpoint != Endpoint::sink && endpoint != Endpoint::source)
        return endpoint_name(endpoint);
    // In a row of one stage the ports are written without a label, as "sink"; in a longer row the
    // sink of a stage labelled 2 is "2.sink".
    if (pipeline_.stage_count() == 1)
        return endpoint_name(endpoint);
    const std::string &label = pipeline_.stage(stage_of(stage)).label;
    return label + "." + endpoint_name(endpoint);
}

// Links and pairings seen at any point, for the graph.
void StepRunner::seen(size_t place, const StageSnapshot &stage)
{
    // A stage that is gone has no ports to note.
    if (!stage.stage)
        return;
    std::string prefix = stage.label.empty() ? "" : stage.label + ".";
    record_.links.insert({prefix + "sink", stage.sink.peer});
    record_.links.insert({prefix + "source", stage.source.peer});
    // Counts only a source paired with the sink of its own stage, since the prefix is that stage's
    // label.
    if (stage.source.paired == prefix + "sink")
        record_.paired_ever.insert(place);
}

// Brings last_ up to date, reading only the stages the steps since the last
// update reached, and of those the sessions they named, so that a step
// costs the same however long the row and however many sessions stand.
// `before` and `after` get the stages that changed, upstream first, with
// only their sessions that changed, and the neighbours' counts. A stage
// that goes leaves record_.live as it was last seen standing.
void StepRunner::update(Snapshot &before, Snapshot &after)
{
    // The caller may pass the same two snapshots again, as run_step does after streaming frames.
    before.stages.clear();
    after.stages.clear();
    for (const Reach &reach : pipeline_.take_reached()) {
        // A reference into `last_`: what is written to `kept` below becomes the baseline of the
        // next update.
        StageSnapshot &kept = last_.stages[reach.place];
        if (!pipeline_.standing(reach.place)) {
            // Its going was handled by an earlier update; reporting it again would also overwrite
            // the live record with an empty stage.
            if (!kept.stage)
                continue;
            StageSnapshot gone = pipeline_.stage_snapshot(reach.place);
            // The sessions are set aside while `kept` is copied into `before`, so the change shows
            // the stage going without listing every session it had. They are put back before
            // `kept` moves into the live record, which needs them.
            std::map<uint32_t, SessionState> sessions = std::move(kept.sessions);
            before.stages.push_back(kept);
            kept.sessions = std::move(sessions);
            after.stages.push_back(gone);
            // Must come before `kept` is replaced by the gone stage, or the last standing state
            // would be lost.
            record_.live.stages[reach.place] = std::move(kept);
            kept = std::move(gone);
            continue;
        }
        StageSnapshot was;
        StageSnapshot is;
        // False when nothing changed, so the stage appears in neither `before` nor `after`.
        if (!pipeline_.refresh(reach, kept, was, is))
            continue;
        before.stages.push_back(std::move(was));
        after.stages.push_back(std::move(is));
        // Uses `kept`, the whole state now current; `is` holds the changes for the report.
        seen(reach.place, kept);
    }
    // The old counts are copied out before count() overwrites them in `last_`; the other way
    // round, no step would show a change in them.
    std::copy(std::begin(last_.received), std::end(last_.received), before.received);
    std::copy(std::begin(last_.refused), std::end(last_.refused), before.refused);
    pipeline_.count(last_);
    pipeline_.count(after);
    // The neighbours outlast the stages, so the live record gets current counts even for stages
    // already gone.
    pipeline_.count(record_.live);
}

// The stages a step reaches by its own arguments; deliveries reach the rest.
void StepRunner::reach(const Step &step)
{
    // The session a port step concerns is the upper part of its identity, above kSessionShift
    // bits. With `port` false nothing is marked.
    auto port_stage = [&](const std::string &ref, bool port) {
        if (port)
            pipeline_.reach(stage_of(ref), step.identity >> kSessionShift);
    };
    switch (step.kind) {
    case StepKind::start_session:
    case StepKind::stop_session:
        pipeline_.reach(current_, step.session);
        break;
    case StepKind::reserve:
    case StepKind::unreserve:
    case StepKind::event:
        port_stage(step.port_stage, true);
        break;
    case StepKind::link:
    case StepKind::unlink:
        port_stage(step.port_stage, true);
        // A peer that is a neighbour or none belongs to no stage, so only the port's own stage is
        // marked then.
        port_stage(step.peer_stage, step.peer == Endpoint::sink || step.peer == Endpoint::source);
        break;
    default:
        // set_mod, query_mod and deinit name no session, so the stage is marked without one.
        pipeline_.reach(current_, std::nullopt);
        break;
    }
}

// Each stage still standing as it was last seen, for the summary and the graph.
void StepRunner::keep_standing()
{
    // Stages that went are skipped: for them the live record already holds what update() saved.
    for (size_t place = 0; place < last_.stages.size(); ++place)
        if (last_.stages[place].stage)
            record_.live.stages[place] = last_.stages[place];
}

// Lines of a repetition that is not the last are counted, not kept, so that
// memory does not grow with the count.
void StepRunner::drop_log()
{
    // Counted before the clear, which would lose the number; run_step reports the sum under the
    // step's line.
    dropped_lines_ += cam_test_log_count();
    cam_test_log_clear();
}

// Books the events each neighbour got since the last call. The neighbours' counters only give
// totals, so `delivered_` keeps the last total seen: a total of 12 after an earlier 10 books 2
// more.
void StepRunner::count_crossings()
{
    const NeighbourModule *who[2] = {&pipeline_.upstream(), &pipeline_.downstream()};
    const char *names[2] = {kUpstreamName, kDownstreamName};
    for (int n = 0; n < 2; ++n)
        for (uint32_t direction = 0; direction < 2; ++direction) {
            uint64_t now = who[n]->delivered(direction);
            uint64_t delta = now - delivered_[n][direction];
            delivered_[n][direction] = now;
            // A downstream event leaves the row through its last source port's
            // peer, an upstream one through its first sink port's.
            if (delta > 0) {
                bool down = direction == PAVO_EVENT_DIR_DOWNSTREAM;
                // In a row of three stages a downstream event is booked to the source of stage 2,
                // an upstream one to the sink of stage 0.
                const Stage &end = pipeline_.stage(down ? pipeline_.stage_count() - 1 : 0);
                std::string prefix = end.label.empty() ? "" : end.label + ".";
                record_.crossed[{prefix + (down ? "source" : "sink"), names[n]}] += delta;
            }
        }
}

// Runs one step and prints its line. A hook step replaces the last result, log and snapshot; the
// other kinds leave the result and log alone, so several expectations in a row all look at the
// same hook call.
void StepRunner::run_step(const Step &step)
{
    if (is_hook(step.kind)) {
        bool has_result = true;
        std::string trouble;
        // Both counts belong to one step and are filled in by send_events, so they start again
        // from 0 here.
        dropped_lines_ = 0;
        stopped_after_ = 0;
        if (options_.observer != nullptr)
            options_.observer->entering(
                step.line > 0 ? std::to_string(step.line) + ": " + step.text : step.text);
        if (options_.trace != nullptr)
            options_.trace->step(step.line, step.text);
        // fired() is a running total for the whole run; the difference across the call is this
        // step's share.
        uint64_t fired = faults_.fired();
        // Marked before the call and read by update() after it, together with what deliveries mark
        // on the way.
        reach(step);
        int64_t result = call(step, has_result, trouble);
        fired = faults_.fired() - fired;
        pipeline_.check_memory();
        count_crossings();
        // Empty for a hook that gives no result, so that expect_result can tell this from a result
        // of 0.
        last_result_ = has_result ? std::optional<int64_t>(result) : std::nullopt;
        if (options_.observer != nullptr)
            options_.observer->returned(last_result_);
        // Takes the lines out of the capture, so the next step starts with an empty one.
        last_log_ = take_log();
        Snapshot before;
        Snapshot after;
        update(before, after);
        std::string verdict = has_result ? "= " + std::to_string(result) : "-";
        std::string detail = describe_changes(before, after);
        if (fired > 0)
            detail += (detail.empty() ? "" : ", ") + std::string("failures injected +")
                + std::to_string(fired);
        // Put first in the detail, as in "interrupted after 2048 of 10000", so that the changes
        // after it are read as those of a part of the step.
        if (stopped_after_ > 0)
            detail = "interrupted after " + std::to_string(stopped_after_) + " of "
                + std::to_string(step.count) + (detail.empty() ? "" : "; " + detail);
        // Trouble is a failure of the run even without an expectation; the changes found are still
        // shown behind it.
        if (!trouble.empty()) {
            record_failure(step, trouble);
            detail = "FAILED: " + trouble + (detail.empty() ? "" : "; " + detail);
        }
        print_step_line(out_, step, column_, verdict, detail);
        if (dropped_lines_ > 0)
            out_ << "        " << counted(dropped_lines_, "log line")
                 << " of the repetitions before the last not kept\n";
        if (options_.log)
            for (const LogEntry &entry : last_log_)
                out_ << "        | " << escaped(entry.func) << ": " << escaped(entry.message)
                     << "\n";
        std::string why;
        if (options_.check != nullptr && step.line > 0 && !diverged_
            && !options_.check->returned(
                step, {last_result_, last_log_, fired}, pipeline_, out_, why)) {
            diverged_ = true;
            record_failure(step, why);
        }
        // Frames follow a stream on whatever its hook returned. They come after the step's line
        // and check, so the stored result and log stay those of the stream on.
        if (step.kind == StepKind::event && step.type == PAVO_EVENT_TYPE_CTRL
            && step.sub_type == PAVO_CTRL_STREAM_ON && options_.frames > 0 && !interrupted()) {
            stream_frames(step);
            // The update above used up the marks, so the stage has to be marked again for the
            // second update to read it.
            pipeline_.reach(stage_of(step.port_stage), step.identity >> kSessionShift);
            // What the frames changed shows in no step's line; expectations see it.
            update(before, after);
        }
        return;
    }
    if (step.kind == StepKind::stage) {
        // Later steps that name no stage refer to this one, until the next stage step.
        current_ = stage_of(step.stage);
        print_step_line(out_, step, column_, "", "");
        return;
    }
    if (step.kind == StepKind::refuse || step.kind == StepKind::accept) {
        NeighbourModule &who = neighbour_of(step.neighbour);
        if (step.kind == StepKind::accept)
            who.accept();
        else if (step.once)
            who.refuse_once_after(step.after.value_or(0));
        else
            who.refuse_after(step.after ? static_cast<int64_t>(*step.after) : 0);
        print_step_line(out_, step, column_, "", "");
        return;
    }
    if (step.kind == StepKind::fail || step.kind == StepKind::heal) {
        // A fail step without `once` is persistent: each later call fails too, until healed or the
        // run's end.
        if (step.kind == StepKind::heal)
            faults_.heal(step.service);
        else
            faults_.arm(step.service, step.after.value_or(0), !step.once);
        print_step_line(out_, step, column_, "", "");
        return;
    }
    // A failed expectation is counted and recorded, and the script goes on.
    ++record_.expectations;
    std::string found;
    if (check(step, found)) {
        print_step_line(out_, step, column_, "ok", "");
    } else {
        ++record_.failed_expectations;
        record_failure(step, found);
        print_step_line(out_, step, column_, "FAILED", found);
    }
}

void StepRunner::record_failure(const Step &step, const std::string &what)
{
    record_.failures.push_back(
        script_.name + ":" + std::to_string(step.line) + ": " + step.text + ": " + what);
}

// Empties the log capture into a list, in the order logged. The lines are read out before the
// clear, and reading ends at the first index that has no line.
std::vector<StepRunner::LogEntry> StepRunner::take_log()
{
    std::vector<LogEntry> lines;
    cam_test_log_line line;
    for (size_t i = 0; cam_test_log_get(i, &line); ++i)
        lines.push_back({line.func, line.message});
    cam_test_log_clear();
    return lines;
}

// Calls `hook` and, with --trace, records it as the hook `name` of `port`
// (null: of the current stage's module).
template <typename Hook>
int64_t StepRunner::traced(const char *name, const char *category, const pavo_port *port,
    const Step &step, bool has_result, Hook &&hook)
{
    Trace *trace = options_.trace;
    // Tracing must not change what runs: with no trace, or with a full one, the hook is still
    // called exactly once.
    if (trace == nullptr)
        return hook();
    if (!trace->room()) {
        // Notes that a call was left out for want of room.
        trace->drop();
        return hook();
    }
    uint64_t start = trace->enter();
    int64_t result = hook();
    uint64_t end = trace->now();
    TraceCall call;
    call.name = name;
    call.category = category;
    // A port call is described by its stage, port and identity; a module call only by the current
    // stage.
    if (port != nullptr) {
        pipeline_.describe(port, call.stage, call.port);
        call.identity = step.identity;
    } else {
        call.stage = pipeline_.trace_name(current_);
    }
    if (step.kind == StepKind::start_session || step.kind == StepKind::stop_session)
        call.session = step.session;
    // Hooks without a result are wrapped to return 0; leaving the field unset keeps that 0 out of
    // the trace.
    if (has_result)
        call.result = result;
    // Added after the end time is taken, so the cost of recording is not part of the call's span.
    trace->add(call, start, end);
    return result;
}

// Calls the step's hook; `trouble` names what kept it from being called
// or what the neighbours saw go wrong.
int64_t StepRunner::call(const Step &step, bool &has_result, std::string &trouble)
{
    // The checks for missing ports come before the switch, so the cases below can use `port`
    // without testing it. Each case tests only its own hook slot.
    pavo_module *module = pipeline_.stage(current_).module;
    pavo_port *port = port_of(step.port, step.port_stage);
    bool port_step = step.kind == StepKind::reserve || step.kind == StepKind::unreserve
        || step.kind == StepKind::link || step.kind == StepKind::unlink
        || step.kind == StepKind::event;
    // Tested only for steps that use a port: a stage without a sink may still run start_session,
    // although `port` is null then.
    if (port_step && port == nullptr) {
        trouble = std::string("the stage has no ") + port_name(step.port) + " port";
        has_result = false;
        return 0;
    }
    // A missing peer port would otherwise reach the hook as null, the same as a peer of none.
    bool peer_port = step.peer == Endpoint::sink || step.peer == Endpoint::source;
    if ((step.kind == StepKind::link || step.kind == StepKind::unlink) && peer_port
        && peer_of(step.peer, step.peer_stage) == nullptr) {
        trouble = std::string("the peer stage has no ") + endpoint_name(step.peer) + " port";
        has_result = false;
        return 0;
    }
    switch (step.kind) {
    case StepKind::start_session:
    case StepKind::stop_session: {
        pavo_session_fn hook
            = step.kind == StepKind::start_session ? module->start_session : module->stop_session;
        if (hook == nullptr)
            return missing_hook(has_result, trouble);
        return traced(step.kind == StepKind::start_session ? "start_session" : "stop_session",
            "hook", nullptr, step, true, [&] { return hook(module, step.session); });
    }
    case StepKind::reserve: {
        if (port->check_caps_reserve == nullptr)
            return missing_hook(has_result, trouble);
        // The stage keeps the description by reference: it lives as long as the run.
        pavo_stream_info &info = stream_infos_.emplace_back();
        // Only the identity and the mode come from the script; the rest of the description is 0.
        memset(&info, 0, sizeof(info));
        info.identity = step.identity;
        info.streaming_mode = step.mode;
        return traced("check_caps_reserve", "hook", port, step, true,
            [&] { return port->check_caps_reserve(port, nullptr, &info); });
    }
    case StepKind::unreserve:
        if (port->check_caps_unreserve == nullptr)
            return missing_hook(has_result, trouble);
        return traced("check_caps_unreserve", "hook", port, step, true,
            [&] { return port->check_caps_unreserve(port, step.identity); });
    case StepKind::link:
        if (port->ext_link == nullptr)
            return missing_hook(has_result, trouble);
        return traced("ext_link", "hook", port, step, true, [&] {
            // The peer is looked up again here; the check above has already ruled out a named port
            // that is missing.
            return port->ext_link(step.identity, port, peer_of(step.peer, step.peer_stage));
        });
    case StepKind::unlink:
        // Cleared before the slot is tested, since un_link returns nothing either way.
        has_result = false;
        if (port->un_link == nullptr)
            return missing_hook(has_result, trouble);
        return traced("un_link", "hook", port, step, false, [&] {
            port->un_link(step.identity, port, peer_of(step.peer, step.peer_stage));
            return 0;
        });
    case StepKind::event:
        return send_events(step, port, trouble);
    case StepKind::set_mod:
        has_result = false;
        if (module->set_mod == nullptr)
            return missing_hook(has_result, trouble);
        return traced("set_mod", "hook", nullptr, step, false, [&] {
            module->set_mod(module, step.module_type, step.value);
            return 0;
        });
    case StepKind::query_mod:
        if (module->query_mod == nullptr)
            return missing_hook(has_result, trouble);
        return traced("query_mod", "hook", nullptr, step, true,
            [&] { return module->query_mod(module, nullptr, 0); });
    case StepKind::deinit: {
        // Deinit has no result to show, so a refusal is reported through `trouble` alone.
        has_result = false;
        // The stages left would call into the freed ports; a script's own
        // deinit waits for its unlinks, the one at the end tears down all.
        std::string link = step.line > 0 ? pipeline_.link_into(current_) : "";
        if (!link.empty()) {
            trouble = "deinit refused, the stage stays: " + link;
            return 0;
        }
        // Reached when nothing links into the stage, or at the end of the run, when the test is
        // skipped.
        pipeline_.deinit_stage(current_);
        return 0;
    }
    default:
        // Steps that are not hooks do not get here, since run_step calls this only for is_hook
        // kinds.
        has_result = false;
        return 0;
    }
}

// A repeated event gives the first failure, or the last success.
int64_t StepRunner::send_events(const Step &step, pavo_port *port, std::string &trouble)
{
    if (port->event_func == nullptr) {
        // The flag is a throwaway: this method has no `has_result` to pass on, so the step shows
        // result 0 beside the trouble.
        bool ignored = false;
        return missing_hook(ignored, trouble);
    }
    NeighbourModule &upstream = pipeline_.upstream();
    NeighbourModule &downstream = pipeline_.downstream();
    // One event serves all repetitions, and the neighbours are given its address to compare with
    // what reaches them.
    pavo_event event = make_event(step);
    upstream.expect_event(&event);
    downstream.expect_event(&event);
    // A running total as well; only a change during this step is trouble.
    uint64_t altered = upstream.altered() + downstream.altered();
    int64_t result = 0;
    bool failed = false;
    Repetitions repetitions(err_, options_.progress, step.line, "events", step.count);
    for (uint32_t i = 0; i < step.count; ++i) {
        // Drops the log once a batch and right before the last repetition, so what remains is the
        // last one's lines. With a count of 3000 it drops before repetitions 1024, 2048 and 2999,
        // counting from 0.
        if (i > 0 && (i % kBatch == 0 || i + 1 == step.count))
            drop_log();
        if (i > 0 && i % kBatch == 0 && !repetitions.go_on(i)) {
            // `i` repetitions are done at this point. Their lines were just dropped, so an
            // interrupted step leaves an empty log.
            stopped_after_ = i;
            break;
        }
        int64_t ret = traced(
            "event_func", "hook", port, step, true, [&] { return port->event_func(port, &event); });
        // A return of 0 is a failure, and the first one sticks: returns of 1, 0, 1 give 0, while
        // 1, 1, 2 give 2.
        if (!failed)
            result = ret;
        failed = failed || ret == 0;
    }
    // The event is a local, so the neighbours must let go of its address before this method
    // returns.
    upstream.expect_event(nullptr);
    downstream.expect_event(nullptr);
    if (upstream.altered() + downstream.altered() != altered)
        trouble = "a neighbour received an event other than the one sent, or changed";
    return result;
}

// Sends options_.frames module events down through the sink of the stage the stream on entered,
// and prints their rate. A step line of its own is not made; count and failures go on one "frames"
// line.
void StepRunner::stream_frames(const Step &on)
{
    size_t entered = stage_of(on.port_stage);
    // A stage that no longer stands is treated like one without a sink: its port must not be
    // touched.
    pavo_port *sink = pipeline_.standing(entered) ? pipeline_.stage(entered).sink : nullptr;
    if (sink != nullptr && sink->event_func == nullptr) {
        // The stream on itself failed for it already.
        out_ << "        frames: none sent: the stage left the sink's event_func empty\n";
        return;
    }
    NeighbourModule &upstream = pipeline_.upstream();
    NeighbourModule &downstream = pipeline_.downstream();
    // Copied from the stream on, so the frames carry its identity and belong to the same session.
    Step frame = on;
    frame.type = PAVO_EVENT_TYPE_MODULE;
    frame.sub_type = kFrameSubType;
    frame.direction = PAVO_EVENT_DIR_DOWNSTREAM;
    pavo_event event = make_event(frame);
    // Switched on only for the loop; `before` holds the frames received so far, so the line below
    // shows this stream's arrivals alone.
    upstream.frames(true);
    downstream.frames(true);
    upstream.expect_event(&event);
    downstream.expect_event(&event);
    uint64_t before = downstream.frames_received();
    uint64_t altered = upstream.altered() + downstream.altered();
    uint32_t failed = 0;
    uint64_t lines = 0;
    uint32_t sent = 0;
    std::chrono::steady_clock::duration elapsed{};
    {
        // Lives in a block of its own, so that its destructor erases the progress line before the
        // result is printed.
        Repetitions repetitions(err_, options_.progress, on.line, "frames", options_.frames);
        auto start = std::chrono::steady_clock::now();
        for (; sent < options_.frames; ++sent) {
            // The log is emptied each batch to keep memory bounded, and its lines are counted for
            // the summary. SIGINT is looked at here too, so up to kBatch more frames may be sent
            // before it takes effect.
            if (sent > 0 && sent % kBatch == 0) {
                lines += cam_test_log_count();
                cam_test_log_clear();
                if (!repetitions.go_on(sent))
                    break;
            }
            // Without a sink no call is made, and each frame counts as sent and failed.
            if (sink == nullptr || traced("event_func", "frame", sink, frame, true, [&] {
                    return sink->event_func(sink, &event);
                }) == 0)
                ++failed;
        }
        elapsed = std::chrono::steady_clock::now() - start;
    }
    upstream.frames(false);
    downstream.frames(false);
    // As in send_events: `event` ends with this method.
    upstream.expect_event(nullptr);
    downstream.expect_event(nullptr);
    // The same follow-up a hook step gets after its call, here for the frames.
    pipeline_.check_memory();
    count_crossings();
    // Adds the lines since the last batch, then clears them so they do not turn up in the next
    // step's log.
    lines += cam_test_log_count();
    cam_test_log_clear();
    double seconds = std::chrono::duration<double>(elapsed).count();
    double rate = seconds > 0 ? sent / seconds : 0;
    char text[200];
    // An interrupted stream reads "2048 of 5000 module events", a complete one just "5000 module
    // events".
    snprintf(text, sizeof(text),
        "        frames: %s%s downstream in %.3f ms, %.0f events/s, %" PRIu64 " arrived, "
        "%" PRIu32 " failed",
        sent < options_.frames ? (std::to_string(sent) + " of ").c_str() : "",
        counted(options_.frames, "module event").c_str(), seconds * kMillisecondsPerSecond, rate,
        downstream.frames_received() - before, failed);
    out_ << text;
    if (lines > 0)
        out_ << ", " << counted(lines, "log line");
    if (sent < options_.frames)
        out_ << " (interrupted)";
    out_ << "\n";
    if (upstream.altered() + downstream.altered() != altered) {
        // Recorded against the stream on, the script line that caused the frames.
        record_failure(on, "a frame arrived other than it was sent");
        out_ << "        FAILED: a frame arrived other than it was sent\n";
    }
}

// Checks one expectation against what the last hook step left: its result and log, the snapshot
// and the neighbours' counters. Returns true if it holds; otherwise `found` says what was expected
// and what was there.
bool StepRunner::check(const Step &step, std::string &found)
{
    switch (step.kind) {
    case StepKind::expect_result:
        // The last hook gives no result, as with unlink, set_mod or deinit, or none has run yet.
        if (!last_result_) {
            found = "expected result " + std::to_string(step.result)
                + ", found a step without a result";
            return false;
        }
        return compare("result", step.result, *last_result_, found);
    case StepKind::expect_sessions:
        // The order matters: a stage that is gone is reported as such before its records are asked
        // about.
        if (!last_.stages[current_].stage)
            return gone(found);
        if (!last_.stages[current_].records)
            return unreadable(found);
        return compare("sessions", static_cast<int64_t>(step.events),
            static_cast<int64_t>(last_.stages[current_].sessions.size()), found);
    case StepKind::expect_session:
        return check_session(step, found);
    case StepKind::expect_port:
        return check_port(step, found);
    case StepKind::expect_received: {
        NeighbourModule &who = neighbour_of(step.neighbour);
        return compare("received", static_cast<int64_t>(step.events),
            static_cast<int64_t>(who.received(step.event_type, step.event_sub_type)), found);
    }
    case StepKind::expect_refused:
        return compare("refused", static_cast<int64_t>(step.events),
            static_cast<int64_t>(neighbour_of(step.neighbour).refused()), found);
    case StepKind::expect_log:
        // One matching line anywhere in the log is enough. The function name counts only if the
        // script gave one, and must then be equal, while the message is compared by same_line.
        for (const LogEntry &entry : last_log_)
            if (same_line(step.message, entry.message) && (!step.func || entry.func == *step.func))
                return true;
        found = "expected the line " + (step.func ? escaped(*step.func) + ": " : std::string())
            + "\"" + escaped(step.message) + "\", found " + log_text();
        return false;
    case StepKind::expect_line: {
        // Lines are numbered from 1 in a script. A 0 would wrap to the largest size_t and fail the
        // range test below.
        size_t place = step.events - 1;
        if (place < last_log_.size() && same_line(step.message, last_log_[place].message)
            && (!step.func || last_log_[place].func == *step.func))
            return true;
        found = "expected line " + std::to_string(step.events) + " "
            + (step.func ? escaped(*step.func) + ": " : std::string()) + "\""
            + escaped(step.message) + "\", found " + log_text();
        return false;
    }
    case StepKind::expect_lines:
        if (last_log_.size() == step.events)
            return true;
        found = "expected " + counted(step.events, "line") + ", found " + log_text();
        return false;
    case StepKind::expect_no_log:
        if (last_log_.empty())
            return true;
        found = "expected no log line, found " + log_text();
        return false;
    default:
        // Kinds that expect nothing hold trivially.
        return true;
    }
}

// The last log on one line for a failure's text, as in: f: "one", g: "two"; or "none".
std::string StepRunner::log_text() const
{
    if (last_log_.empty())
        return "none";
    std::vector<std::string> parts;
    for (const LogEntry &entry : last_log_)
        parts.push_back(escaped(entry.func) + ": \"" + escaped(entry.message) + "\"");
    return join(parts, ", ");
}

// Looks up the session in the current stage's snapshot and compares only the fields the script
// set. All differences are collected first, so that a failure shows them together.
bool StepRunner::check_session(const Step &step, std::string &found) const
{
    const StageSnapshot &stage = last_.stages[current_];
    if (!stage.stage)
        return gone(found);
    if (!stage.records)
        return unreadable(found);
    auto it = stage.sessions.find(step.session);
    std::string name = "session " + std::to_string(step.session);
    // Decided before the lookup is judged, since a session that is not there is the success here
    // and a failure otherwise.
    if (step.absent) {
        if (it == stage.sessions.end())
            return true;
        found = "expected " + name + " absent, found it started";
        return false;
    }
    if (it == stage.sessions.end()) {
        found = "expected " + name + ", found it not started";
        return false;
    }
    const SessionState &state = it->second;
    std::vector<std::string> expected;
    std::vector<std::string> actual;
    // Adds a field to both lists or to neither, so that they stay in step.
    auto field
        = [&](const char *label, bool differs, const std::string &want, const std::string &have) {
              if (!differs)
                  return;
              expected.push_back(std::string(label) + " " + want);
              actual.push_back(std::string(label) + " " + have);
          };
    if (step.stream_on_count)
        field("count", *step.stream_on_count != state.count, std::to_string(*step.stream_on_count),
            std::to_string(state.count));
    if (step.state)
        field("state", *step.state != state.state, std::to_string(*step.state),
            std::to_string(state.state));
    if (step.mask)
        field("mask", *step.mask != state.mask, hex(*step.mask), hex(state.mask));
    // Fails at once for a field the stage does not have; in that case `found` names it and the
    // differences gathered so far are not shown.
    if (!check_own(step, stage.fields != nullptr ? &stage.fields->session : nullptr, state.own,
            expected, actual, found))
        return false;
    if (expected.empty())
        return true;
    // Reads, for example, "expected count 2, state 1, found count 1, state 0"; fields that match
    // are left out.
    found = "expected " + join(expected, ", ") + ", found " + join(actual, ", ");
    return false;
}

// Like check_session, but for the stage the port reference names, which need not be the current
// one.
bool StepRunner::check_port(const Step &step, std::string &found) const
{
    const StageSnapshot &stage = last_.stages[stage_of(step.port_stage)];
    if (!stage.stage)
        return gone(found);
    const PortState &state = step.port == Port::sink ? stage.sink : stage.source;
    if (!state.present) {
        found = std::string("the stage has no ") + port_name(step.port) + " port";
        return false;
    }
    // The peer is the host's record; the rest is the stage's.
    if (!state.records && (step.ref_count || step.paired_is || step.bound || !step.own.empty()))
        return unreadable(found);
    std::vector<std::string> expected;
    std::vector<std::string> actual;
    // Compares the texts, since peers and pairings are kept in the snapshot as names.
    auto field = [&](const char *label, const std::string &want, const std::string &have) {
        if (want == have)
            return;
        expected.push_back(std::string(label) + " " + want);
        actual.push_back(std::string(label) + " " + have);
    };
    if (step.ref_count)
        field("ref_count", std::to_string(*step.ref_count), std::to_string(state.ref_count));
    // endpoint_text writes the expected name the way the snapshot does, with the stage's label in
    // a row of several; without it equal ports would differ.
    if (step.peer_is)
        field("peer", endpoint_text(*step.peer_is, step.peer_is_stage), state.peer);
    if (step.paired_is)
        field("paired", endpoint_text(*step.paired_is, step.paired_is_stage), state.paired);
    if (step.bound) {
        // A free port is "none", so a binding to session 0 is still told apart from no binding.
        std::string want = step.bound->bound ? std::to_string(step.bound->session) : "none";
        field("bound", want, binding_text(state.is_reserved, state.session_id));
    }
    if (!check_own(step, stage.fields != nullptr ? &stage.fields->port : nullptr, state.own,
            expected, actual, found))
        return false;
    if (expected.empty())
        return true;
    found = "expected " + join(expected, ", ") + ", found " + join(actual, ", ");
    return false;
}

} // namespace pavo_run
