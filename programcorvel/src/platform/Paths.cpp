/*
 * Works out file locations by joining strings with the platform's separator; WritableFilePath ties
 * the rest together, trying the executable's folder first and the user's state folder second.
 */
#include "platform/Paths.h"

#include "platform/Files.h"
#include "platform/Process.h"

#include <filesystem>
#include <system_error>

std::string DirectoryOf(const std::string& path) {
    auto last = path.find_last_of("\\/");
    // "/opt/a/b" gives "/opt/a"; "/b" gives an empty string, as the separator itself is dropped.
    return last == std::string::npos ? path : path.substr(0, last);
}

std::string ExecutableDirectory() { return DirectoryOf(Platform::ExecutablePath()); }

std::string BesideExecutable(const std::string& fileName) {
    return ExecutableDirectory() + Platform::PathSeparator + fileName;
}

std::string UserStateFolder() {
    std::string state = Platform::UserStateDirectory();
    return state.empty() ? state : state + Platform::PathSeparator + "KMZ700PRG";
}

std::string WritableFilePath(const std::string& fileName) {
    std::string beside = BesideExecutable(fileName);
    if (Platform::FolderTakesNewFile(ExecutableDirectory())) return beside;
    std::string folder = UserStateFolder();
    if (folder.empty()) return beside;
    std::error_code error;
    // The error_code overload keeps a failure from throwing; the path is returned either way.
    std::filesystem::create_directories(folder, error);
    return folder + Platform::PathSeparator + fileName;
}
