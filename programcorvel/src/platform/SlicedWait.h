#pragma once
// The blocking waits of the GUI thread (connecting, waiting for an answer, the programming
// run's pauses) keep their full length but are cut into short slices; between slices the
// shell may look at the platform's events, so the desktop still sees a live window. Without
// a hook (tests, the simulator) a wait is one plain wait.
#include <algorithm>
#include <chrono>

struct WaitHookRecord {
    // Called on the GUI thread between slices; must not draw a frame or act on input.
    void (*LookAtEvents)() = nullptr;
};
extern WaitHookRecord WaitHook;

// The longest stretch without a look at the events: the desktop wants an answer well within 250 ms.
constexpr int WaitSliceMs = 100;

// Sleeps at least milliseconds in total, calling the hook before each slice.
void WaitMilliseconds(int milliseconds);

void ResetWaitHook();

namespace Net {

// A wait of timeoutMs in total, cut into slices of at most sliceMs with betweenSlices called
// before each. waitSlice(ms) waits at most ms: above 0 ready, 0 timed out, below 0 failed.
template <typename WaitSlice>
int SlicedWait(int timeoutMs, void (*betweenSlices)(), int sliceMs, WaitSlice waitSlice) {
    if (!betweenSlices || sliceMs <= 0 || timeoutMs < 0) return waitSlice(timeoutMs);
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        betweenSlices();
        // Rounded up, so the slices add up to no less than the whole time-out.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return 0;
        int ready = waitSlice(static_cast<int>(std::min<long long>(left, sliceMs)));
        if (ready != 0) return ready;
    }
}

}  // namespace Net
