#pragma once
// A socket wait of timeoutMs in total, cut into slices of at most sliceMs with betweenSlices
// called before each, so the caller's thread can look at other things while it blocks.
#include <algorithm>
#include <chrono>

namespace Net {

// waitSlice(ms) waits at most ms: above 0 ready, 0 timed out, below 0 failed.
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
