/*
 * Sleeps through Net::SlicedWait; the sleep reports 0, timed out, so slices go on until the whole
 * time has passed.
 */
#include "platform/SlicedWait.h"

#include <thread>

WaitHookRecord WaitHook;

void WaitMilliseconds(int milliseconds) {
    Net::SlicedWait(milliseconds, WaitHook.LookAtEvents, WaitSliceMs, [](int sliceMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(sliceMs));
        return 0;
    });
}

void ResetWaitHook() { WaitHook = WaitHookRecord{}; }
