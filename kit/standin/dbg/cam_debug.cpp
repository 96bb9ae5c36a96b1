// The stand-in debug log: one line per call on standard error, in the form a
// device log shows (time, pid, tid, level, tag, function:line, message), and
// an optional capture for tests. Thread-safe.

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include "cam_debug.h"
#include "cam_debug_test.h"

extern "C" {
// The log's shared state and its test controls. cam_debug_log turns each call into one fixed-size
// record, then offers it in turn to standard error, the tap and the captured list, as independent
// switches decide. It does not look at this enable table itself, so a line logged while the word
// is 0 is still written and counted.
uint32_t g_cam_log[CAM_LOG_ENABLE_WORDS];
}

namespace {

constexpr char kTag[] = "orlo-cam";

std::mutex g_mutex;
std::vector<cam_test_log_line> g_lines; // guarded by g_mutex
std::atomic<bool> g_capture{false};
std::atomic<bool> g_echo{true};
std::atomic<uint64_t> g_calls{0};
std::atomic<cam_test_log_tap_fn> g_tap{nullptr};
std::atomic<void *> g_tap_user{nullptr};

char level_letter(int32_t level)
{
    // Indexed by level, so 1 gives E and 4 gives D; sizeof less the terminator leaves 6 letters,
    // and level 6 or a negative one gives '?'.
    static constexpr char kLetters[] = "VEWIDV";
    return level >= 0 && level < static_cast<int32_t>(sizeof(kLetters) - 1) ? kLetters[level] : '?';
}

void echo_line(const cam_test_log_line &line)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%m-%d %H:%M:%S", &local);
    // One fprintf for the whole line, so that lines of different threads do not mix. The fraction
    // is in milliseconds: 45000000 ns prints as 045.
    fprintf(stderr, "%s.%03ld %5d %5ld %c %s-%d: %s:%d %s\n", stamp, now.tv_nsec / 1000000L,
        static_cast<int>(getpid()), static_cast<long>(syscall(SYS_gettid)),
        level_letter(line.level), kTag, line.module, line.func, line.line, line.message);
}

} // namespace

extern "C" {

void cam_debug_log(
    int32_t module, int32_t level, const char *func, int32_t line, const char *format, ...)
{
    g_calls.fetch_add(1, std::memory_order_relaxed);

    // Zeroed, so a null format leaves an empty message; text that is too long is cut to fit.
    cam_test_log_line entry{};
    entry.module = module;
    entry.level = level;
    entry.line = line;
    snprintf(entry.func, sizeof(entry.func), "%s", func != nullptr ? func : "?");
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start above
        vsnprintf(entry.message, sizeof(entry.message), format, args);
        va_end(args);
    }

    if (g_echo.load(std::memory_order_relaxed))
        echo_line(entry);
    // Called without g_mutex held, so a tap may itself use the capture functions; the current line
    // is not captured yet at that point.
    cam_test_log_tap_fn tap = g_tap.load(std::memory_order_acquire);
    if (tap != nullptr)
        tap(&entry, g_tap_user.load(std::memory_order_acquire));
    if (g_capture.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> guard(g_mutex);
        g_lines.push_back(entry);
    }
}

void cam_test_log_enable(int on)
{
    // Byte offset 116 over 4-byte words is index 29. The store is atomic because other threads may
    // read the word meanwhile.
    __atomic_store_n(&g_cam_log[CAM_LOG_ISP_ENABLE_OFFSET / sizeof(g_cam_log[0])], on ? 1u : 0u,
        __ATOMIC_RELAXED);
}

void cam_test_log_capture(int on)
{
    g_capture.store(on != 0, std::memory_order_release);
}

void cam_test_log_echo(int on)
{
    g_echo.store(on != 0, std::memory_order_relaxed);
}

void cam_test_log_clear(void)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    g_lines.clear();
    g_calls.store(0, std::memory_order_relaxed);
}

size_t cam_test_log_count(void)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    return g_lines.size();
}

int cam_test_log_get(size_t index, cam_test_log_line *line)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    if (line == nullptr || index >= g_lines.size())
        return 0;
    *line = g_lines[index];
    return 1;
}

uint64_t cam_test_log_calls(void)
{
    return g_calls.load(std::memory_order_relaxed);
}

void cam_test_log_tap(cam_test_log_tap_fn tap, void *user)
{
    // The user pointer goes first: a writer that sees the new tap then also sees its user.
    g_tap_user.store(user, std::memory_order_release);
    g_tap.store(tap, std::memory_order_release);
}

} // extern "C"
