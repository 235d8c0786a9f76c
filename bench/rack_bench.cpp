// A rack's cost inside one process, against simulated loudspeakers on loopback run by a child
// process of their own (so their threads and buffers stay out of this process's figures):
//   session_rss_per_session   resident memory that each of 32 sessions opened at once by
//                             OpenSessions (socket, answer buffers, identity, lines) adds, after
//                             a first round of 32 opened and closed has warmed the allocator and
//                             the threads' stacks; session_heap_per_session the same on the heap
//                             (mallinfo2), session_struct_bytes the LinkSession value itself
//   frame_idle_*              the main screen's frame (as frame_bench, 40 listed loudspeakers)
//                             at 60 frames a second with nothing running: median and worst
//   frame_rack32_*            the same frames while a RackRecord programs 32 units on 32 worker
//                             threads, each frame under SharedRunLock as it reads the message log
//                             and the record that the runs write; the ratio of each to idle, and
//                             the longest of the frames' waits for that lock (lock_wait_worst)
//   rack32_run_ms             how long those 32 runs took together; rack32_rss_per_unit the
//                             highest resident memory during them over the start, per unit
// The record goes to a folder under TMPDIR: TMPDIR=/dev/shm takes the disk's syncs out of it.
// Every unit of the rack must end verified in the record, else nothing is printed.
#include "HeadlessGui.h"
#include "SpeakerSim.h"

#include "discovery/DeviceTable.h"
#include "messagelog/DiagnosticLog.h"
#include "messagelog/LogWindow.h"
#include "programming/Programming.h"
#include "rack/Rack.h"
#include "rack/SerialSource.h"
#include "record/ProductionRecord.h"
#include "shell/App.h"

#include <imgui.h>

#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int Units = 32;

double Microseconds(Clock::duration span) { return std::chrono::duration<double, std::micro>(span).count(); }

std::vector<SpeakerSim::SpeakerConfig> Speakers(const std::string& net, const std::string& prefix) {
    std::vector<SpeakerSim::SpeakerConfig> speakers;
    for (int i = 0; i < Units; ++i) {
        SpeakerSim::SpeakerConfig speaker;
        speaker.Address = net + std::to_string(2 + i);
        speaker.Guid = prefix + "-" + std::to_string(i + 1);
        speaker.Name = prefix + std::to_string(i + 1);
        speakers.push_back(speaker);
    }
    return speakers;
}

// The simulator in a child forked before this process starts any thread; it runs until
// SIGTERM. Returns its pid, or -1 when it did not get ready.
pid_t StartSimulatorProcess(const SpeakerSim::Options& options) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the bench
        close(ready[0]);
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the simulator's threads inherit it
        std::string error;
        auto simulator = SpeakerSim::Start(options, error);
        if (!simulator) {
            std::fprintf(stderr, "simulator: %s\n", error.c_str());
            _exit(1);
        }
        char yes = 1;
        if (write(ready[1], &yes, 1) != 1) _exit(1);
        int signal = 0;
        sigwait(&stop, &signal);
        simulator.reset();
        _exit(0);
    }
    close(ready[1]);
    char got = 0;
    bool started = read(ready[0], &got, 1) == 1;
    close(ready[0]);
    if (started) return child;
    waitpid(child, nullptr, 0);
    return -1;
}

std::size_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::size_t HeapBytes() {
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

std::vector<std::array<std::string, 3>> Found(const std::vector<SpeakerSim::SpeakerConfig>& speakers) {
    std::vector<std::array<std::string, 3>> found;
    for (const auto& speaker : speakers) found.push_back({speaker.Guid, speaker.Name, speaker.Address});
    return found;
}

struct Frames {
    std::vector<double> Us;
    double LockWaitWorst = 0;  // of the frames' time, the longest wait for SharedRunLock
    double Median() {
        std::sort(Us.begin(), Us.end());
        return Us[Us.size() / 2];
    }
    double Worst() { return *std::max_element(Us.begin(), Us.end()); }
};

// One frame of the main screen, under the lock of what runs share (the message log, the record);
// lockWait: how long it waited for that lock.
double OneFrame(double* lockWait = nullptr) {
    auto start = Clock::now();
    {
        std::lock_guard<std::recursive_mutex> shared(SharedRunLock);
        if (lockWait) *lockWait = Microseconds(Clock::now() - start);
        ImGui::NewFrame();
        BuildFrame(ImGui::GetIO());
        ImGui::Render();
    }
    return Microseconds(Clock::now() - start);
}

// Frames at 60 a second until `done` says so (at least `least` of them).
template <typename Done>
Frames PacedFrames(int least, Done done, std::size_t* peakResident = nullptr) {
    Frames frames;
    auto next = Clock::now();
    while (static_cast<int>(frames.Us.size()) < least || !done()) {
        double lockWait = 0;
        frames.Us.push_back(OneFrame(&lockWait));
        frames.LockWaitWorst = std::max(frames.LockWaitWorst, lockWait);
        if (peakResident) *peakResident = std::max(*peakResident, ResidentBytes());
        next += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(next);
    }
    return frames;
}

}  // namespace

