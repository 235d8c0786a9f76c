// The one-tool-per-session guard, between this process and real second processes
// (instance_guard_holder, built beside this test).
#include "WaitUntil.h"

#include "platform/FileLock.h"
#include "platform/InstanceGuard.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "record/ProductionRecord.h"
#include "shell/SingleInstance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

using Platform::InstanceGuardOutcome;
using Platform::InstanceKind;

long OwnPid() {
#ifdef _WIN32
    return static_cast<long>(GetCurrentProcessId());
#else
    return static_cast<long>(getpid());
#endif
}

// instance_guard_holder running: the line it printed, and its standard input held open so
// that it keeps a guard it got until Stop.
class Holder {
public:
    // With a folder: that folder's record lock rather than the session's guard.
    explicit Holder(const char* kind, const std::string& folder = {}) {
        std::string program = BesideExecutable("instance_guard_holder");
#ifdef _WIN32
        program += ".exe";
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        HANDLE childIn = nullptr, childOut = nullptr;
        CreatePipe(&childIn, &In, &inherit, 0);
        CreatePipe(&Out, &childOut, &inherit, 0);
        SetHandleInformation(In, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(Out, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = childIn;
        startup.hStdOutput = childOut;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        std::string command = "\"" + program + "\" " + kind;
        if (!folder.empty()) command += " \"" + folder + "\"";
        PROCESS_INFORMATION info = {};
        if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
            Process = info.hProcess;
            Pid = static_cast<long>(info.dwProcessId);
            CloseHandle(info.hThread);
        }
        CloseHandle(childIn);
        CloseHandle(childOut);
#else
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string folderArgument = folder;
        char* argv[] = {program.data(), const_cast<char*>(kind), folder.empty() ? nullptr : folderArgument.data(),
                        nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) == 0) Pid = pid;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        In = in[1];
        Out = out[0];
#endif
        Line = ReadLine();
    }

    ~Holder() {
        Stop();
        Wait();
    }

    // Closes its standard input: a holder lets the guard go and ends.
    void Stop() {
#ifdef _WIN32
        if (In) CloseHandle(In);
        In = nullptr;
#else
        if (In >= 0) close(In);
        In = -1;
#endif
    }

    // Ends it outright, as a crash or a kill would.
    void Kill() {
#ifdef _WIN32
        if (Process) TerminateProcess(Process, 9);
#else
        if (Pid > 0) kill(static_cast<pid_t>(Pid), SIGKILL);
#endif
    }

    void Wait() {
#ifdef _WIN32
        if (Process) {
            WaitForSingleObject(Process, INFINITE);
            CloseHandle(Process);
        }
        if (Out) CloseHandle(Out);
        Process = Out = nullptr;
#else
        if (Pid > 0) waitpid(static_cast<pid_t>(Pid), nullptr, 0);
        if (Out >= 0) close(Out);
        Pid = 0;
        Out = -1;
#endif
    }

    long Pid = 0;
    std::string Line;  // what it got: "acquired", "held PID KIND" or "unavailable ERROR"

private:
    std::string ReadLine() {
        std::string line;
        char c = 0;
        for (;;) {
#ifdef _WIN32
            DWORD got = 0;
            if (!Out || !ReadFile(Out, &c, 1, &got, nullptr) || got != 1) break;
#else
            if (Out < 0 || read(Out, &c, 1) != 1) break;
#endif
            if (c == '\n') break;
            if (c != '\r') line += c;  // Windows' text-mode output ends lines in CRLF
        }
        return line;
    }

#ifdef _WIN32
    HANDLE In = nullptr, Out = nullptr, Process = nullptr;
#else
    int In = -1, Out = -1;
#endif
};

void SetVariable(const char* name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    if (value.empty())
        unsetenv(name);
    else
        setenv(name, value.c_str(), 1);
#endif
}

