#include "rack/SerialPool.h"

#include "messagelog/DiagnosticLog.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/SlicedWait.h"
#include "settings/RackSection.h"
#include "record/RecordCsv.h"
#include "record/RecordLocation.h"
#include "register/RegisterDb.h"
#include "register/RegisterPools.h"
#include "settings/Settings.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

const char* const PoolStateName = "KMZ700PRG-pools.csv";

namespace {

// The state file's lines: "next,NAME,N" (a pool without register: N is its next number) and
// "lease,NAME,PATTERN,FROM,TO" (this bench's lease of a register's pool, FROM to before TO).
// A file past this size is written again with only each pool's last line.
constexpr std::uintmax_t CompactAbove = 64 * 1024;

using Fields = std::vector<std::string>;

bool Number(const std::string& text, std::uint64_t& number) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

std::string Key(const Fields& fields) { return fields[0] + "\n" + fields[1]; }

bool Whole(const Fields& fields) {
    std::uint64_t number = 0;
    if (fields.size() == 3 && fields[0] == "next") return Number(fields[2], number);
    return fields.size() == 5 && fields[0] == "lease" && Number(fields[3], number) && Number(fields[4], number);
}

// Each pool's last whole line, in the order they were first written; a line cut off by a
// crash (no line break) or not understood is passed over.
bool ReadState(const std::string& file, std::vector<Fields>& state, std::string& problem) {
    state.clear();
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::u8path(file), error)) return true;
    std::ifstream in(std::filesystem::u8path(file), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in && !in.eof()) {
        problem = "The serial pools' file " + file + " could not be read";
        return false;
    }
    ForEachLine(text.str(), [&](std::string_view line, bool ended) {
        Fields fields;
        if (!ended || !ParseCsvLine(line, fields) || !Whole(fields)) return;
        for (auto& kept : state)
            if (Key(kept) == Key(fields)) {
                kept = fields;
                return;
            }
        state.push_back(fields);
    });
    return true;
}

const Fields* Find(const std::vector<Fields>& state, const std::string& kind, const std::string& name) {
    for (const auto& fields : state)
        if (fields[0] == kind && fields[1] == name) return &fields;
    return nullptr;
}

std::string Why(Platform::FileResult result) {
    switch (result.Problem) {
    case Platform::FileProblem::DiskFull: return "the disk is full";
    case Platform::FileProblem::ReadOnly: return "it is write-protected";
    case Platform::FileProblem::InUse: return "another program holds it";
    case Platform::FileProblem::Missing: return "its folder is not there";
    default: return "error " + std::to_string(result.Error);
    }
}

// A grown file written again as each pool's last line: beside it first, synced, then put in
// its place in one step. A crash before that leaves the old file whole.
void Compact(const std::string& file) {
    std::error_code error;
    auto path = std::filesystem::u8path(file);
    if (std::filesystem::file_size(path, error) <= CompactAbove || error) return;
    std::vector<Fields> state;
    std::string problem;
    if (!ReadState(file, state, problem)) return;
    std::string text;
    for (const auto& fields : state) text += CsvLine(fields);
    const std::string fresh = file + ".new";
    std::filesystem::remove(std::filesystem::u8path(fresh), error);
    if (!Platform::AppendSynced(fresh, "", text).Ok()) return;
    std::filesystem::rename(std::filesystem::u8path(fresh), path, error);
    if (error) LOG_ERROR("The serial pools' file {} could not be compacted: {}", file, error.message());
}

// One line of the pool's state, on disk before this returns.
bool Keep(SerialPoolRecord& pool, const Fields& fields, std::string& problem) {
    auto result = Platform::AppendSynced(pool.File, "", CsvLine(fields), Platform::CutLine::Dropped);
    if (!result.Ok()) {
        problem = "The serial pools' file " + pool.File + " could not be written (" + Why(result) + ")";
        return false;
    }
    Compact(pool.File);
    return true;
}

bool KeepNext(SerialPoolRecord& pool, std::uint64_t next, std::string& problem) {
    const PoolSettings& settings = pool.Settings;
    if (pool.InRegister)
        return Keep(pool, {"lease", settings.Name, settings.Pattern, std::to_string(next), std::to_string(pool.End)},
                    problem);
    return Keep(pool, {"next", settings.Name, std::to_string(next)}, problem);
}

