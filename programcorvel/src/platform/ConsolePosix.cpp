#include "platform/Console.h"

namespace Platform {

// The terminal takes the bytes as they are; arguments arrive as typed.
std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    return std::vector<std::string>(argv + 1, argv + argc);
}

void UseUtf8Console() {}

}  // namespace Platform
