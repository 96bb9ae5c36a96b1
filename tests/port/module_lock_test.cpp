// Every hook that reads or changes the module's state takes the module's
// lock: seen one call at a time, with the lock held by the test as an
// error-checking mutex, which the hook's own unlock then takes from it.
// The racing tests see the same only when a race happens to hit.

#include <functional>
#include <vector>

#include "held_lock.h"
#include "tests/support/stage_test.h"

// The proof ends in an unlock of a mutex the hook already unlocked, which
// ThreadSanitizer reports as misuse; the other builds run it.
#if defined(__SANITIZE_THREAD__)
#define ORLO_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORLO_UNDER_TSAN 1
#endif
#endif

namespace orlo_test {
namespace {

constexpr uint32_t kSession = 3;
constexpr uint32_t kStream = PAVO_IDENTITY(kSession, 1);

using ModuleLockTest = PipelineTest;

TEST_F(ModuleLockTest, EveryHookOfTheRoadTakesTheModulesLock)
{
#ifdef ORLO_UNDER_TSAN
    GTEST_SKIP() << "the held lock's second unlock is misuse under ThreadSanitizer";
#endif
    pavo_stream_info info = standin::make_stream_info(kStream, 0);
    pavo_event event = standin::make_event(PAVO_EVENT_TYPE_MODULE, kStream, 1, 6);
    struct Step {
        const char *name;
        std::function<int32_t()> call; // the result, 1 for hooks without one
    };
    const std::vector<Step> road = {
        {"start_session", [&] { return pipe().start_session(kSession); }},
        {"reserve", [&] { return pipe().reserve(pipe().sink(), &info); }},
        {"link", [&] { return pipe().link(pipe().sink(), kStream); }},
        {"event", [&] { return pipe().send(pipe().sink(), &event); }},
        {"unlink",
            [&] {
                pipe().unlink(pipe().sink(), kStream);
                return 1;
            }},
        {"unreserve", [&] { return pipe().unreserve(pipe().sink(), kStream); }},
        {"stop_session", [&] { return pipe().stop_session(kSession); }},
    };
    for (const Step &step : road) {
        SCOPED_TRACE(step.name);
        int32_t result = 0;
        {
            HeldLock held(pipe().stage()->lock);
            result = step.call();
            EXPECT_FALSE(held.release()) << "the hook did not take the module's lock";
        }
        EXPECT_EQ(result, 1);
    }
    EXPECT_LOG();
}

} // namespace
} // namespace orlo_test
