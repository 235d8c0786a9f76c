/*
 * Sleeps in slices towards a fixed end time, so time spent in the hook counts as part of the wait.
 */
#include "devicelink/WaitHook.h"

#include <algorithm>
#include <chrono>
#include <thread>

WaitHookRecord WaitHook;

void WaitMilliseconds(int milliseconds) {
    using Clock = std::chrono::steady_clock;
    if (!WaitHook.LookAtEvents) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        return;
    }
    const auto end = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        // For 250 ms the sleeps are about 100, 100 and 50, with one more look at the end; 0 ms
        // still gives one look.
        WaitHook.LookAtEvents();
        auto left = end - Clock::now();
        if (left <= Clock::duration::zero()) return;
        std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(WaitSliceMs)));
    }
}

void ResetWaitHook() { WaitHook = WaitHookRecord{}; }
