// The process-wide CPU budget of graph computations: what fits runs at once,
// the rest waits its turn in arrival order.
#include "graph/cpu_share.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

void wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 5000 && !done(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

TEST(CpuShare, WholeMachineRequestsTakeTurnsInArrivalOrder) {
    const int all = CpuShare::budget();
    ASSERT_GE(all, 1);
    std::mutex m;
    std::vector<int> order;
    auto record = [&](int who) {
        std::lock_guard<std::mutex> lock(m);
        order.push_back(who);
    };
    std::thread big, small;
    {
        CpuShare holder(all * 4);  // more than the machine: the whole budget
        big = std::thread([&] {
            CpuShare s(all);
            record(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
        wait_until([] { return CpuShare::waiting() == 1; });
        ASSERT_EQ(CpuShare::waiting(), 1);
        small = std::thread([&] {
            CpuShare s(1);  // would fit beside nothing while the big one waits: it must not pass
            record(2);
        });
        wait_until([] { return CpuShare::waiting() == 2; });
        ASSERT_EQ(CpuShare::waiting(), 2);
        std::lock_guard<std::mutex> lock(m);
        EXPECT_TRUE(order.empty());
    }
    big.join();
    small.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(CpuShare::waiting(), 0);
}

TEST(CpuShare, RequestsThatFitTogetherRunAtOnce) {
    const int all = CpuShare::budget();
    if (all < 2) {
        GTEST_SKIP() << "one CPU";
    }
    CpuShare a(all / 2);
    std::atomic<bool> ran{false};
    std::thread t([&] {
        CpuShare b(all - all / 2);
        ran = true;
    });
    t.join();  // would never end if b waited for a
    EXPECT_TRUE(ran);
}
