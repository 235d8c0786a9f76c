/*
 * Appends to, cuts and reads files through Win32 handles, and turns GetLastError codes into a
 * FileProblem a caller can act on. An append opens the file with writing shared with nobody, deals
 * with a cut line, writes through WriteAll and flushes before it reports success. Reads, writes
 * and cuts all work at the handle's one file pointer, so the order of the seeks matters. The time
 * functions go through FILETIME ticks, which Ticks and FileTimeOf convert to and from a plain
 * number.
 */
#include "platform/Files.h"

#include <windows.h>

#include <string>

namespace Platform {
namespace {

FileResult Failure(DWORD error) {
    FileResult result;
    result.Error = static_cast<int>(error);
    switch (error) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: result.Problem = FileProblem::InUse; break;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT: result.Problem = FileProblem::ReadOnly; break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: result.Problem = FileProblem::DiskFull; break;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_FILE_NOT_FOUND: result.Problem = FileProblem::Missing; break;
    default: result.Problem = FileProblem::Other; break;
    }
    return result;
}

// Ends a failed step: takes the error before CloseHandle can change it, then gives the handle up.
// A failed open passes INVALID_HANDLE_VALUE, which has nothing to close. Call it straight after
// the failing call, with no other system call between.
FileResult Fail(HANDLE file) {
    DWORD error = GetLastError();
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return Failure(error);
}

bool WriteAll(HANDLE file, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        DWORD written = 0;
        // WriteFile counts in a DWORD, which a large text's size would overflow, so one call takes
        // at most 1 GiB: 2.5 GiB goes out as 1, 1 and 0.5.
        DWORD chunk = static_cast<DWORD>(text.size() - done > 1u << 30 ? 1u << 30 : text.size() - done);
        if (!WriteFile(file, text.data() + done, chunk, &written, nullptr)) return false;
        if (written == 0) {
            // WriteFile succeeded here and left no error of its own; this gives the caller's
            // GetLastError a reason, reported as DiskFull.
            SetLastError(ERROR_DISK_FULL);
            return false;
        }
        done += written;
    }
    return true;
}

// The length of the file up to and including its last line break (0: none).
bool LastLineEnd(HANDLE file, LONGLONG size, LONGLONG& end) {
    char chunk[4096];
    // Goes back from the end one chunk at a time. A file of 5000 bytes is searched from 904 to
    // 5000, then from 0 to 904.
    for (LONGLONG to = size; to > 0;) {
        LONGLONG from = to > static_cast<LONGLONG>(sizeof chunk) ? to - static_cast<LONGLONG>(sizeof chunk) : 0;
        LARGE_INTEGER at{};
        at.QuadPart = from;
        DWORD want = static_cast<DWORD>(to - from), got = 0;
        if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN) || !ReadFile(file, chunk, want, &got, nullptr) ||
            got != want)
            return false;
        for (DWORD i = got; i > 0; --i)
            if (chunk[i - 1] == '\n') {
                // i counts from one, so the length includes the line break found.
                end = from + i;
                return true;
            }
        to = from;
    }
    end = 0;
    return true;
}

}  // namespace

FileResult AppendSynced(const std::string& path, const std::string& start, const std::string& text, CutLine cut) {
    // Others may read while the row goes in, as the record's viewers do; nobody else writes.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    // A second writer, in this process or another, is refused here with a sharing violation, which
    // Failure reports as InUse. That also keeps two appends from cutting into each other's lines
    // without a mutex.
    if (file == INVALID_HANDLE_VALUE) return Fail(file);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) return Fail(file);
    std::string out;
    if (size.QuadPart > 0) {
        LARGE_INTEGER last{};
        last.QuadPart = size.QuadPart - 1;
        char byte = '\n';
        DWORD got = 0;
        if (!SetFilePointerEx(file, last, nullptr, FILE_BEGIN) || !ReadFile(file, &byte, 1, &got, nullptr) || got != 1)
            return Fail(file);
        if (byte != '\n' && cut == CutLine::Ended) out = "\r\n";
        if (byte != '\n' && cut == CutLine::Dropped) {
            LONGLONG end = 0;
            if (!LastLineEnd(file, size.QuadPart, end)) return Fail(file);
            // From here on size is the length after the cut, which the start text and the rollback
            // below both go by.
            size.QuadPart = end;
            // SetEndOfFile cuts at the file pointer, so the seek has to come first. The flush puts
            // the cut on disk before any new text follows it.
            if (!SetFilePointerEx(file, size, nullptr, FILE_BEGIN) || !SetEndOfFile(file) || !FlushFileBuffers(file))
                return Fail(file);
        }
    }
    // A file that held nothing but a cut line counts as new here and gets its start text again.
    if (size.QuadPart == 0) out = start;
    out += text;
    LARGE_INTEGER end{};
    // Reading the last byte or searching for a line break has moved the pointer; without this seek
    // the text could overwrite earlier rows.
    if (!SetFilePointerEx(file, end, nullptr, FILE_END)) return Fail(file);
    if (!WriteAll(file, out) || !FlushFileBuffers(file)) {
        // Fail is not used here: the file must stay open for the rollback, whose own calls may
        // replace the error.
        DWORD error = GetLastError();
        // Nothing half-written stays behind to be glued to the next row.
        if (SetFilePointerEx(file, size, nullptr, FILE_BEGIN) && SetEndOfFile(file)) FlushFileBuffers(file);
        CloseHandle(file);
        return Failure(error);
    }
    if (!CloseHandle(file)) return Failure(GetLastError());
    return {};
}

