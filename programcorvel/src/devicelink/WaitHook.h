#pragma once
// The blocking waits of the GUI thread (connecting, waiting for an answer, the programming
// run's pauses) keep their full length but are cut into short slices; between slices the
// shell may look at the platform's events, so the desktop still sees a live window. Without
// a hook (tests, the simulator) a wait is a plain sleep.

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