std::string Variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Each test in a session folder of its own (Linux), so tests beside each other never meet;
// the guard and any holder are gone afterwards.
class InstanceGuardTest : public testing::Test {
protected:
    void SetUp() override {
        Folder = std::filesystem::temp_directory_path() /
                 ("kmz700-guard-" + std::to_string(OwnPid()) + "-" +
                  testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(Folder);
        std::filesystem::create_directories(Folder);
        for (auto& saved : Saved) saved.second = Variable(saved.first);
        SetVariable("XDG_RUNTIME_DIR", Folder.string());
    }
    void TearDown() override {
        Platform::ReleaseInstanceGuard();
        for (auto& saved : Saved) SetVariable(saved.first, saved.second);
        std::error_code error;
        std::filesystem::remove_all(Folder, error);
    }

    std::filesystem::path Folder;
    std::pair<const char*, std::string> Saved[3] = {{"XDG_RUNTIME_DIR", {}}, {"XDG_STATE_HOME", {}}, {"HOME", {}}};
};

TEST_F(InstanceGuardTest, ASecondHolderIsRefusedAndToldWhoHoldsIt) {
    ASSERT_EQ(Platform::TryAcquireInstanceGuard(InstanceKind::Window).Outcome, InstanceGuardOutcome::Acquired);
    // Taking it again in the same process keeps it; it doesn't lock this process out.
    EXPECT_EQ(Platform::TryAcquireInstanceGuard(InstanceKind::Window).Outcome, InstanceGuardOutcome::Acquired);
    {
        Holder second("command-line");
        EXPECT_EQ(second.Line, "held " + std::to_string(OwnPid()) + " window");
    }
    Platform::ReleaseInstanceGuard();

    for (const char* kind : {"window", "command-line"}) {
        SCOPED_TRACE(kind);
        Holder first(kind);
        ASSERT_EQ(first.Line, "acquired");
        auto refused = Platform::TryAcquireInstanceGuard(InstanceKind::Window);
        EXPECT_EQ(refused.Outcome, InstanceGuardOutcome::HeldElsewhere);
        EXPECT_EQ(refused.HolderPid, first.Pid);
        EXPECT_EQ(refused.HolderKind,
                  std::string(kind) == "window" ? InstanceKind::Window : InstanceKind::CommandLine);
        // A refused start holds nothing: the first keeps it, and once it is gone the next gets it.
        first.Stop();
        first.Wait();
        EXPECT_EQ(Platform::TryAcquireInstanceGuard(InstanceKind::Window).Outcome, InstanceGuardOutcome::Acquired);
        Platform::ReleaseInstanceGuard();
    }
}

TEST_F(InstanceGuardTest, ReleasedGuardGoesToTheNextStart) {
    ASSERT_EQ(Platform::TryAcquireInstanceGuard(InstanceKind::Window).Outcome, InstanceGuardOutcome::Acquired);
    Platform::ReleaseInstanceGuard();
    Holder next("window");
    EXPECT_EQ(next.Line, "acquired");
}

TEST_F(InstanceGuardTest, AHolderKilledOutrightBlocksNothing) {
    Holder killed("window");
    ASSERT_EQ(killed.Line, "acquired");
    ASSERT_EQ(Platform::TryAcquireInstanceGuard(InstanceKind::Window).Outcome, InstanceGuardOutcome::HeldElsewhere);
    killed.Kill();
    killed.Wait();
    // The system lets go of a dead process's guard as it ends; a short deadline only
    // covers the system's own bookkeeping.
    EXPECT_TRUE(WaitUntil(
        [] { return Platform::TryAcquireInstanceGuard(InstanceKind::Window).Outcome == InstanceGuardOutcome::Acquired; },
        std::chrono::seconds(5), std::chrono::milliseconds(10)));
}

TEST_F(InstanceGuardTest, ARefusedWindowStartSaysWhoRunsOnStandardError) {
    Holder first("window");
    ASSERT_EQ(first.Line, "acquired");
    testing::internal::CaptureStderr();
    auto claim = ClaimTheWindow();
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(claim.Outcome, InstanceGuardOutcome::HeldElsewhere);
    EXPECT_EQ(said, "KMZ700PRG: Velmor KMZ700 Program Tool v1.0 is already running (process id " +
                        std::to_string(first.Pid) + ")\n");
}

// The lock beside the record's files, which holds across sessions and users: this process
// and real second processes on one record folder.
class RecordLockTest : public InstanceGuardTest {
protected:
    void TearDown() override {
        Platform::ReleaseFolderLock();
        ResetProductionRecord();
        InstanceGuardTest::TearDown();
    }
    std::string RecordFolder(const char* name = "record") const { return (Folder / name).string(); }
};

constexpr std::chrono::milliseconds NoPatience{0};

TEST_F(RecordLockTest, OneProcessAtATimeHoldsAFoldersFiles) {
    ASSERT_EQ(Platform::LockFolder(RecordFolder(), InstanceKind::Window, NoPatience).Outcome,
              InstanceGuardOutcome::Acquired);
    EXPECT_TRUE(std::filesystem::exists(Folder / "record" / Platform::FolderLockName));
    {
        Holder second("command-line", RecordFolder());
        EXPECT_EQ(second.Line, "held " + std::to_string(OwnPid()) + " window");
        // The lock is the folder's: the files of another folder are another's to write.
        Holder elsewhere("command-line", RecordFolder("other"));
        EXPECT_EQ(elsewhere.Line, "acquired");
    }
    Platform::ReleaseFolderLock();

    Holder first("command-line", RecordFolder());
    ASSERT_EQ(first.Line, "acquired");
    // Refused only once it has tried for the whole patience, and told who holds it.
    const auto patience = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    auto refused = Platform::LockFolder(RecordFolder(), InstanceKind::Window, patience);
    EXPECT_GE(std::chrono::steady_clock::now() - start, patience);
    EXPECT_EQ(refused.Outcome, InstanceGuardOutcome::HeldElsewhere);
    EXPECT_EQ(refused.HolderPid, first.Pid);
    EXPECT_EQ(refused.HolderKind, InstanceKind::CommandLine);
    // One that waits gets it when the holder lets go.
    auto waiting = std::async(std::launch::async, [this] {
        return Platform::LockFolder(RecordFolder(), InstanceKind::Window, std::chrono::seconds(60)).Outcome;
    });
    first.Stop();
    first.Wait();
    EXPECT_EQ(waiting.get(), InstanceGuardOutcome::Acquired);
}

TEST_F(RecordLockTest, AHolderKilledOutrightBlocksNothing) {
    Holder killed("window", RecordFolder());
    ASSERT_EQ(killed.Line, "acquired");
    ASSERT_EQ(Platform::LockFolder(RecordFolder(), InstanceKind::CommandLine, NoPatience).Outcome,
              InstanceGuardOutcome::HeldElsewhere);
    killed.Kill();
    killed.Wait();
    // The patience only covers the system's own bookkeeping of the dead process.
    EXPECT_EQ(Platform::LockFolder(RecordFolder(), InstanceKind::CommandLine, std::chrono::seconds(5)).Outcome,
              InstanceGuardOutcome::Acquired);
}

TEST_F(RecordLockTest, AWindowStartOnAHeldRecordSaysWhoWritesIt) {
    ProductionRecord.Folder = RecordFolder();
    Holder first("command-line", RecordFolder());
    ASSERT_EQ(first.Line, "acquired");
    testing::internal::CaptureStderr();
    auto claim = ClaimTheRecordForTheWindow();
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(claim.Outcome, InstanceGuardOutcome::HeldElsewhere);
    EXPECT_EQ(said, "KMZ700PRG: a command-line run of Velmor KMZ700 Program Tool v1.0 is at work (process id " +
                        std::to_string(first.Pid) + "); start the window once it has ended\n");
}

struct MessageCase {
    const char* Title;
    InstanceKind Kind;
    long Pid;
    const char* Expected;
};

TEST(AlreadyRunningMessage, NamesTheRunningToolAndItsProcess) {
    const MessageCase cases[] = {
        {"window", InstanceKind::Window, 4242,
         "KMZ700PRG: Velmor KMZ700 Program Tool v1.0 is already running (process id 4242)"},
        {"holder not known yet", InstanceKind::Window, 0, "KMZ700PRG: Velmor KMZ700 Program Tool v1.0 is already running"},
        {"command line", InstanceKind::CommandLine, 77,
         "KMZ700PRG: a command-line run of Velmor KMZ700 Program Tool v1.0 is at work (process id 77); start the "
         "window once it has ended"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Title);
        Platform::InstanceGuardResult guard;
        guard.Outcome = InstanceGuardOutcome::HeldElsewhere;
        guard.HolderKind = row.Kind;
        guard.HolderPid = row.Pid;
        EXPECT_EQ(AlreadyRunningMessage(guard), row.Expected);
    }
}

#ifndef _WIN32

std::string FileText(const std::filesystem::path& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Where the lock lies decides who meets whom: the session folder, else the user's state
// folder, else /tmp with the user id in the name.
TEST_F(InstanceGuardTest, LockLiesInTheUsersOwnFolder) {
    std::string state = (Folder / "state").string();
    std::string tmpLock = "/tmp/KMZ700PRG-" + std::to_string(getuid()) + ".lock";
    bool tmpLockExisted = std::filesystem::exists(tmpLock);
    struct Case {
        const char* Title;
        std::string Runtime, StateHome, Home, Lock;
    } cases[] = {
        {"session folder", Folder.string(), state, "/nonexistent", (Folder / "KMZ700PRG.lock").string()},
        {"no session folder", "", state, "/nonexistent", state + "/KMZ700PRG/KMZ700PRG.lock"},
        {"relative session folder", "run/user", state, "/nonexistent", state + "/KMZ700PRG/KMZ700PRG.lock"},
        {"home's state folder", "", "", Folder.string(), (Folder / ".local/state/KMZ700PRG/KMZ700PRG.lock").string()},
        {"no folder of the user's", "", "", "", tmpLock},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Title);
        SetVariable("XDG_RUNTIME_DIR", row.Runtime);
        SetVariable("XDG_STATE_HOME", row.StateHome);
        SetVariable("HOME", row.Home);
        ASSERT_EQ(Platform::TryAcquireInstanceGuard(InstanceKind::CommandLine).Outcome, InstanceGuardOutcome::Acquired);
        EXPECT_EQ(FileText(row.Lock), std::to_string(getpid()) + " command-line\n");
        Holder second("window");  // in the same environment, so it looks at the same lock
        EXPECT_EQ(second.Line, "held " + std::to_string(getpid()) + " command-line");
        Platform::ReleaseInstanceGuard();
    }
    if (!tmpLockExisted) std::filesystem::remove(tmpLock);
}

TEST_F(InstanceGuardTest, AGuardThatCannotBeSetUpLetsTheWindowStart) {
    std::filesystem::create_directory(Folder / "KMZ700PRG.lock");  // where the lock file should be
    testing::internal::CaptureStderr();
    auto claim = ClaimTheWindow();
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(claim.Outcome, InstanceGuardOutcome::Unavailable);
    EXPECT_NE(claim.Error, 0);
    EXPECT_NE(said.find("starting anyway"), std::string::npos) << said;
}

// A viewer the tool started (help page) may outlive it: it must not keep the guard.
TEST_F(InstanceGuardTest, ProcessesStartedByTheHolderKeepNoHoldOnIt) {
    ASSERT_EQ(Platform::TryAcquireInstanceGuard(InstanceKind::Window).Outcome, InstanceGuardOutcome::Acquired);
    std::string program = "sleep";
    char* argv[] = {program.data(), const_cast<char*>("60"), nullptr};
    pid_t viewer = 0;
    ASSERT_EQ(posix_spawnp(&viewer, "sleep", nullptr, nullptr, argv, environ), 0);
    Platform::ReleaseInstanceGuard();
    {
        Holder next("window");
        EXPECT_EQ(next.Line, "acquired");
    }
    kill(viewer, SIGKILL);
    waitpid(viewer, nullptr, 0);
}

#endif

}  // namespace
