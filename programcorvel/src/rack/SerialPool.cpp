#include "rack/SerialPool.h"

#include "messagelog/DiagnosticLog.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "rack/RackSettings.h"
#include "record/RecordCsv.h"
#include "record/RecordLocation.h"
#include "register/RegisterDb.h"
#include "register/RegisterPools.h"
#include "register/RegisterSettings.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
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

bool Connected(SerialPoolRecord& pool, Odbc::Outcome& outcome) {
    if (pool.Db.Handle) return true;
    outcome = Odbc::Connect(pool.Db, pool.ConnectionString, pool.TimeoutSeconds);
    // A register of a newer tool's schema gives this bench no number: its benches may count otherwise.
    if (outcome.Ok) outcome = RegisterSchemaNotNewer(pool.Db);
    if (outcome.Ok) outcome = EnsurePoolsTable(pool.Db);
    if (outcome.Ok) return true;
    Odbc::Disconnect(pool.Db);
    return false;
}

// The register's row of the pool, made from the settings when absent.
Odbc::Outcome MeetRegister(SerialPoolRecord& pool) {
    Odbc::Outcome outcome;
    if (!Connected(pool, outcome)) return outcome;
    RegisterPool row;
    const PoolSettings& settings = pool.Settings;
    if (pool.Created) {
        bool found = false;
        outcome = ReadRegisterPool(pool.Db, settings.Name, row, found);
        if (outcome.Ok && !found) outcome = {false, "02000", "the register has no pool of that name"};
    } else {
        outcome = EnsurePoolInRegister(pool.Db, settings.Name, settings.Pattern, settings.First, settings.Last, row);
    }
    if (outcome.Lost()) Odbc::Disconnect(pool.Db);
    if (!outcome.Ok) return outcome;
    pool.Created = true;
    pool.RegisterLeft = row.Next > row.Last ? 0 : row.Last - row.Next + 1;
    if (pool.Next >= pool.End) pool.Settings.Pattern = row.Pattern;  // a lease keeps the pattern it was leased with
    pool.Settings.Last = row.Last;
    return outcome;
}

bool Lease(SerialPoolRecord& pool, std::string& problem) {
    Odbc::Outcome outcome;
    if (!pool.Created) outcome = MeetRegister(pool);
    if (outcome.Ok && Connected(pool, outcome)) {
        std::uint64_t from = 0, to = 0;
        RegisterPool row;
        outcome = LeaseFromRegister(pool.Db, pool.Settings.Name, static_cast<std::uint64_t>(pool.Settings.LeaseSize),
                                    from, to, row);
        if (outcome.Ok) {
            pool.RegisterLeft = row.Next > row.Last ? 0 : row.Last - row.Next + 1;
            if (from == to) {
                problem = "Serial pool " + pool.Settings.Name + " is used up: no number is left in the register";
                pool.Fault = PoolFault::UsedUp;
                return false;
            }
            pool.Settings.Pattern = row.Pattern;
            pool.Settings.Last = row.Last;
            pool.Next = from;
            pool.End = to;
            // Leased in the register: no other bench gets them now. The take that follows keeps
            // the lease on disk; a crash before that only leaves a gap.
            LOG_INFO("Serial pool {}: numbers {} to {} leased from the register", pool.Settings.Name, from, to - 1);
            return true;
        }
    }
    if (outcome.Lost()) Odbc::Disconnect(pool.Db);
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
    if (pool.InRegister) MeetRegister(pool);  // else the count of its last answer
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

std::string PoolLowWarning(SerialPoolRecord& pool) {
    std::uint64_t left = pool.Shared->Left;
    if (pool.Settings.LowWater <= 0 || left >= static_cast<std::uint64_t>(pool.Settings.LowWater)) return {};
    return "Serial pool " + pool.Settings.Name + " is running low: " + std::to_string(left) + " left";
}
