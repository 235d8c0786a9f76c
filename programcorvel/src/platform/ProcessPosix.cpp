/*
 * Starts other programs with posix_spawnp and answers questions about the host, the account and
 * its folders. OpenWithDefaultViewer returns at once and leaves its child in RunningOpeners, which
 * later calls of CollectFailedViewers poll and thin out; RunProgram instead waits for its child
 * and reaps it before returning. RunningOpeners has no lock, so the two functions that use it must
 * not run at the same time on different threads.
 */
#include "platform/Process.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Platform {
namespace {

// Openers still running; reaped by CollectFailedViewers so no zombie is left.
struct RunningOpener {
    pid_t Pid;
    std::string Path;
};
std::vector<RunningOpener> RunningOpeners;

}  // namespace

std::string ExecutablePath() {
    char path[PATH_MAX] = {};
    // readlink writes no terminator, so the string is built from the returned length; a failure
    // (-1) gives an empty path.
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

bool OpenWithDefaultViewer(const std::string& path, int& error) {
    // Checked up front because a successful spawn only says that the opener started; its own
    // failure would show up later, through CollectFailedViewers.
    if (access(path.c_str(), R_OK) != 0) {
        error = errno;
        return false;
    }
    // An argument vector, never a shell line: the path is passed as it is.
    std::string program = "xdg-open";
    char* argv[] = {program.data(), const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (spawned != 0) {
        error = spawned;
        return false;
    }
    RunningOpeners.push_back({pid, path});
    return true;
}

ProgramRun RunProgram(const std::vector<std::string>& arguments, int timeoutMs) {
    ProgramRun run;
    if (arguments.empty()) {
        run.Error = EINVAL;
        return run;
    }
    std::vector<char*> argv;
    // The pointers borrow the strings' own buffers, so arguments must stay unchanged until the
    // spawn has returned.
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // A process group of its own, so a time-out ends whatever the program started too.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid, which is what lets kill(-pid)
    // below reach it.
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        run.Error = spawned;
        return run;
    }
    run.Started = true;
    // A process descriptor becomes readable when the child ends: a wait with a limit and no
    // signal handling.
    const int descriptor = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));  // glibc's wrapper is C++-unfriendly in 2.36
    if (descriptor >= 0) {
        pollfd ending{descriptor, POLLIN, 0};
        int polled;
        do {
            polled = poll(&ending, 1, timeoutMs);
        } while (polled < 0 && errno == EINTR);
        close(descriptor);
        if (polled == 0) {
            // The child has not been reaped yet, so its pid can't have been given to another
            // process.
            kill(-pid, SIGKILL);
            run.TimedOut = true;
        }
    } else {
        run.Error = errno;  // no bounded wait without it (kernels before 5.3): never an unbounded one
        kill(-pid, SIGKILL);
    }
    int status = 0;
    // Runs on the killed paths as well, since a child that is never waited for stays a zombie.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // After a kill from here the status would only show our own SIGKILL, so ExitCode keeps its -1.
    // Otherwise exit(3) gives 3, and death by signal 11 gives 139.
    if (!run.TimedOut && run.Error == 0) run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

std::string HostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::string UserName() {
    const uid_t uid = geteuid();
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no figure; the size is only a start, doubled for as long as
    // getpwuid_r answers ERANGE.
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
    passwd entry{};
    passwd* found = nullptr;
    int error;
    while ((error = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    // A missing entry is no error: getpwuid_r then returns 0 and leaves found null. pw_name points
    // into buffer, so it is copied into the result.
    if (error == 0 && found && found->pw_name && *found->pw_name) return found->pw_name;
    // No entry for the uid (a container, a service account known only to a directory that is away).
    for (const char* variable : {"USER", "LOGNAME"})
        if (const char* value = std::getenv(variable); value && *value) return value;
    return std::to_string(uid);
}

std::string UserConfigDirectory() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative value counts as unset and falls through to HOME.
    if (config && *config == '/') return config;
    const char* home = std::getenv("HOME");
    if (!home || !*home) return {};
    return std::string(home) + "/.config";
}

std::string MachineConfigDirectory() { return "/etc"; }

std::string UserStateDirectory() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && *state == '/') return state;  // relative values are to be ignored
    const char* home = std::getenv("HOME");
    if (!home || !*home) return {};
    return std::string(home) + "/.local/state";
}

std::vector<FailedViewer> CollectFailedViewers() {
    std::vector<FailedViewer> failures;
    for (auto it = RunningOpeners.begin(); it != RunningOpeners.end();) {
        int status = 0;
        // WNOHANG gives 0 for an opener still running, which stays listed for the next call.
        pid_t done = waitpid(it->Pid, &status, WNOHANG);
        if (done == 0) {
            ++it;
            continue;
        }
        if (done < 0)
            failures.push_back({it->Path, errno});
        else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
            failures.push_back({it->Path, WEXITSTATUS(status)});
        else if (WIFSIGNALED(status))
            failures.push_back({it->Path, 128 + WTERMSIG(status)});
        // Reached once the pid is reaped or can't be waited for, so it must not be asked about
        // again. An exit code of 0 is dropped without a report.
        it = RunningOpeners.erase(it);
    }
    return failures;
}

}  // namespace Platform
