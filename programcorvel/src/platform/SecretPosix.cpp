/*
 * Relies on file ownership and permission bits instead of encryption, so the two protection calls
 * only fail with a reason. Reading a password turns the terminal's echo off around one getline,
 * then puts the saved settings back. Replacing a file goes through stat, a new file beside it,
 * fsync, close and rename; a failure after the new file exists removes it.
 */
#include "platform/Secret.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace Platform {

bool SecretProtectionAvailable() { return false; }

bool ProtectSecret(const std::string&, bool, std::string&, std::string& error) {
    error = "protected passwords are for Windows";
    return false;
}

bool UnprotectSecret(const std::string&, std::string&, std::string& error) {
    error = "protected passwords are for Windows";
    return false;
}

std::string SecretFileExposure(const std::string& path, bool& otherOwner) {
    otherOwner = false;
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return {};  // reading it names what is wrong
    const uid_t self = geteuid();
    otherOwner = status.st_uid != self;
    if (otherOwner)
        return "it belongs to another user (uid " + std::to_string(status.st_uid) + ", the tool runs as uid " +
               std::to_string(self) + ")";
    // 077 covers all group and other bits: 0600 passes, 0640 leaves 040 and is reported.
    if (status.st_mode & 077) return "group or others may read it";
    return {};
}

bool ReadSecretLine(const std::string& prompt, std::string& secret) {
    termios before {};
    const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &before) == 0;
    if (terminal) {
        std::fprintf(stderr, "%s", prompt.c_str());
        std::fflush(stderr);
        termios quiet = before;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also drops input typed before the prompt.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    const bool read = static_cast<bool>(std::getline(std::cin, secret));
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
        // With echo off the user's Enter did not move the cursor to a new line.
        std::fprintf(stderr, "\n");
    }
    if (!secret.empty() && secret.back() == '\r') secret.pop_back();
    return read;
}

bool ReplaceFileContents(const std::string& path, const std::string& text, std::string& error) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        error = "cannot read " + path + " (" + std::strerror(errno) + ")";
        return false;
    }
    const std::string temporary = path + ".new-" + std::to_string(getpid());
    // O_EXCL makes an existing file of that name an error, so it is not overwritten.
    int file = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, status.st_mode & 0777);
    if (file < 0) {
        error = "cannot write " + temporary + " (" + std::strerror(errno) + ")";
        return false;
    }
    bool written = write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(file) == 0;
    // Kept here because close may change errno.
    int problem = errno;
    written = close(file) == 0 && written;
    // Whoever opens path finds the old file or the new one, as rename swaps the name in one step.
    if (written && std::rename(temporary.c_str(), path.c_str()) == 0) return true;
    if (written) problem = errno;
    unlink(temporary.c_str());
    error = "cannot write " + path + " (" + std::strerror(problem) + ")";
    return false;
}

}  // namespace Platform
