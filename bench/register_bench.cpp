// The serial register under a line's load: 50 benches, each on a connection of its own,
// reserving serials at once, first each from serials of its own, then all from one pool of
// serials where most attempts find the serial taken; and what the register adds to one
// programming run on a bench: the reservation the run waits for, and its outcome until it is
// in. Needs a register: CORVEL_TEST_REGISTER names its connection string (scripts/bench
// starts a throw-away server on loopback).
#include "messagelog/DiagnosticLog.h"
#include "messagelog/LogWindow.h"
#include "record/ProductionRecord.h"
#include "register/Odbc.h"
#include "register/Register.h"
#include "register/RegisterDb.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int Benches = 50;
constexpr int PerBench = 100;      // reservations each bench makes in a round
constexpr int PoolSerials = 1000;  // the shared pool: fewer serials than attempts

double Milliseconds(Clock::duration span) { return std::chrono::duration<double, std::milli>(span).count(); }

void Print(const char* name, double value, const char* unit) { std::printf("%s\t%.3f\t%s\n", name, value, unit); }

struct Round {
    double Seconds = 0;
    int Won = 0, Held = 0, Failed = 0;
};

// Every bench reserves PerBench serials; serialOf(bench, i) says which. All start together.
template <typename SerialOf>
Round RunRound(const std::string& connection, const std::string& tag, SerialOf serialOf) {
    std::vector<Odbc::Connection> connections(Benches);
    for (int b = 0; b < Benches; ++b) {
        auto outcome = Odbc::Connect(connections[b], connection, 10);
        if (!outcome.Ok) {
            std::fprintf(stderr, "bench %d could not connect: %s %s\n", b, outcome.State.c_str(), outcome.Message.c_str());
            std::exit(1);
        }
    }
    std::atomic<int> ready{0}, won{0}, held{0}, failed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int b = 0; b < Benches; ++b) {
        threads.emplace_back([&, b] {
            ++ready;
            while (!go) std::this_thread::yield();
            for (int i = 0; i < PerBench; ++i) {
                Reservation r;
                r.RunId = tag + "-run-" + std::to_string(b) + "-" + std::to_string(i);
                r.Serial = serialOf(b, i);
                r.Guid = tag + "-guid-" + std::to_string(b) + "-" + std::to_string(i);
                r.Name = "Unit " + std::to_string(i);
                r.Model = "KMZ731TE";
                r.Bench = "Bench " + std::to_string(b);
                r.Time = "2026-12-17T06:00:00+00:00";
                auto answer = ReserveInRegister(connections[b], r);
                if (!answer.Db.Ok)
                    ++failed;
                else if (answer.Answer.Reply == RegisterReply::Held)
                    ++held;
                else
                    ++won;
            }
        });
    }
    while (ready < Benches) std::this_thread::yield();
    auto start = Clock::now();
    go = true;
    for (auto& thread : threads) thread.join();
    Round round;
    round.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
    round.Won = won;
    round.Held = held;
    round.Failed = failed;
    for (auto& c : connections) Odbc::Disconnect(c);
    return round;
}

}  // namespace

int main() {
    const char* register_ = std::getenv("CORVEL_TEST_REGISTER");
    if (!register_ || !*register_) {
        std::fprintf(stderr, "register_bench: CORVEL_TEST_REGISTER is not set (scripts/bench starts a server)\n");
        return 77;
    }
    const std::string connection = register_;
    CreateMessageLog();
    CloseDiagnosticLog();
    {
        Odbc::Connection first;
        auto outcome = Odbc::Connect(first, connection, 10);
        if (!outcome.Ok || !EnsureRegisterSchema(first).Ok) {
            std::fprintf(stderr, "register_bench: no register: %s %s\n", outcome.State.c_str(), outcome.Message.c_str());
            return 1;
        }
        Odbc::Disconnect(first);
    }
    const std::string tag = std::to_string(Clock::now().time_since_epoch().count());

    Round own = RunRound(connection, tag + "o", [&](int b, int i) {
        return "SN-" + tag + "-" + std::to_string(b) + "-" + std::to_string(i);
    });
    // The pool is drawn in a different order by each bench, so they meet on serials all the time.
    Round pool = RunRound(connection, tag + "p", [&](int b, int i) {
        return "SN-" + tag + "-pool-" + std::to_string((i * 7 + b * 131) % PoolSerials);
    });
    const int attempts = Benches * PerBench;
    if (own.Failed || pool.Failed || own.Won != attempts || pool.Won > PoolSerials) {
        std::fprintf(stderr, "register_bench: wrong answers: own %d won %d failed, pool %d won (of %d serials) %d failed\n",
                     own.Won, own.Failed, pool.Won, PoolSerials, pool.Failed);
        return 1;
    }
    Print("register_reservations_50_benches_own_serials", attempts / own.Seconds, "reservations/s");
    Print("register_reservations_50_benches_one_pool", attempts / pool.Seconds, "reservations/s");
    Print("register_conflict_rate_one_pool", 100.0 * pool.Held / attempts, "% held by another bench");

    // One bench's runs as the tool makes them: the reservation the run waits for before
    // anything is written, then its outcome and row, in the register before the next run.
    auto folder = std::filesystem::temp_directory_path() / ("corvel-register-bench-" + tag);
    std::filesystem::create_directories(folder);
    ProductionRecord.Folder = folder.string();
    SerialRegister.JournalFolder = folder.string();
    RegisterSettings settings;
    settings.On = true;
    settings.Path = (folder / "KMZ700PRG.ini").string();
    settings.ConnectionString = connection.back() == ';' ? connection : connection + ";";
    settings.Bench = "Bench bench";
    if (!StartSerialRegister(settings)) {
        std::fprintf(stderr, "register_bench: the register did not start\n");
        return 1;
    }
    constexpr int Runs = 50;
    std::vector<double> reserve, complete;
    for (int i = 0; i < Runs; ++i) {
        std::string runId = NewRunId(), serial = "SN-" + tag + "-run-" + std::to_string(i);
        auto start = Clock::now();
        auto answer = ReserveSerial(runId, serial, "GUID-bench-" + std::to_string(i), "Unit", "KMZ731TE");
        auto reserved = Clock::now();
        RecordRow row;
        row.Guid = "GUID-bench-" + std::to_string(i);
        row.SerialSent = serial;
        row.SerialResult = ResultVerified;
        row.Outcome = OutcomeProgrammed;
        CompleteReservation(runId, serial, row);
        bool delivered = SerialRegisterDelivered(std::chrono::seconds(10));
        auto done = Clock::now();
        if (answer.Reply != RegisterReply::Free || !delivered) {
            std::fprintf(stderr, "register_bench: run %d was not reserved and completed in the register\n", i);
            return 1;
        }
        reserve.push_back(Milliseconds(reserved - start));
        complete.push_back(Milliseconds(done - reserved));
    }
    StopSerialRegister();
    std::sort(reserve.begin(), reserve.end());
    std::sort(complete.begin(), complete.end());
    Print("register_reserve_per_run_median", reserve[Runs / 2], "ms (the run waits for it)");
    Print("register_complete_per_run_median", complete[Runs / 2], "ms (in the background)");
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
