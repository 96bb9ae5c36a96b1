// The --trace timeline: every hook call of a run (each stage's hooks called
// by the runner, init and deinit, and every delivery of an event to a port,
// a neighbour's or a stage's) as a Chrome trace event, which Perfetto's UI
// and chrome://tracing open. At most kMaxTraceEvents are written; the rest
// are counted in the trace's metadata.
//
// Thread model: add() may come on any thread (a stage may deliver from one
// of its own); mutex_ guards the file and the counts. The rest is the
// runner's thread's.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files.h"

namespace pavo_run {

constexpr uint64_t kMaxTraceEvents = 100000;

// One call, as the timeline shows it.
struct TraceCall {
    const char *name = ""; // the hook's slot: event_func, ext_link, init, ...
    const char *category = "hook"; // hook (the runner's), delivery, frame, entry
    std::string stage; // the stage's name in the run, or the neighbour's
    std::string port; // sink, source, upstream, downstream; empty for a module hook
    std::string from; // the sending port of a delivery
    std::optional<uint32_t> identity;
    std::optional<uint32_t> session;
    std::optional<int64_t> result;
};

class Trace
{
public:
    // Writes into `file`, which it borrows; `name` names the run.
    Trace(OutputFile &file, const std::string &name);
    Trace(const Trace &) = delete;
    Trace &operator=(const Trace &) = delete;

    // Nanoseconds since the trace began.
    uint64_t now() const;
    // False once the cap is reached: the caller counts the call with drop()
    // instead of building it.
    bool room();
    void drop();
    // A call begins: its start time. The calls made inside it end first, so
    // their events are held until it is added, and written in start order.
    uint64_t enter();
    // The call last entered ended; `start` is what enter() gave.
    void add(const TraceCall &call, uint64_t start, uint64_t end);
    // The call last entered ended without an event.
    void leave();

    // The step whose calls follow (line 0: none), shown with each of them.
    void step(int line, const std::string &text);
    // The run reached its steps: the trace is worth keeping.
    void ran() { ran_ = true; }
    bool has_run() const { return ran_; }

    // Writes what is whole so far, for a reader that follows the run.
    void flush();
    // Ends the JSON with the metadata; nothing may be added after.
    void finish();

private:
    void flush_locked();
    void closed_locked();

    const std::chrono::steady_clock::time_point start_;
    const long pid_;
    bool ran_ = false;

    std::mutex mutex_;
    // Guarded by mutex_: the current step's line, and its text, which only
    // the runner's own calls repeat, in JSON.
    std::string step_line_;
    std::string step_text_;
    OutputFile &file_; // guarded by mutex_
    std::string pending_; // guarded by mutex_
    uint32_t open_ = 0; // calls entered and not yet ended; guarded by mutex_
    // Events of the calls inside the open ones, by start; guarded by mutex_.
    std::vector<std::pair<uint64_t, std::string>> held_;
    uint64_t written_ = 0; // guarded by mutex_
    uint64_t dropped_ = 0; // guarded by mutex_
    std::string name_; // guarded by mutex_ (read at finish)
};

// A trace made in a child process, passed on here into a file written in
// place (a pipe, a FIFO, a terminal), which cannot be taken back: held back
// from its last event's end, so that a run that ends midway, or a signal
// that ends this process, still leaves it whole JSON, saying why it ended.
// One thread; the signal's ending is written by files.h's handler.
class TraceRelay
{
public:
    explicit TraceRelay(OutputFile &file);
    ~TraceRelay();
    TraceRelay(const TraceRelay &) = delete;
    TraceRelay &operator=(const TraceRelay &) = delete;

    void take(std::string_view text);
    // The child wrote all of it.
    void finish();
    // The run ended midway, for `why`.
    void end(const std::string &why);

private:
    void pass(std::string_view text);
    void arm();

    OutputFile &file_;
    std::string held_; // from the separator before the last event on
    bool begun_ = false; // something of it was passed on
    bool started_ = false; // the events' array has begun
    std::string signal_ending_; // what a signal's handler writes
};

} // namespace pavo_run
