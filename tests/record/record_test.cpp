// The recording build as a host meets it, and its recordings as the reader
// gives them back: a run through pavo-run decodes to the calls it made; a
// repeated event is one run with a count; the cap stops the recording where
// the file says; a process that dies in a call leaves everything up to that
// call, the call itself unfinished; two threads in one order; damaged,
// truncated and foreign files refused with what is wrong.
//
// The library is never linked here: a child process loads it, as a host
// does, so that no other copy of the stage's exports stands in for its own.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hosted_port.h"
#include "orlo_isp_template.h"
#include "pavo.h"
#include "pavo_record_reader.h"
#include "scratch_file.h"

extern char **environ;

namespace {

using pavo_record::Call;
using pavo_record::Hook;
using pavo_record::Recording;
using RecordRun = pavo_record::Run;
using pavo_record::Step;

constexpr uint32_t kIdentity = PAVO_IDENTITY(1, 1);

std::vector<uint8_t> file_bytes(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// pavo-run with the recording build on `script`, recording into `record`;
// its exit status.
int record_pavo_run(const std::string &script, const std::string &record, const char *max = nullptr)
{
    orlo_test::ScratchFile script_file("record_script");
    {
        std::ofstream out(script_file.path());
        out << script;
    }
    std::vector<std::string> env_text;
    for (char **e = environ; *e != nullptr; ++e) {
        if (strncmp(*e, "PAVO_RECORD", strlen("PAVO_RECORD")) != 0)
            env_text.emplace_back(*e);
    }
    env_text.push_back("PAVO_RECORD=" + record);
    if (max != nullptr)
        env_text.push_back(std::string("PAVO_RECORD_MAX=") + max);
    std::vector<char *> env;
    for (std::string &text : env_text)
        env.push_back(text.data());
    env.push_back(nullptr);
    // The emulator's words first, in a cross build.
    std::vector<std::string> words;
    std::string emulator = ORLO_EMULATOR;
    for (size_t at = 0; !emulator.empty();) {
        size_t bar = emulator.find('|', at);
        words.push_back(emulator.substr(at, bar - at));
        if (bar == std::string::npos)
            break;
        at = bar + 1;
    }
    for (const char *word : {ORLO_PAVO_RUN, "--lib", ORLO_RECORD_LIBRARY})
        words.emplace_back(word);
    words.push_back(script_file.path());
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Recording read(const std::string &path)
{
    Recording recording;
    std::string error;
    EXPECT_TRUE(pavo_record::read_recording(path, &recording, &error)) << error;
    return recording;
}

// The runs as "hook xCOUNT = RESULT" lines, for comparing a whole sequence.
std::vector<std::string> outline(const Recording &recording)
{
    std::vector<std::string> lines;
    for (const RecordRun &run : recording.runs) {
        std::string line = pavo_record::hook_name(run.call.hook);
        if (run.count > 1)
            line += " x" + std::to_string(run.count);
        if (run.call.has_result)
            line += " = " + std::to_string(run.call.result);
        lines.push_back(line);
    }
    return lines;
}

const RecordRun *find_run(const Recording &recording, Hook hook, uint32_t nth = 0)
{
    for (const RecordRun &run : recording.runs) {
        if (run.call.hook == hook && nth-- == 0)
            return &run;
    }
    return nullptr;
}

TEST(RecordTest, RunThroughPavoRunDecodesToItsCalls)
{
    orlo_test::ScratchFile record("record_run");
    const std::string script = R"(start_session 1
reserve sink identity 0x00010001 mode 2
reserve source identity 0x00010001 mode 2
link sink upstream identity 0x00010001
link source downstream identity 0x00010001
event downstream ctrl stream_on at sink identity 0x00010001
event downstream module 6 at sink identity 0x00010001 count 50
refuse downstream
event downstream module 6 at sink identity 0x00010001
accept downstream
set_mod type 3 value 7
fail pavo_list_append once
start_session 2
event downstream ctrl stream_off at sink identity 0x00010001
unlink sink upstream identity 0x00010001
unlink source downstream identity 0x00010001
unreserve sink identity 0x00010001
stop_session 1
deinit
)";
    ASSERT_EQ(record_pavo_run(script, record.path()), 0);
    Recording recording = read(record.path());

    EXPECT_EQ(recording.version, uint32_t{PAVO_RECORD_VERSION});
    EXPECT_FALSE(recording.capped);
    EXPECT_TRUE(recording.notes.empty());
    EXPECT_EQ(outline(recording),
        (std::vector<std::string>{"module_open = 1", "init = 1", "start_session = 1",
            "caps_reserve = 1", "caps_reserve = 0", "ext_link = 1", "ext_link = 1", "event = 1",
            "event x50 = 1", "event = 0", "set_mod", "start_session = 0", "event = 1", "un_link",
            "un_link", "caps_unreserve = 1", "stop_session = 1", "deinit"}));

    // The objects, named: the stage's own and the neighbours as the stand-in names them.
    const Call &init = find_run(recording, Hook::init)->call;
    EXPECT_EQ(init.name, TEMPLATE_MODULE_NAME);
    EXPECT_EQ(recording.object_label(static_cast<uint32_t>(init.result)), TEMPLATE_MODULE_NAME);
    const Call &link = find_run(recording, Hook::ext_link, 1)->call;
    EXPECT_EQ(recording.object_label(link.port), TEMPLATE_SOURCE_PORT_NAME);
    EXPECT_EQ(link.identity, kIdentity);
    const pavo_record::Object *peer = recording.object(link.peer);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->kind, pavo_record::ObjectKind::peer_port);
    EXPECT_EQ(recording.object_label(link.module), TEMPLATE_MODULE_NAME);

    // The arguments that matter and what happened inside.
    const Call &reserve = find_run(recording, Hook::caps_reserve, 1)->call;
    EXPECT_EQ(reserve.identity, kIdentity);
    EXPECT_EQ(reserve.streaming_mode, 2U);
    ASSERT_FALSE(reserve.logs.empty());
    EXPECT_NE(reserve.logs.back().text.find("failed"), std::string::npos);
    EXPECT_EQ(reserve.logs.back().function, "port_template_check_caps_reserve");

    const RecordRun &frames = *find_run(recording, Hook::event, 1);
    EXPECT_EQ(frames.count, 50U);
    EXPECT_EQ(frames.call.event.type, uint32_t{PAVO_EVENT_TYPE_MODULE});
    EXPECT_EQ(frames.call.event.sub_type, 6U);
    EXPECT_EQ(frames.call.event.direction, uint32_t{PAVO_EVENT_DIR_DOWNSTREAM});
    ASSERT_EQ(frames.call.sends.size(), 1U);
    EXPECT_EQ(frames.call.sends[0].result, 1);
    EXPECT_EQ(recording.object_label(frames.call.sends[0].port), TEMPLATE_SOURCE_PORT_NAME);
    EXPECT_EQ(frames.call.sends[0].peer, link.peer);

    const Call &refused = find_run(recording, Hook::event, 2)->call;
    ASSERT_EQ(refused.sends.size(), 1U);
    EXPECT_EQ(refused.sends[0].result, 0);

    const Call &set_mod = find_run(recording, Hook::set_mod)->call;
    EXPECT_EQ(set_mod.module_type, 3U);
    EXPECT_EQ(set_mod.value, 7U);

    const Call &failed = find_run(recording, Hook::start_session, 1)->call;
    EXPECT_EQ(failed.session, 2U);
    ASSERT_EQ(failed.failures.size(), 1U);
    EXPECT_EQ(failed.failures[0].service, pavo_record::Service::list_append);
    EXPECT_EQ(failed.failures[0].ordinal, 0U);
    ASSERT_FALSE(failed.steps.empty());
    EXPECT_EQ(failed.steps[0].kind, Step::Kind::failure);

    // One thread, in order, each call after the last.
    uint64_t next = 0;
    for (const RecordRun &run : recording.runs) {
        EXPECT_EQ(run.call.thread, 1U);
        EXPECT_EQ(run.call.seq, next);
        next = run.call.seq + uint64_t{run.count} * run.calls;
    }
}

// A stream on and off does not repeat back to back, so every pair is two
// blocks and the cap comes soon.
TEST(RecordTest, CapStopsTheRecordingAndSaysWhere)
{
    orlo_test::ScratchFile record("record_cap");
    std::string script = "start_session 1\nreserve sink identity 0x00010001 mode 2\n"
                         "link source downstream identity 0x00010001\n";
    for (int i = 0; i < 4000; ++i)
        script += "event downstream ctrl stream_on at sink identity 0x00010001\n"
                  "event downstream ctrl stream_off at sink identity 0x00010001\n";
    ASSERT_EQ(record_pavo_run(script, record.path(), "512K"), 0);
    Recording recording = read(record.path());

    ASSERT_TRUE(recording.capped);
    ASSERT_FALSE(recording.runs.empty());
    EXPECT_LT(recording.runs.size(), 8000U);
    // Everything before the cap, nothing after.
    uint64_t next = 0;
    for (const RecordRun &run : recording.runs) {
        EXPECT_EQ(run.call.seq, next);
        next = run.call.seq + uint64_t{run.count} * run.calls;
    }
    EXPECT_EQ(next, recording.cap_seq);
    EXPECT_EQ(file_bytes(record.path()).size(), 512U << 10);
}

TEST(RecordTest, SizeOutOfRangeRecordsNothing)
{
    orlo_test::ScratchFile record("record_max");
    for (const char *max : {"100K", "2G", "12Q", "-1M"}) {
        remove(record.path().c_str());
        EXPECT_EQ(record_pavo_run("start_session 1\n", record.path(), max), 0) << max;
        EXPECT_NE(access(record.path().c_str(), F_OK), 0) << max;
    }
}

// The recording build's table is the stage's under a type of the kit's,
// which clang's -fsanitize=function takes for a wrong one.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
const template_entry_table *
call_module_open(void *entry)
{
    return reinterpret_cast<const template_entry_table *(*)()>(entry)();
}

// The stage in a pipeline of two neighbours, loaded in this (child)
// process from the recording build, recording into `record`.
class LoadedStage
{
public:
    explicit LoadedStage(const std::string &record, pavo_event_fn downstream_hook) :
        upstream_("upstream", PAVO_PORT_DIR_SOURCE, nullptr, accept_event),
        downstream_("downstream", PAVO_PORT_DIR_SINK, nullptr, downstream_hook)
    {
        setenv("PAVO_RECORD", record.c_str(), 1);
        unsetenv("PAVO_RECORD_MAX");
        void *handle = dlopen(ORLO_RECORD_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        void *open = handle != nullptr ? dlsym(handle, "module_open") : nullptr;
        table_ = open != nullptr ? call_module_open(open) : nullptr;
        module_ = table_ != nullptr ? table_->init(TEMPLATE_MODULE_NAME) : nullptr;
        if (module_ == nullptr)
            return;
        sink = static_cast<pavo_port *>(module_->port_list_a->data);
        source = static_cast<pavo_port *>(module_->port_list_b->data);
    }

    // Session 1 with one stream, reserved on the sink; the source linked.
    bool streaming()
    {
        info_.identity = kIdentity;
        info_.streaming_mode = 1;
        return module_ != nullptr && module_->start_session(module_, 1)
            && sink->check_caps_reserve(sink, nullptr, &info_)
            && source->ext_link(kIdentity, source, downstream_.port());
    }

    static int32_t accept_event(pavo_port * /*port*/, pavo_event * /*event*/) { return 1; }

    static pavo_event frame(uint32_t identity, uint32_t sub_type)
    {
        pavo_event e{};
        e.type = PAVO_EVENT_TYPE_MODULE;
        e.identity = identity;
        e.direction = PAVO_EVENT_DIR_DOWNSTREAM;
        e.sub_type = sub_type;
        return e;
    }

    pavo_port *sink = nullptr;
    pavo_port *source = nullptr;

private:
    standin::HostedPort upstream_;
    standin::HostedPort downstream_;
    const template_entry_table *table_ = nullptr;
    pavo_module *module_ = nullptr;
    pavo_stream_info info_{};
};

// Runs `body` in a child process; how the child ended (waitpid's status).
int in_child(const std::function<void()> &body)
{
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// Runs `body` in a child process with a stage streaming one stream and
// recording into `record`; how the child ended.
int in_streaming_child(const std::string &record, const std::function<void(LoadedStage &)> &body)
{
    return in_child([&] {
        LoadedStage stage(record, LoadedStage::accept_event);
        if (!stage.streaming())
            _exit(3);
        body(stage);
    });
}

constexpr uint32_t kDeathSubType = 99;
int g_death_signal = 0;

// The downstream neighbour that takes the process down with the event of
// kDeathSubType, inside the stage's send.
int32_t dying_neighbour(pavo_port * /*port*/, pavo_event *event)
{
    if (event->sub_type != kDeathSubType)
        return 1;
    if (g_death_signal == SIGABRT)
        abort();
    raise(g_death_signal);
    return 1;
}

TEST(RecordTest, DeathInACallLeavesEverythingUpToIt)
{
    for (int signal : {SIGKILL, SIGSEGV, SIGABRT}) {
        SCOPED_TRACE(strsignal(signal));
        orlo_test::ScratchFile record("record_death");
        int status = in_child([&] {
            g_death_signal = signal;
            ::signal(SIGABRT, SIG_DFL);
            ::signal(SIGSEGV, SIG_DFL);
            LoadedStage stage(record.path(), dying_neighbour);
            if (!stage.streaming())
                _exit(3);
            pavo_event frame = LoadedStage::frame(kIdentity, 6);
            for (int i = 0; i < 10; ++i)
                stage.sink->event_func(stage.sink, &frame);
            pavo_event death = LoadedStage::frame(kIdentity, kDeathSubType);
            stage.sink->event_func(stage.sink, &death);
            _exit(4);
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), signal);

        Recording recording = read(record.path());
        ASSERT_GE(recording.runs.size(), 3U);
        const RecordRun &frames = recording.runs[recording.runs.size() - 2];
        EXPECT_EQ(frames.count, 10U);
        EXPECT_TRUE(frames.call.finished);
        const Call &last = recording.runs.back().call;
        EXPECT_FALSE(last.finished);
        EXPECT_FALSE(last.has_result);
        EXPECT_EQ(last.event.sub_type, kDeathSubType);
        ASSERT_EQ(last.sends.size(), 1U);
        EXPECT_FALSE(last.sends[0].finished);
        EXPECT_EQ(last.seq, frames.call.seq + frames.count);
        ASSERT_FALSE(recording.notes.empty());
        EXPECT_NE(recording.notes.back().find("unfinished"), std::string::npos);
    }
}

TEST(RecordTest, TwoThreadsInOneOrder)
{
    constexpr int kEvents = 2000;
    orlo_test::ScratchFile record("record_threads");
    int status = in_streaming_child(record.path(), [](LoadedStage &stage) {
        // Each thread its own sub-type, so that its events are told apart
        // from the other's.
        auto stream = [&stage](uint32_t which) {
            pavo_event frame = LoadedStage::frame(kIdentity, 10 + which);
            for (int i = 0; i < kEvents; ++i) {
                if (!stage.sink->event_func(stage.sink, &frame))
                    _exit(5);
            }
        };
        std::thread first(stream, 1);
        std::thread second(stream, 2);
        first.join();
        second.join();
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    Recording recording = read(record.path());
    uint64_t events[3] = {};
    uint32_t threads[3] = {};
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (const RecordRun &run : recording.runs) {
        spans.emplace_back(run.call.seq, run.call.seq + uint64_t{run.count} * run.calls);
        if (run.call.hook != Hook::event)
            continue;
        uint32_t which = run.call.event.sub_type - 10;
        ASSERT_TRUE(which == 1 || which == 2) << run.call.event.sub_type;
        events[which] += run.count;
        // Each one's events come from one thread, and only from it.
        if (threads[which] == 0)
            threads[which] = run.call.thread;
        EXPECT_EQ(run.call.thread, threads[which]);
    }
    EXPECT_EQ(events[1], uint64_t{kEvents});
    EXPECT_EQ(events[2], uint64_t{kEvents});
    EXPECT_NE(threads[1], threads[2]);
    // One total order: the calls' numbers cover 0.. without a gap or an overlap.
    std::sort(spans.begin(), spans.end());
    uint64_t next = 0;
    for (auto [begin, end] : spans) {
        EXPECT_EQ(begin, next);
        next = end;
    }
}

// A process that ends without taking the stage down leaves the calls its
// slot held for the log: they are read from the slot, whole.
TEST(RecordTest, ExitWithoutDeinitLeavesTheHeldCalls)
{
    constexpr uint32_t kEvents = 2;
    orlo_test::ScratchFile record("record_exit");
    int status = in_streaming_child(record.path(), [](LoadedStage &stage) {
        for (uint32_t i = 0; i < kEvents; ++i) {
            pavo_event frame = LoadedStage::frame(kIdentity, 10 + i);
            stage.sink->event_func(stage.sink, &frame);
        }
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    Recording recording = read(record.path());
    EXPECT_TRUE(recording.notes.empty());
    ASSERT_GE(recording.runs.size(), size_t{kEvents});
    for (uint32_t i = 0; i < kEvents; ++i) {
        const RecordRun &run = recording.runs[recording.runs.size() - kEvents + i];
        EXPECT_EQ(run.call.hook, Hook::event);
        EXPECT_EQ(run.call.event.sub_type, 10 + i);
        EXPECT_TRUE(run.call.finished);
    }
    uint64_t next = 0;
    for (const RecordRun &run : recording.runs) {
        EXPECT_EQ(run.call.seq, next);
        next = run.call.seq + uint64_t{run.count} * run.calls;
    }
}

// Threads one after another: each new one is likely handed the last one's
// stack and thread pointer, and must still be recorded as a thread of its own.
// Their events never repeat back to back, so each ends with calls its slot
// holds for the log.
TEST(RecordTest, ThreadsInTurnEachTheirOwn)
{
    constexpr uint32_t kThreads = 4;
    constexpr uint32_t kEvents = 11;
    orlo_test::ScratchFile record("record_turns");
    int status = in_streaming_child(record.path(), [](LoadedStage &stage) {
        for (uint32_t which = 0; which < kThreads; ++which) {
            std::thread([&stage, which] {
                for (uint32_t i = 0; i < kEvents; ++i) {
                    pavo_event frame = LoadedStage::frame(kIdentity, 10 + 2 * which + i % 2);
                    if (!stage.sink->event_func(stage.sink, &frame))
                        _exit(5);
                }
            }).join();
        }
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    Recording recording = read(record.path());
    uint64_t events[kThreads] = {};
    std::set<uint32_t> threads[kThreads];
    for (const RecordRun &run : recording.runs) {
        if (run.call.hook != Hook::event)
            continue;
        uint32_t which = (run.call.event.sub_type - 10) / 2;
        ASSERT_LT(which, kThreads) << run.call.event.sub_type;
        events[which] += run.count;
        threads[which].insert(run.call.thread);
    }
    std::set<uint32_t> all;
    for (uint32_t which = 0; which < kThreads; ++which) {
        EXPECT_EQ(events[which], uint64_t{kEvents}) << which;
        ASSERT_EQ(threads[which].size(), 1U) << which;
        all.insert(*threads[which].begin());
    }
    EXPECT_EQ(all.size(), kThreads);
}

// Damage, each refused with its own message; what a dying process leaves
// (a torn record), read past with a note.
class DamageTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        orlo_test::ScratchFile record("record_damage");
        // A run of repeats between other calls: three blocks.
        ASSERT_EQ(record_pavo_run("start_session 1\nset_mod type 3 value 7\n"
                                  "set_mod type 3 value 7\nset_mod type 3 value 7\n"
                                  "stop_session 1\ndeinit\n",
                      record.path(), "512K"),
            0);
        good_ = file_bytes(record.path());
    }

    static std::string refused(const std::vector<uint8_t> &bytes)
    {
        Recording recording;
        std::string error;
        if (pavo_record::decode_recording(bytes.data(), bytes.size(), &recording, &error))
            return "read";
        return error;
    }

    // Offset of the first record of `kind` in the log.
    static size_t record_at(const std::vector<uint8_t> &bytes, uint16_t kind)
    {
        pavo_record_file_header header;
        memcpy(&header, bytes.data(), sizeof(header));
        size_t at = header.log_offset;
        while (at + PAVO_RECORD_HEAD_SIZE <= bytes.size()) {
            pavo_record_head head;
            memcpy(&head, bytes.data() + at, sizeof(head));
            if (head.size == 0)
                break;
            if (head.kind == kind)
                return at;
            at += head.size;
        }
        return 0;
    }

    // A committed block of `items` put past every record of `bytes`, as a
    // writer would commit it.
    static void append_block(std::vector<uint8_t> &bytes, const std::vector<uint32_t> &items)
    {
        size_t end = bytes.size();
        while (end > 0 && bytes[end - 1] == 0)
            --end;
        pavo_record_file_header header;
        memcpy(&header, bytes.data(), sizeof(header));
        size_t at = std::max<size_t>(
            header.log_offset, (end + 2 * PAVO_RECORD_ALIGN) & ~size_t{PAVO_RECORD_ALIGN - 1});
        auto size = static_cast<uint32_t>(
            sizeof(pavo_record_head) + sizeof(pavo_record_block) + items.size() * 4);
        size = (size + PAVO_RECORD_ALIGN - 1) & ~uint32_t{PAVO_RECORD_ALIGN - 1};
        std::vector<uint8_t> record(size, 0);
        pavo_record_head head{size, 0, PAVO_RECORD_KIND_BLOCK, 0, 1};
        pavo_record_block body{1, 0, 0, 1000, 0, 0, static_cast<uint32_t>(items.size())};
        for (size_t i = 0; i < items.size() && (items[i] >> 16) > 0; i += items[i] >> 16)
            body.calls += (items[i] & 0xffffu) == PAVO_RECORD_ITEM_CALL ? 1 : 0;
        memcpy(record.data(), &head, sizeof(head));
        memcpy(record.data() + sizeof(head), &body, sizeof(body));
        memcpy(record.data() + sizeof(head) + sizeof(body), items.data(), items.size() * 4);
        head.check = pavo_record_check(record.data(), size, PAVO_RECORD_BLOCK_CHECKED_FROM);
        memcpy(record.data(), &head, sizeof(head));
        ASSERT_LE(at + size, bytes.size());
        memcpy(bytes.data() + at, record.data(), size);
    }

    // good_ with nothing in its log or slots, as of `version`.
    static std::vector<uint8_t> emptied(uint32_t version)
    {
        std::vector<uint8_t> bytes = good_;
        pavo_record_file_header header;
        memcpy(&header, bytes.data(), sizeof(header));
        std::fill(bytes.begin() + header.slots_offset, bytes.end(), 0);
        memcpy(bytes.data() + offsetof(pavo_record_file_header, version), &version, 4);
        return bytes;
    }

    // The items of `calls` set_mod calls one after another.
    static std::vector<uint32_t> set_mods(uint32_t calls)
    {
        std::vector<uint32_t> items;
        for (uint32_t seq = 0; seq < calls; ++seq) {
            items.insert(items.end(),
                {PAVO_RECORD_ITEM_CALL | ((1 + PAVO_RECORD_CALL_WORDS) << 16), seq, 0,
                    PAVO_RECORD_HOOK_SET_MOD, 0, 0, 0, 3, 7, 0, 0,
                    PAVO_RECORD_ITEM_END | ((1 + PAVO_RECORD_END_WORDS) << 16), 0, 0});
        }
        return items;
    }

    // Slot 0 idle with `items` in it.
    static void fill_slot(std::vector<uint8_t> &bytes, const std::vector<uint32_t> &items)
    {
        pavo_record_file_header header;
        memcpy(&header, bytes.data(), sizeof(header));
        pavo_record_slot_header slot{
            PAVO_RECORD_SLOT_IDLE, 1, static_cast<uint32_t>(items.size()), 0, 2000, 0};
        memcpy(bytes.data() + header.slots_offset, &slot, sizeof(slot));
        memcpy(bytes.data() + header.slots_offset + sizeof(slot), items.data(), items.size() * 4);
    }

    static std::vector<uint8_t> good_;
};

std::vector<uint8_t> DamageTest::good_;

TEST_F(DamageTest, RefusedWithWhatIsWrong)
{
    ASSERT_EQ(refused(good_), "read");
    size_t block = record_at(good_, PAVO_RECORD_KIND_BLOCK);
    ASSERT_NE(block, 0U);

    struct Case {
        const char *name;
        std::function<void(std::vector<uint8_t> &)> damage;
        const char *message;
    };
    const Case cases[] = {
        {"empty", [](std::vector<uint8_t> &b) { b.clear(); }, "not a recording"},
        {"foreign",
            [](std::vector<uint8_t> &b) {
                memcpy(b.data(),
                    "\x7f"
                    "ELF\x01\x01\x01\x00",
                    8);
            },
            "not a recording"},
        {"header cut", [](std::vector<uint8_t> &b) { b.resize(100); }, "truncated: 100 bytes"},
        {"half", [](std::vector<uint8_t> &b) { b.resize(b.size() / 2); },
            "truncated: 262144 bytes of the 524288"},
        {"version", [](std::vector<uint8_t> &b) { b[8] = 3; },
            "recording version 3, this reader reads 1 to 2"},
        {"sizes", [](std::vector<uint8_t> &b) { b[36] ^= 0x40; }, "corrupted header"},
        {"bit in a block", [block](std::vector<uint8_t> &b) { b[block + 60] ^= 0x10; },
            "corrupted record at offset"},
        {"size of a block", [block](std::vector<uint8_t> &b) { b[block] = 3; },
            "corrupted record (size) at offset"},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> bytes = good_;
        c.damage(bytes);
        EXPECT_NE(refused(bytes).find(c.message), std::string::npos)
            << c.name << ": " << refused(bytes);
    }
}

TEST_F(DamageTest, TornRecordsAreReadPast)
{
    size_t block = record_at(good_, PAVO_RECORD_KIND_BLOCK);
    ASSERT_NE(block, 0U);
    Recording whole;
    std::string error;
    ASSERT_TRUE(pavo_record::decode_recording(good_.data(), good_.size(), &whole, &error));

    // Torn before its commit: the check never written.
    std::vector<uint8_t> uncommitted = good_;
    memset(uncommitted.data() + block + 4, 0, 4);
    Recording recording;
    ASSERT_TRUE(
        pavo_record::decode_recording(uncommitted.data(), uncommitted.size(), &recording, &error))
        << error;
    ASSERT_FALSE(recording.runs.empty());
    EXPECT_LT(recording.runs.size(), whole.runs.size());
    EXPECT_EQ(recording.runs.back().call.hook, Hook::deinit);
    ASSERT_FALSE(recording.notes.empty());
    EXPECT_NE(recording.notes[0].find("torn record skipped at offset " + std::to_string(block)),
        std::string::npos);

    // Torn before even its size: the next records are found past it.
    std::vector<uint8_t> sizeless = good_;
    memset(sizeless.data() + block, 0, 4);
    ASSERT_TRUE(pavo_record::decode_recording(sizeless.data(), sizeless.size(), &recording, &error))
        << error;
    ASSERT_FALSE(recording.runs.empty());
    EXPECT_LT(recording.runs.size(), whole.runs.size());
    EXPECT_EQ(recording.runs.back().call.hook, Hook::deinit);
    EXPECT_FALSE(recording.notes.empty());
}

// What version 1 wrote is read as it was meant: a block of one outermost
// call, and a slot's items only while in a call (an idle slot kept its last
// call's, already in the log).
TEST_F(DamageTest, VersionOneStillRead)
{
    struct Case {
        const char *name;
        uint32_t version;
        uint32_t block_calls;
        bool slot;
        size_t runs; // 0: refused with `message`
        const char *message;
    };
    const Case cases[] = {
        {"1, a call a block", 1, 1, false, 1, nullptr},
        {"1, two calls a block", 1, 2, false, 0, "second outermost call"},
        {"2, two calls a block", 2, 2, false, 2, nullptr},
        {"1, an idle slot's items", 1, 1, true, 1, nullptr},
        {"2, an idle slot's held calls", 2, 1, true, 2, nullptr},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> bytes = emptied(c.version);
        append_block(bytes, set_mods(c.block_calls));
        if (c.slot)
            fill_slot(bytes, set_mods(1));
        Recording recording;
        std::string error;
        bool read = pavo_record::decode_recording(bytes.data(), bytes.size(), &recording, &error);
        if (c.runs == 0) {
            EXPECT_FALSE(read) << c.name;
            EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
            continue;
        }
        ASSERT_TRUE(read) << c.name << ": " << error;
        EXPECT_EQ(recording.runs.size(), c.runs) << c.name;
        EXPECT_TRUE(recording.notes.empty()) << c.name;
    }
}

TEST(RecordReadTest, MissingFileSaysSo)
{
    Recording recording;
    std::string error;
    EXPECT_FALSE(pavo_record::read_recording("/nonexistent/recording", &recording, &error));
    EXPECT_NE(error.find("cannot open: "), std::string::npos) << error;
}

} // namespace
