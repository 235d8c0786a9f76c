/*
 * Turns bare file names into full paths: beside the executable, or, for files the tool writes, in
 * a per-user state folder when a trial opening beside the executable fails.
 */
#include "shell/Paths.h"

#include "platform/Process.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

// Both kinds of slash count on every platform; "a/b\c.exe" gives "a/b", and a name without a slash
// comes back whole.
std::string DirectoryOf(const std::string& path) {
    auto last = path.find_last_of("\\/");
    return last == std::string::npos ? path : path.substr(0, last);
}

std::string ExecutableDirectory() { return DirectoryOf(Platform::ExecutablePath()); }

std::string BesideExecutable(const std::string& fileName) {
    return ExecutableDirectory() + Platform::PathSeparator + fileName;
}

namespace {

// Opening for appending neither empties nor changes a file that is there; a probe that made
// the file takes it away again.
bool CanWrite(const std::string& path) {
    std::error_code error;
    // Asked before fopen, because mode "ab" creates a missing file and the probe couldn't tell its
    // own file from an older one.
    bool existed = std::filesystem::exists(path, error);
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (!file) return false;
    std::fclose(file);
    if (!existed) std::filesystem::remove(path, error);
    return true;
}

}  // namespace

std::string WritableFilePath(const std::string& fileName) {
    std::string beside = BesideExecutable(fileName);
    if (CanWrite(beside)) return beside;
    std::string state = Platform::UserStateDirectory();
    if (state.empty()) return beside;
    std::string folder = state + Platform::PathSeparator + "KMZ700PRG";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    return folder + Platform::PathSeparator + fileName;
}
