/*
 * Turns timed calls into JSON events and writes them to a file in batches, while a relay copies
 * such a stream and keeps a fitting ending ready. enter() opens a call, and add() or leave()
 * closes it. Events collect in held_ until no call is open, then move in start order to pending_,
 * which is written once large enough or on a flush. The relay passes on text up to the last
 * separator and renews its ending after each write.
 */
#include "trace.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

#include "text.h"

namespace pavo_run {

namespace {

constexpr char kTraceStart[] = "{\"displayTimeUnit\":\"ms\",\"traceEvents\":";

// Written to the file in pieces of about this much.
constexpr size_t kFlushSize = 65536;
constexpr double kNanosecondsPerMicrosecond = 1000.0;

long thread_id()
{
    return syscall(SYS_gettid);
}

// As scripts write identities: 0x00010001.
std::string identity_text(uint32_t identity)
{
    char text[16];
    snprintf(text, sizeof(text), "0x%08" PRIx32, identity);
    return text;
}

std::string microseconds(uint64_t nanoseconds)
{
    char text[32];
    snprintf(
        text, sizeof(text), "%.3f", static_cast<double>(nanoseconds) / kNanosecondsPerMicrosecond);
    return text;
}

} // namespace

Trace::Trace(OutputFile &file, const std::string &name) :
    start_(std::chrono::steady_clock::now()), pid_(static_cast<long>(getpid())), file_(file),
    name_(name)
{
    long tid = thread_id();
    pending_ = std::string(kTraceStart) + "[\n";
    pending_ += "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":" + std::to_string(pid_)
        + ",\"tid\":" + std::to_string(tid)
        + ",\"args\":{\"name\":" + json_string("pavo-run " + name) + "}},\n";
    // The constructing thread gets the label runner. No comma follows this entry, because each
    // event brings its own in front.
    pending_ += "{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":" + std::to_string(pid_)
        + ",\"tid\":" + std::to_string(tid) + ",\"args\":{\"name\":\"runner\"}}";
}

uint64_t Trace::now() const
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start_)
                                     .count());
}

bool Trace::room()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return written_ < kMaxTraceEvents;
}

void Trace::drop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++dropped_;
}

void Trace::step(int line, const std::string &text)
{
    std::string line_args = line > 0 ? ",\"line\":" + std::to_string(line) : "";
    std::string text_args = text.empty() ? "" : ",\"step\":" + json_string(text);
    std::lock_guard<std::mutex> lock(mutex_);
    step_line_ = std::move(line_args);
    step_text_ = std::move(text_args);
}

uint64_t Trace::enter()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++open_;
    }
    // Read after the lock is released, so that waiting for it does not count towards the call's
    // duration.
    return now();
}

void Trace::leave()
{
    std::lock_guard<std::mutex> lock(mutex_);
    closed_locked();
}

void Trace::closed_locked()
{
    if (open_ > 0)
        --open_;
    if (open_ > 0 || held_.empty())
        return;
    // An inner call started at 150 is added before its outer one from 100; sorting puts the outer
    // first.
    std::stable_sort(held_.begin(), held_.end(),
        [](const auto &one, const auto &other) { return one.first < other.first; });
    for (const auto &[start, event] : held_)
        pending_ += event;
    held_.clear();
    if (pending_.size() >= kFlushSize)
        flush_locked();
}

