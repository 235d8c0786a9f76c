#pragma once
// Files the tool keeps for good (the production record and its journal): appends that reach
// the disk or say why not, and the local time with its zone offset from the system's own
// time-zone settings.
#include <cstdint>
#include <ctime>
#include <string>

namespace Platform {

// Why a file could not be written.
enum class FileProblem {
    None,
    InUse,     // another program holds it against writing
    ReadOnly,  // write-protected, or not permitted
    DiskFull,
    Missing,   // its folder is not there
    Other,
};

struct FileResult {
    FileProblem Problem = FileProblem::None;
    int Error = 0;  // the system's error number
    bool Ok() const { return Problem == FileProblem::None; }
};

// What an append does with a file that ends inside a line (a write cut off by a crash).
enum class CutLine {
    // A line break goes first, so the text starts on a line of its own: for the record, which
    // moves such an end out before it appends, and the file it moves it to.
    Ended,
    // The cut line is taken off the file first, so nothing appended after it can complete it into
    // a line that reads as whole: for files read line by line (journals, the pools' state).
    Dropped,
};

// Appends text to a file, creating it with `start` in front when it is new or empty, and
// waits until the system has it on disk. A file that ends inside a line is dealt with as `cut`
// says. A failed write takes the file back to its length before the call.
FileResult AppendSynced(const std::string& path, const std::string& start, const std::string& text,
                        CutLine cut = CutLine::Ended);

// Cuts a file back to `size` bytes and waits until the system has it on disk.
FileResult TruncateSynced(const std::string& path, std::uint64_t size);

// Whether a new file can be made in the folder: tried with a probe file of a name of its own,
// made only if it is not there, so no file that is there is opened, changed or removed.
bool FolderTakesNewFile(const std::string& folder);

// The last `count` bytes of a file (all of it when it is shorter); false when it can't be read.
bool ReadTail(const std::string& path, std::size_t count, std::string& tail);

// The local time at `utcSeconds` (since 1970) and its offset from UTC in seconds.
bool LocalAt(long long utcSeconds, std::tm& local, long& offsetSeconds);
// The UTC seconds of a local wall-clock time (its fields as LocalAt gives them; tm_isdst unused).
bool UtcOfLocal(const std::tm& local, long long& utcSeconds);

// The folder for temporary files (no trailing separator).
std::string TemporaryDirectory();

}  // namespace Platform
