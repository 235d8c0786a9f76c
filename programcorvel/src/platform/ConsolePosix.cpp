#include "platform/Console.h"

#include <csignal>

namespace Platform {

// The terminal takes the bytes as they are; arguments arrive as typed.
std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    return std::vector<std::string>(argv + 1, argv + argc);
}

void UseUtf8Console() {}

namespace {
volatile std::sig_atomic_t Stop = 0;
void NoteStop(int) { Stop = 1; }
}  // namespace

void CatchStopRequests() {
    struct sigaction action {};
    action.sa_handler = NoteStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool StopRequested() { return Stop != 0; }

}  // namespace Platform
