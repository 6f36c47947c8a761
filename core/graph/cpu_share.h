// The CPU's cores shared by every graph computation of the process.
//
// ggml's compute threads wait for each other at a barrier after every node,
// spinning there for a while before they sleep. Two graphs that each ask for
// all cores at once leave their threads spinning against each other's: each
// step becomes many times slower than the two steps one after another. So a
// computation on the CPU first takes its thread count from one budget of the
// machine's logical CPUs and returns it when done: computations that fit
// together run side by side, larger ones take turns in the order they asked.
#pragma once

#include <cstdint>

class CpuShare {
public:
    // Waits until `threads` (at most the budget) can run; the destructor
    // returns them.
    explicit CpuShare(int threads);
    ~CpuShare();
    CpuShare(const CpuShare&) = delete;
    CpuShare& operator=(const CpuShare&) = delete;

    // The budget: the logical CPUs of the machine (at least 1).
    static int budget();
    // Callers waiting for their turn now.
    static int waiting();

private:
    int taken_ = 0;
};