std::string RegisterProblem(const SerialPoolRecord& pool, const std::string& doing, const Odbc::Outcome& outcome) {
    return "The register could not " + doing + " serial pool " + pool.Settings.Name + " (" + outcome.State + ": " +
           outcome.Message + ")";
}

// One exchange with the register, run on a thread of its own so that its wait is bounded even
// by a server that takes the bytes and never answers: the asker waits at most the time-out, or
// until the pool is stopped, and an exchange left behind keeps its connection and closes it when
// the server answers at last (a lease it still makes then is a gap, never handed out).
struct Exchange {
    std::string ConnectionString;
    int TimeoutSeconds = 2;
    PoolSettings Settings;
    bool Created = false, Lease = false;
    Odbc::Connection Db;
    // The answer: the pool's row, and with Lease the block [From, To).
    Odbc::Outcome Outcome;
    RegisterPool Row;
    std::uint64_t From = 0, To = 0;
    bool Ended = false, Left = false;  // under the guard's WaitMutex
};

std::atomic<int> ExchangesAway{0};  // left behind and not ended yet

void Talk(Exchange& x) {
    Odbc::Outcome& outcome = x.Outcome;
    if (!x.Db.Handle) {
        outcome = Odbc::Connect(x.Db, x.ConnectionString, x.TimeoutSeconds);
        // A register of a newer tool's schema gives this bench no number: its benches may count otherwise.
        if (outcome.Ok) outcome = RegisterSchemaNotNewer(x.Db);
        if (outcome.Ok) outcome = EnsurePoolsTable(x.Db);
        if (!outcome.Ok) {
            Odbc::Disconnect(x.Db);
            return;
        }
    }
    const PoolSettings& settings = x.Settings;
    if (x.Created) {
        bool found = false;
        outcome = ReadRegisterPool(x.Db, settings.Name, x.Row, found);
        if (outcome.Ok && !found) outcome = {false, "02000", "the register has no pool of that name"};
    } else {
        outcome = EnsurePoolInRegister(x.Db, settings.Name, settings.Pattern, settings.First, settings.Last, x.Row);
    }
    if (outcome.Ok) x.Created = true;
    if (outcome.Ok && x.Lease)
        outcome = LeaseFromRegister(x.Db, settings.Name, static_cast<std::uint64_t>(settings.LeaseSize), x.From, x.To,
                                    x.Row);
    if (outcome.Lost()) Odbc::Disconnect(x.Db);
}

// Asks the register (the row, and a lease when `lease`); the pool's lock is held. A pool that
// is stopped, or a register that does not answer within the time-out, is a late answer.
Odbc::Outcome Ask(SerialPoolRecord& pool, bool lease, Exchange& answer) {
    const std::shared_ptr<SerialPoolRecord::Guard> guard = pool.Shared;
    {
        std::lock_guard<std::mutex> lock(guard->WaitMutex);
        if (guard->Stopped) return {false, "HY008", "the serial pool was closed"};
        // A server that has not answered the last question yet is not asked again to wait as long.
        if (guard->Away > 0)
            return {false, "HYT00", "no answer yet to the question asked before, within " +
                                        std::to_string(pool.TimeoutSeconds) + " s"};
    }
    auto x = std::make_shared<Exchange>();
    x->ConnectionString = pool.ConnectionString;
    x->TimeoutSeconds = pool.TimeoutSeconds;
    x->Settings = pool.Settings;
    x->Created = pool.Created;
    x->Lease = lease;
    x->Db = std::move(pool.Db);
    pool.Db = Odbc::Connection{};
    std::thread([x, guard] {
        Talk(*x);
        bool left = false;
        {
            std::lock_guard<std::mutex> lock(guard->WaitMutex);
            x->Ended = true;
            left = x->Left;
        }
        guard->Wake.notify_all();
        if (left) {
            Odbc::Disconnect(x->Db);
            {
                std::lock_guard<std::mutex> lock(guard->WaitMutex);
                --guard->Away;
            }
            --ExchangesAway;
        }
    }).detach();
    std::unique_lock<std::mutex> lock(guard->WaitMutex);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(pool.TimeoutSeconds);
    auto answered = [&] { return x->Ended || guard->Stopped; };
    // The hook keeps a window alive while its thread waits here; a rack's workers run without one.
    while (!answered() && std::chrono::steady_clock::now() < end) {
        if (WaitHook.LookAtEvents) {
            lock.unlock();
            WaitHook.LookAtEvents();
            lock.lock();
        }
        guard->Wake.wait_until(lock, std::min(end, std::chrono::steady_clock::now() +
                                                       std::chrono::milliseconds(WaitSliceMs)),
                               answered);
    }
    if (!x->Ended) {
        x->Left = true;
        ++guard->Away;
        ++ExchangesAway;
        const bool stopped = guard->Stopped;
        lock.unlock();
        LOG_ERROR("Serial pool {}: the register {}", pool.Settings.Name,
                  stopped ? "was still asked when the pool closed" : "did not answer in time");
        pool.Answering = false;
        return stopped ? Odbc::Outcome{false, "HY008", "the serial pool was closed"}
                       : Odbc::Outcome{false, "HYT00", "no answer within " + std::to_string(pool.TimeoutSeconds) + " s"};
    }
    lock.unlock();
    pool.Db = std::move(x->Db);
    pool.Answering = x->Outcome.Ok || !(x->Outcome.Lost() || x->Outcome.Late());
    answer.Outcome = x->Outcome;
    answer.Row = x->Row;
    answer.From = x->From;
    answer.To = x->To;
    answer.Created = x->Created;
    return x->Outcome;
}

