// The stand-in counts the calls of a service nobody fails on each calling
// thread and sums them when asked: a count must hold every thread's calls,
// of threads still running and of threads gone alike, and lose none as a
// thread ends.

#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pavo_test.h"

namespace orlo_test {
namespace {

constexpr uint32_t kCallsPerThread = 1000;
constexpr int kEndedThreads = 3;
constexpr int kRunningThreads = 3;

// A send without a port is refused after it is counted.
void send(uint32_t calls)
{
    for (uint32_t i = 0; i < calls; ++i)
        pavo_port_send_event_to_peer(nullptr, nullptr);
}

TEST(HostCountsTest, CallsOfThreadsRunningAndGoneAreCounted)
{
    pavo_test_reset();
    send(kCallsPerThread);

    std::vector<std::thread> ended;
    for (int t = 0; t < kEndedThreads; ++t)
        ended.emplace_back(send, kCallsPerThread);
    for (std::thread &thread : ended)
        thread.join();

    std::latch sent(kRunningThreads);
    std::latch release(1);
    std::vector<std::thread> running;
    for (int t = 0; t < kRunningThreads; ++t) {
        running.emplace_back([&sent, &release] {
            send(kCallsPerThread);
            sent.count_down();
            release.wait();
        });
    }
    sent.wait();
    constexpr uint32_t kAll = (1 + kEndedThreads + kRunningThreads) * kCallsPerThread;
    EXPECT_EQ(pavo_test_calls(PAVO_TEST_SEND_EVENT_TO_PEER), kAll);

    release.count_down();
    for (std::thread &thread : running)
        thread.join();
    EXPECT_EQ(pavo_test_calls(PAVO_TEST_SEND_EVENT_TO_PEER), kAll);

    pavo_test_reset();
    EXPECT_EQ(pavo_test_calls(PAVO_TEST_SEND_EVENT_TO_PEER), 0U);
}

} // namespace
} // namespace orlo_test
