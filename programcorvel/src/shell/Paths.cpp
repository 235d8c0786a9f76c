#include "shell/Paths.h"

#include "platform/Process.h"

std::string DirectoryOf(const std::string& path) {
    auto last = path.find_last_of("\\/");
    return last == std::string::npos ? path : path.substr(0, last);
}

std::string ExecutableDirectory() { return DirectoryOf(Platform::ExecutablePath()); }

std::string BesideExecutable(const std::string& fileName) {
    return ExecutableDirectory() + Platform::PathSeparator + fileName;
}