// The register's row of the pool, made from the settings when absent.
Odbc::Outcome MeetRegister(SerialPoolRecord& pool) {
    Exchange answer;
    Odbc::Outcome outcome = Ask(pool, false, answer);
    if (!outcome.Ok) return outcome;
    pool.Created = true;
    const RegisterPool& row = answer.Row;
    pool.RegisterLeft = row.Next > row.Last ? 0 : row.Last - row.Next + 1;
    if (pool.Next >= pool.End) pool.Settings.Pattern = row.Pattern;  // a lease keeps the pattern it was leased with
    pool.Settings.Last = row.Last;
    return outcome;
}

bool Lease(SerialPoolRecord& pool, std::string& problem) {
    Exchange answer;
    Odbc::Outcome outcome = Ask(pool, true, answer);
    pool.Created = pool.Created || answer.Created;
    if (outcome.Ok) {
        const RegisterPool& row = answer.Row;
        pool.RegisterLeft = row.Next > row.Last ? 0 : row.Last - row.Next + 1;
        if (answer.From == answer.To) {
            problem = "Serial pool " + pool.Settings.Name + " is used up: no number is left in the register";
            pool.Fault = PoolFault::UsedUp;
            return false;
        }
        pool.Settings.Pattern = row.Pattern;
        pool.Settings.Last = row.Last;
        pool.Next = answer.From;
        pool.End = answer.To;
        // Leased in the register: no other bench gets them now. The take that follows keeps
        // the lease on disk; a crash before that only leaves a gap.
        LOG_INFO("Serial pool {}: numbers {} to {} leased from the register", pool.Settings.Name, answer.From,
                 answer.To - 1);
        return true;
    }
    problem = RegisterProblem(pool, "lease a block of", outcome);
    pool.Fault = PoolFault::Register;
    return false;
}

std::uint64_t Left(const SerialPoolRecord& pool) {
    std::uint64_t left = pool.End > pool.Next ? pool.End - pool.Next : 0;
    return left + pool.Returned.size() + (pool.InRegister ? pool.RegisterLeft : 0);
}

// The count PoolLowWarning reads without the lock, after every change.
std::uint64_t Publish(SerialPoolRecord& pool) {
    std::uint64_t left = Left(pool);
    pool.Shared->Left = left;
    return left;
}

}  // namespace

SerialPoolRecord::~SerialPoolRecord() { Odbc::Disconnect(Db); }

