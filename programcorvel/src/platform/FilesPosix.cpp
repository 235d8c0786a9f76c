/*
 * Appends to, cuts and reads files through plain POSIX descriptors, and turns errno into a
 * FileProblem a caller can act on. An append opens the file, looks at its last byte, deals with a
 * cut line if there is one, writes through WriteAll and waits for fsync before it reports success.
 * A failing step saves errno before it closes the descriptor, because close may overwrite it.
 * Local times come from the C library, so they follow the process's time zone, TZ included.
 */
#include "platform/Files.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {
namespace {

FileResult Failure(int error) {
    FileResult result;
    result.Error = error;
    switch (error) {
    case EACCES:
    case EPERM:
    case EROFS: result.Problem = FileProblem::ReadOnly; break;
    case ENOSPC:
    case EDQUOT: result.Problem = FileProblem::DiskFull; break;
    case ENOENT:
    case ENOTDIR: result.Problem = FileProblem::Missing; break;
    case ETXTBSY: result.Problem = FileProblem::InUse; break;
    default: result.Problem = FileProblem::Other; break;
    }
    return result;
}

bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t written = write(fd, text.data() + done, text.size() - done);
        // A signal can interrupt write before any byte has gone out; the same range is then tried
        // again.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // A write of zero bytes sets no errno, so one is set here for the caller's
            // Failure(errno), which reports DiskFull.
            if (written == 0) errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// The length of the file up to and including its last line break (0: none).
bool LastLineEnd(int fd, off_t size, off_t& end) {
    char chunk[4096];
    // Searches backwards, so only the end of a long file is read. With 10000 bytes the chunks are
    // 5904 to 10000, then 1808 to 5904, then 0 to 1808.
    for (off_t to = size; to > 0;) {
        off_t from = to > static_cast<off_t>(sizeof chunk) ? to - static_cast<off_t>(sizeof chunk) : 0;
        ssize_t got = pread(fd, chunk, static_cast<std::size_t>(to - from), from);
        if (got < 0 && errno == EINTR) continue;
        if (got != to - from) return false;
        for (off_t i = got; i > 0; --i)
            if (chunk[i - 1] == '\n') {
                // i is one past the line break, so the break itself stays in the file.
                end = from + i;
                return true;
            }
        to = from;
    }
    end = 0;
    return true;
}

// Appends that may cut a line off take turns, so none cuts into another thread's line.
std::mutex Cutting;

}  // namespace

FileResult AppendSynced(const std::string& path, const std::string& start, const std::string& text, CutLine cut) {
    std::unique_lock<std::mutex> turn(Cutting, std::defer_lock);
    // Locked before the file is opened, so the size read below still holds when another thread's
    // Dropped append is waiting. Ended appends cut no line off and do not wait.
    if (cut == CutLine::Dropped) turn.lock();
    // O_APPEND puts each write at the current end, so no seek is needed after the cut.
    int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Failure(errno);
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        int error = errno;
        close(fd);
        return Failure(error);
    }
    off_t size = info.st_size;
    std::string out;
    if (size > 0) {
        char last = '\n';
        if (pread(fd, &last, 1, size - 1) != 1) {
            int error = errno;
            close(fd);
            return Failure(error);
        }
        if (last != '\n' && cut == CutLine::Ended) out = "\r\n";
        if (last != '\n' && cut == CutLine::Dropped) {
            off_t end = 0;
            if (!LastLineEnd(fd, size, end) || ftruncate(fd, end) != 0 || fsync(fd) != 0) {
                int error = errno;
                close(fd);
                return Failure(error);
            }
            size = end;
        }
    }
    // Also the case when the cut line was all the file held: it is empty again and gets its start
    // text anew.
    if (size == 0) out = start;
    out += text;
    if (!WriteAll(fd, out) || fsync(fd) != 0) {
        // Saved before the rollback, whose own calls may change errno.
        int error = errno;
        // Nothing half-written stays behind to be glued to the next row.
        if (ftruncate(fd, size) == 0) fsync(fd);
        close(fd);
        return Failure(error);
    }
    if (close(fd) != 0) return Failure(errno);
    return {};
}

FileResult TruncateSynced(const std::string& path, std::uint64_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return Failure(errno);
    // ftruncate lengthens a file when size lies past its end, so this is a cut only up to the
    // current length.
    if (ftruncate(fd, static_cast<off_t>(size)) != 0 || fsync(fd) != 0) {
        int error = errno;
        close(fd);
        return Failure(error);
    }
    if (close(fd) != 0) return Failure(errno);
    return {};
}

bool FolderTakesNewFile(const std::string& folder) {
    std::string probe = folder + "/.KMZ700PRG-probe-" + std::to_string(getpid());
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
    unlink(probe.c_str());
    return true;
}

bool ReadTail(const std::string& path, std::size_t count, std::string& tail) {
    tail.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    bool ok = fstat(fd, &info) == 0;
    if (ok) {
        std::size_t size = static_cast<std::size_t>(info.st_size);
        std::size_t take = count < size ? count : size;
        tail.resize(take);
        std::size_t done = 0;
        while (ok && done < take) {
            // Starts at size - take: the last 30 bytes of 100 are read from offset 70. A short
            // read goes on from there; a read of nothing means the file has shrunk, and the result
            // is false.
            ssize_t got = pread(fd, tail.data() + done, take - done, static_cast<off_t>(size - take + done));
            if (got < 0 && errno == EINTR) continue;
            ok = got > 0;
            if (ok) done += static_cast<std::size_t>(got);
        }
    }
    close(fd);
    return ok;
}

bool LocalAt(long long utcSeconds, std::tm& local, long& offsetSeconds) {
    std::time_t at = static_cast<std::time_t>(utcSeconds);
    if (!localtime_r(&at, &local)) return false;
    offsetSeconds = local.tm_gmtoff;
    return true;
}

bool UtcOfLocal(const std::tm& local, long long& utcSeconds) {
    std::tm fields = local;
    // -1 lets mktime work out itself whether summer time applies. It may also rewrite the fields,
    // hence the copy.
    fields.tm_isdst = -1;
    std::time_t at = std::mktime(&fields);
    if (at == static_cast<std::time_t>(-1)) return false;
    utcSeconds = at;
    return true;
}

std::string TemporaryDirectory() {
    const char* folder = std::getenv("TMPDIR");
    // An unset, empty or relative TMPDIR is passed over.
    return folder && *folder == '/' ? folder : "/tmp";
}

}  // namespace Platform
