#pragma once
// The diagnostic log file "KMZ700PRG.log" beside the executable (in the user's state folder
// when that folder is not writable), written through spdlog.
// Lines carry date, time, thread, source position and level; each is flushed at once and
// copied to standard error. Texts composed at run time go through the *_TEXT forms, which
// write them verbatim, never as a format.
#include <spdlog/spdlog.h>

#include <cstdint>
#include <string>

// Opens the file where WritableFilePath puts it, emptying it. Without a file the tool runs on.
void OpenDiagnosticLog();
// The same at a given path; false when the file could not be opened. Without
// copyToStandardError the lines go to the file only.
bool OpenDiagnosticLogAt(const std::string& path, bool copyToStandardError = true);
// Back to the state before opening: lines go nowhere.
void CloseDiagnosticLog();

// Discovery traffic is no longer written once the file has reached this size; command
// exchanges still are.
constexpr std::uintmax_t DiscoveryLogLimit = 64u * 1024 * 1024;
// Asks leave to write one line of discovery traffic: refused (false) once the file has reached
// DiscoveryLogLimit, and the first refusal writes one line saying that discovery traffic is no
// longer logged.
bool ClaimDiscoveryLogLine();

#define CORVEL_LOG(level, ...) \
    spdlog::log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, level, __VA_ARGS__)
#define LOG_INFO(...) CORVEL_LOG(spdlog::level::info, __VA_ARGS__)
#define LOG_ERROR(...) CORVEL_LOG(spdlog::level::err, __VA_ARGS__)
#define LOG_INFO_TEXT(text) CORVEL_LOG(spdlog::level::info, "{}", text)