bool OpenSerialPool(SerialPoolRecord& pool, const PoolSettings& settings, const RegisterSettings* registerSettings,
                    const std::string& folder, std::string& problem) {
    std::lock_guard<std::mutex> lock(pool.Shared->Mutex);
    Odbc::Disconnect(pool.Db);
    pool.Settings = settings;
    pool.File = (folder.empty() ? DirectoryOf(RecordPath()) : folder) + Platform::PathSeparator + PoolStateName;
    pool.InRegister = registerSettings && registerSettings->On;
    pool.ConnectionString = pool.InRegister ? registerSettings->ConnectionString : "";
    pool.TimeoutSeconds = pool.InRegister ? registerSettings->ReserveTimeoutSeconds : 2;
    pool.Created = false;
    pool.Answering = true;
    {
        std::lock_guard<std::mutex> waits(pool.Shared->WaitMutex);
        pool.Shared->Stopped = false;
    }
    pool.RegisterLeft = 0;
    pool.Returned.clear();
    pool.Out.clear();
    pool.Fault = PoolFault::None;
    std::vector<Fields> state;
    if (!ReadState(pool.File, state, problem)) {
        pool.Fault = PoolFault::File;
        return false;
    }
    if (!pool.InRegister) {
        const Fields* kept = Find(state, "next", settings.Name);
        std::uint64_t next = settings.First;
        if (kept) Number((*kept)[2], next);
        pool.Next = next < settings.First ? settings.First : next;  // a first moved up skips what lies below it
        pool.End = settings.Last + 1;
        Publish(pool);
        return true;
    }
    pool.Next = pool.End = 0;
    // Numbers this bench handed out while the pool was its own are never the register's to give:
    // a row the register makes now starts after them.
    if (const Fields* local = Find(state, "next", settings.Name)) {
        std::uint64_t next = 0;
        if (Number((*local)[2], next) && next > pool.Settings.First) pool.Settings.First = next;
    }
    if (const Fields* lease = Find(state, "lease", settings.Name)) {
        pool.Settings.Pattern = (*lease)[2];
        Number((*lease)[3], pool.Next);
        Number((*lease)[4], pool.End);
    }
    Odbc::Outcome met = MeetRegister(pool);
    Publish(pool);
    if (met.Ok || met.Lost() || met.Late()) {
        if (!met.Ok) LOG_INFO("{}; the bench goes on with its lease", RegisterProblem(pool, "reach", met));
        return true;
    }
    problem = RegisterProblem(pool, "open", met);
    pool.Fault = PoolFault::Register;
    return false;
}

std::uint64_t PoolSerialsLeft(SerialPoolRecord& pool) {
    std::lock_guard<std::mutex> lock(pool.Shared->Mutex);
    // A register that did not answer its last question is not waited for again here; a take
    // that needs a lease asks it.
    if (pool.InRegister && pool.Answering) MeetRegister(pool);  // else the count of its last answer
    return Publish(pool);
}

bool TakePoolSerial(SerialPoolRecord& pool, std::string& serial, std::string& problem) {
    std::lock_guard<std::mutex> lock(pool.Shared->Mutex);
    std::uint64_t number = 0;
    pool.Fault = PoolFault::None;
    if (!pool.Returned.empty()) {
        number = *pool.Returned.begin();
        pool.Returned.erase(pool.Returned.begin());
    } else {
        if (pool.Next >= pool.End) {
            if (!pool.InRegister) {
                problem = "Serial pool " + pool.Settings.Name + " is used up: its last number " +
                          FormatSerial(pool.Settings.Pattern, pool.Settings.Last) + " went out";
                pool.Fault = PoolFault::UsedUp;
                return false;
            }
            bool leased = Lease(pool, problem);
            Publish(pool);
            if (!leased) return false;
        }
        // On disk before the number goes out: after a crash it is never handed out again.
        if (!KeepNext(pool, pool.Next + 1, problem)) {
            pool.Fault = PoolFault::File;
            return false;
        }
        number = pool.Next++;
    }
    serial = FormatSerial(pool.Settings.Pattern, number);
    pool.Out[serial] = number;
    Publish(pool);
    return true;
}

void SettlePoolSerial(SerialPoolRecord& pool, const std::string& serial, bool used) {
    std::lock_guard<std::mutex> lock(pool.Shared->Mutex);
    auto out = pool.Out.find(serial);
    if (out == pool.Out.end()) return;
    if (!used) pool.Returned.insert(out->second);
    pool.Out.erase(out);
    Publish(pool);
}

void StopSerialPool(SerialPoolRecord& pool) {
    {
        std::lock_guard<std::mutex> lock(pool.Shared->WaitMutex);
        pool.Shared->Stopped = true;
    }
    pool.Shared->Wake.notify_all();
}

bool SerialPoolExchangesEnded(std::chrono::seconds patience) {
    const auto end = std::chrono::steady_clock::now() + patience;
    while (ExchangesAway > 0) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string PoolLowWarning(SerialPoolRecord& pool) {
    std::uint64_t left = pool.Shared->Left;
    if (pool.Settings.LowWater <= 0 || left >= static_cast<std::uint64_t>(pool.Settings.LowWater)) return {};
    return "Serial pool " + pool.Settings.Name + " is running low: " + std::to_string(left) + " left";
}
