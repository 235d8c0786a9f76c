#pragma once
#include <chrono>
#include <thread>

// Polls `condition` until it holds or `deadline` has passed; true when it held. Tests wait
// for what they need this way, never for a fixed time: a loaded machine only makes them
// slower, and an unloaded one does not wait for nothing. A condition may also do work
// between its looks, such as drawing a frame.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds deadline,
               std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}