FileResult TruncateSynced(const std::string& path, std::uint64_t size) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Fail(file);
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(size);
    // The end is set wherever the pointer stands, so a size past the current end would lengthen
    // the file.
    if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN) || !SetEndOfFile(file) || !FlushFileBuffers(file))
        return Fail(file);
    if (!CloseHandle(file)) return Failure(GetLastError());
    return {};
}

bool FolderTakesNewFile(const std::string& folder) {
    std::string probe = folder + "\\KMZ700PRG-probe-" + std::to_string(GetCurrentProcessId());
    // CREATE_NEW fails when the name is taken. Delete-on-close lets the system remove the probe
    // with its handle, even if the process ends before CloseHandle.
    HANDLE file = CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

bool ReadTail(const std::string& path, std::size_t count, std::string& tail) {
    tail.clear();
    // Sharing writes is needed to read while an append has the file open; without it the open
    // would fail against the writer's handle.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size{};
    bool ok = GetFileSizeEx(file, &size) != 0;
    if (ok) {
        std::size_t total = static_cast<std::size_t>(size.QuadPart);
        std::size_t take = count < total ? count : total;
        LARGE_INTEGER from{};
        from.QuadPart = static_cast<LONGLONG>(total - take);
        tail.resize(take);
        ok = SetFilePointerEx(file, from, nullptr, FILE_BEGIN) != 0;
        std::size_t done = 0;
        while (ok && done < take) {
            DWORD got = 0;
            DWORD chunk = static_cast<DWORD>(take - done > 1u << 30 ? 1u << 30 : take - done);
            // Each read moves the pointer on by what it got. Getting nothing before the tail is
            // full means the file has become shorter, and the result is false.
            ok = ReadFile(file, tail.data() + done, chunk, &got, nullptr) && got > 0;
            done += got;
        }
    }
    CloseHandle(file);
    return ok;
}

// The system's own zone rules, never the C runtime's reading of TZ: an inherited TZ value
// means something else to it than to the system.
namespace {
// FILETIME counts 100 ns ticks from 1601, so UTC second 0 becomes 116444736000000000.
constexpr long long TicksPerSecond = 10000000LL, EpochTicks = 116444736000000000LL;  // 1601 to 1970
long long Ticks(const FILETIME& time) {
    return static_cast<long long>((static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}
FILETIME FileTimeOf(long long ticks) {
    FILETIME time{};
    time.dwLowDateTime = static_cast<DWORD>(static_cast<unsigned long long>(ticks) & 0xFFFFFFFFu);
    time.dwHighDateTime = static_cast<DWORD>(static_cast<unsigned long long>(ticks) >> 32);
    return time;
}
}  // namespace

bool LocalAt(long long utcSeconds, std::tm& local, long& offsetSeconds) {
    // The local time is later turned back into ticks as if it were UTC; its distance from the real
    // UTC ticks is the zone's offset, summer time included.
    FILETIME utcTime = FileTimeOf(utcSeconds * TicksPerSecond + EpochTicks), localTime{};
    SYSTEMTIME utc{}, here{};
    if (!FileTimeToSystemTime(&utcTime, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &here) ||
        !SystemTimeToFileTime(&here, &localTime))
        return false;
    // In 100 ns ticks; zones are whole minutes.
    long long difference = Ticks(localTime) - Ticks(utcTime);
    // Half a minute is added away from zero before the division cuts the fraction off. For +5:30
    // the difference is 198000000000, which gives 330 whole minutes and 19800 seconds; for -3:30
    // it gives -210 and -12600.
    offsetSeconds = static_cast<long>((difference + (difference < 0 ? -300000000LL : 300000000LL)) / 600000000LL * 60);
    local = std::tm{};
    // tm counts years from 1900 and months from 0, SYSTEMTIME from year 0 and month 1: 2024
    // becomes 124 and March becomes 2. UtcOfLocal undoes both.
    local.tm_year = here.wYear - 1900;
    local.tm_mon = here.wMonth - 1;
    local.tm_mday = here.wDay;
    local.tm_hour = here.wHour;
    local.tm_min = here.wMinute;
    local.tm_sec = here.wSecond;
    local.tm_wday = here.wDayOfWeek;
    return true;
}

bool UtcOfLocal(const std::tm& local, long long& utcSeconds) {
    SYSTEMTIME here{}, utc{};
    here.wYear = static_cast<WORD>(local.tm_year + 1900);
    here.wMonth = static_cast<WORD>(local.tm_mon + 1);
    here.wDay = static_cast<WORD>(local.tm_mday);
    here.wHour = static_cast<WORD>(local.tm_hour);
    here.wMinute = static_cast<WORD>(local.tm_min);
    here.wSecond = static_cast<WORD>(local.tm_sec);
    FILETIME utcTime{};
    // A null zone means the system's current one, as in LocalAt, so both directions follow the
    // same rules.
    if (!TzSpecificLocalTimeToSystemTime(nullptr, &here, &utc) || !SystemTimeToFileTime(&utc, &utcTime)) return false;
    utcSeconds = (Ticks(utcTime) - EpochTicks) / TicksPerSecond;
    return true;
}

std::string TemporaryDirectory() {
    char folder[MAX_PATH + 1] = {};
    DWORD length = GetTempPathA(sizeof folder, folder);
    // Zero is a failure, and a length above MAX_PATH means the path did not fit; the current
    // folder serves instead.
    if (length == 0 || length > MAX_PATH) return ".";
    std::string path(folder, length);
    while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
    return path;
}

}  // namespace Platform
