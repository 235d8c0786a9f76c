#include "platform/Files.h"

#include <cerrno>
#include <cstdlib>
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
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            if (written == 0) errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

FileResult AppendSynced(const std::string& path, const std::string& start, const std::string& text) {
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
    if (size == 0) {
        out = start;
    } else {
        char last = '\n';
        if (pread(fd, &last, 1, size - 1) != 1) {
            int error = errno;
            close(fd);
            return Failure(error);
        }
        if (last != '\n') out = "\r\n";
    }
    out += text;
    if (!WriteAll(fd, out) || fsync(fd) != 0) {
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
    fields.tm_isdst = -1;
    std::time_t at = std::mktime(&fields);
    if (at == static_cast<std::time_t>(-1)) return false;
    utcSeconds = at;
    return true;
}

std::string TemporaryDirectory() {
    const char* folder = std::getenv("TMPDIR");
    return folder && *folder == '/' ? folder : "/tmp";
}

}  // namespace Platform