int main() {
    // Two sets of 32: one only read (sessions), one programmed (the rack).
    auto sessionSpeakers = Speakers("127.0.11.", "session");
    auto rackSpeakers = Speakers("127.0.12.", "rack");
    SpeakerSim::Options options;
    options.Speakers = sessionSpeakers;
    options.Speakers.insert(options.Speakers.end(), rackSpeakers.begin(), rackSpeakers.end());
    pid_t simulator = StartSimulatorProcess(options);
    if (simulator < 0) {
        std::fprintf(stderr, "the simulator did not start\n");
        return 1;
    }
    auto stopSimulator = [simulator] {
        kill(simulator, SIGTERM);
        waitpid(simulator, nullptr, 0);
    };

    CreateMessageLog();
    CloseDiagnosticLog();  // the exchanges themselves are not what is measured
    auto recordFolder = std::filesystem::temp_directory_path() / ("corvel-rack-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(recordFolder);
    ProductionRecord.Folder = recordFolder.string();
    int status = 0;
    auto fail = [&](const char* what) {
        std::fprintf(stderr, "%s\n", what);
        status = 1;
    };
    if (!LoadProductionRecord()) fail("the production record could not be loaded");

    // ---- memory per session ----
    double residentPerSession = 0, heapPerSession = 0;
    if (status == 0) {
        for (auto& session : OpenSessions(Found(sessionSpeakers), Units)) CloseSession(*session);
        const std::size_t residentBefore = ResidentBytes(), heapBefore = HeapBytes();
        auto sessions = OpenSessions(Found(sessionSpeakers), Units);
        const std::size_t residentAfter = ResidentBytes(), heapAfter = HeapBytes();
        for (const auto& session : sessions)
            if (!FreshUnit(*session)) fail("a session did not open or read its loudspeaker");
        residentPerSession = (static_cast<double>(residentAfter) - static_cast<double>(residentBefore)) / Units;
        heapPerSession = (static_cast<double>(heapAfter) - static_cast<double>(heapBefore)) / Units;
        for (auto& session : sessions) CloseSession(*session);
    }

    // ---- frames, idle and with 32 runs under way ----
    ImFontAtlas atlas;
    StartHeadlessGui(atlas);
    ConfigureGui();
    ClearDevices();
    for (int i = 0; i < 40; ++i)
        RecordDevice("guid-" + std::to_string(i), "Loudspeaker " + std::to_string(i),
                     "192.168.0." + std::to_string(i + 1));
    for (int i = 0; i < 20; ++i) OneFrame();  // warm
    Frames idle = PacedFrames(120, [] { return true; });

    std::vector<SerialListEntry> serials;
    for (int i = 0; i < Units; ++i) serials.push_back({"", "SN-RACKBENCH-" + std::to_string(getpid()) + "-" + std::to_string(i)});
    SerialSource source = ListSource("the bench's list", serials);
    RackRecord rack;
    rack.Settings.MaxAtOnce = Units;
    rack.Source = &source;
    std::vector<std::string> addresses;
    for (const auto& speaker : rackSpeakers) addresses.push_back(speaker.Address);
    std::size_t residentStart = ResidentBytes(), residentPeak = residentStart;
    Frames busy;
    double runMs = 0;
    if (status == 0) {
        auto start = Clock::now();
        StartRack(rack);
        for (const auto& speaker : rackSpeakers)
            OfferUnit(rack, speaker.Guid, speaker.Name, speaker.Address, RackSlot(speaker.Address, addresses));
        CloseRack(rack);
        busy = PacedFrames(
            1,
            [&rack] {
                for (const auto& unit : RackUnits(rack))
                    if (unit.End == UnitEnd::Running) return false;
                return true;
            },
            &residentPeak);
        runMs = Microseconds(Clock::now() - start) / 1000;
        JoinRack(rack);
        if (!FinishRecordWrite()) fail("the record did not take the rack's rows");
        int verified = 0;
        for (const auto& unit : RackUnits(rack))
            verified += unit.End == UnitEnd::Ran && unit.Run.Row.SerialResult == "verified" &&
                        unit.Run.Row.Outcome == "programmed";
        if (verified != Units) fail("not every unit of the rack ended verified");
    }
    ImGui::DestroyContext();
    stopSimulator();
    std::error_code ignored;
    std::filesystem::remove_all(recordFolder, ignored);
    if (status != 0) return status;

    std::printf("session_struct_bytes\t%zu\tB\n", sizeof(LinkSession));
    std::printf("session_rss_per_session\t%.1f\tKiB\n", residentPerSession / 1024);
    std::printf("session_heap_per_session\t%.1f\tKiB\n", heapPerSession / 1024);
    const double idleMedian = idle.Median(), idleWorst = idle.Worst();
    const double busyMedian = busy.Median(), busyWorst = busy.Worst();
    std::printf("frame_idle_median\t%.1f\tus\n", idleMedian);
    std::printf("frame_idle_worst\t%.1f\tus\n", idleWorst);
    std::printf("frame_rack32_median\t%.1f\tus (%.2f x idle, %zu frames)\n", busyMedian, busyMedian / idleMedian,
                busy.Us.size());
    std::printf("frame_rack32_worst\t%.1f\tus (%.2f x idle median, %.2f x idle worst)\n", busyWorst,
                busyWorst / idleMedian, busyWorst / idleWorst);
    std::printf("frame_rack32_lock_wait_worst\t%.1f\tus\n", busy.LockWaitWorst);
    std::printf("rack32_run_ms\t%.0f\tms\n", runMs);
    std::printf("rack32_rss_per_unit\t%.1f\tKiB\n",
                (static_cast<double>(residentPeak) - static_cast<double>(residentStart)) / Units / 1024);
    return 0;
}