void Trace::add(const TraceCall &call, uint64_t start, uint64_t end)
{
    std::string args = "\"stage\":" + json_string(call.stage);
    if (!call.port.empty())
        args += ",\"port\":" + json_string(call.port);
    if (!call.from.empty())
        args += ",\"from\":" + json_string(call.from);
    if (call.identity)
        args += ",\"identity\":" + json_string(identity_text(*call.identity));
    if (call.session)
        args += ",\"session\":" + std::to_string(*call.session);
    if (call.result)
        args += ",\"result\":" + std::to_string(*call.result);
    // Built before locking and left open inside args, so that the step's fields, which start with
    // a comma, can be appended under the lock.
    std::string event = ",\n{\"name\":" + json_string(call.name)
        + ",\"cat\":" + json_string(call.category) + ",\"ph\":\"X\",\"ts\":" + microseconds(start)
        + ",\"dur\":" + microseconds(end - start) + ",\"pid\":" + std::to_string(pid_)
        + ",\"tid\":" + std::to_string(thread_id()) + ",\"args\":{" + args;
    std::lock_guard<std::mutex> lock(mutex_);
    if (written_ >= kMaxTraceEvents) {
        // The call is closed even without an event; otherwise open_ would stay above zero and the
        // held events would wait until finish().
        ++dropped_;
        closed_locked();
        return;
    }
    ++written_;
    event += step_line_;
    if (strcmp(call.category, "hook") == 0)
        event += step_text_;
    event += "}}";
    held_.emplace_back(start, std::move(event));
    closed_locked();
}

void Trace::flush()
{
    std::lock_guard<std::mutex> lock(mutex_);
    flush_locked();
}

void Trace::flush_locked()
{
    file_.write(pending_);
    pending_.clear();
}

namespace {

// The end of a trace cut short: after the last whole event, before its
// array (`started` false), or before anything of it (`begun` false).
std::string cut_ending(bool begun, bool started, const std::string &why)
{
    return std::string(begun ? "" : kTraceStart) + (started ? "\n]" : "[]")
        + ",\n\"otherData\":{\"tool\":\"pavo-run\",\"ended\":" + json_string(why) + "}}\n";
}

} // namespace

TraceRelay::TraceRelay(OutputFile &file) : file_(file)
{
    arm();
}

TraceRelay::~TraceRelay()
{
    // The registered pointer leads into signal_ending_, which is about to be destroyed.
    set_signal_ending(-1, nullptr, 0);
}

void TraceRelay::pass(std::string_view text)
{
    // Withdrawn before the write, as the old ending fits only the text before it and arm()
    // replaces the string it points to.
    set_signal_ending(-1, nullptr, 0);
    file_.write(text);
    arm();
}

void TraceRelay::arm()
{
    signal_ending_ = cut_ending(begun_, started_, "pavo-run was ended by a signal");
    set_signal_ending(file_.descriptor(), signal_ending_.data(), signal_ending_.size());
}

void TraceRelay::take(std::string_view text)
{
    held_.append(text);
    // Elements are separated by ",\n", the array opened by "[\n": all before
    // the last separator is whole, and with a ',' there the array has begun.
    size_t newline = held_.rfind('\n');
    // Below 2 there is nothing ahead of the separator to pass on, as when only ",\n" was kept.
    if (newline == std::string::npos || newline < 2)
        return;
    size_t keep = newline - 1;
    // Both flags are set before pass(), whose arm() builds the next ending from them. From
    // "[\n{A},\n{B}" this passes "[\n{A}" and keeps ",\n{B}".
    started_ = started_ || held_[keep] != '[';
    begun_ = true;
    pass(std::string_view(held_).substr(0, keep));
    held_.erase(0, keep);
}

void TraceRelay::finish()
{
    pass(held_);
    held_.clear();
    // pass() has armed an ending again, which would spoil the finished JSON.
    set_signal_ending(-1, nullptr, 0);
}

void TraceRelay::end(const std::string &why)
{
    // What is held may stop in the middle of an event, so it is dropped and the ending joins onto
    // what was passed.
    held_.clear();
    pass(cut_ending(begun_, started_, why));
    set_signal_ending(-1, nullptr, 0);
}

void Trace::finish()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Stands for one open call, which closed_locked() then closes, so that events held for calls
    // still open are written too.
    open_ = 1;
    closed_locked();
    pending_ += "\n],\n\"otherData\":{\"tool\":\"pavo-run\",\"script\":" + json_string(name_)
        + ",\"events\":" + std::to_string(written_) + ",\"events_not_written\":"
        + std::to_string(dropped_) + ",\"event_cap\":" + std::to_string(kMaxTraceEvents) + "}}\n";
    flush_locked();
}

} // namespace pavo_run
