#include "graph/cpu_share.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

struct Share {
    std::mutex mutex;
    std::condition_variable changed;
    int in_use            = 0;
    uint64_t next_ticket  = 0;  // given to the next caller
    uint64_t serving      = 0;  // the oldest caller still waiting or about to run
};

Share& share() {
    static Share s;
    return s;
}

}  // namespace

int CpuShare::waiting() {
    Share& s = share();
    std::lock_guard<std::mutex> lock(s.mutex);
    return (int)(s.next_ticket - s.serving);
}

int CpuShare::budget() {
    static const int n = std::max(1, (int)std::thread::hardware_concurrency());
    return n;
}

CpuShare::CpuShare(int threads) {
    taken_  = std::min(std::max(threads, 1), budget());
    Share& s = share();
    std::unique_lock<std::mutex> lock(s.mutex);
    const uint64_t ticket = s.next_ticket++;
    // First come, first served: a large request is not passed by a stream of small ones.
    s.changed.wait(lock, [&] { return ticket == s.serving && s.in_use + taken_ <= budget(); });
    s.in_use += taken_;
    s.serving++;
    s.changed.notify_all();
}

CpuShare::~CpuShare() {
    Share& s = share();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.in_use -= taken_;
    }
    s.changed.notify_all();
}
