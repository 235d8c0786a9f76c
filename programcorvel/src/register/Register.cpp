#include "register/Register.h"

#include "messagelog/DiagnosticLog.h"
#include "messagelog/LogWindow.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "record/RecordCsv.h"
#include "register/Odbc.h"
#include "register/RegisterDb.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

const char* const SerialReserved = "reserved";
const char* const SerialVerified = "verified";
const char* const SerialFailed = "failed";
const char* const SerialStopped = "stopped";

SerialRegisterState SerialRegister;

namespace {

using Clock = std::chrono::steady_clock;
using Fields = std::vector<std::string>;

const char* const JournalName = "KMZ700PRG-register.journal";
// Kinds of journal lines: a reservation, a run's outcome with its row, and the mark that
// one of them is in the register.
const char* const KindReserve = "reserve";
const char* const KindOutcome = "outcome";
const char* const KindDone = "done";
constexpr std::size_t OutcomeHead = 6;  // kind, run id, serial, state, time, bench; then the row

// Column sizes; longer values are cut to them, so no entry can be refused for its length.
constexpr std::size_t ShortColumn = 64, NameColumn = 255, RunColumn = 1000;

struct Request {
    bool Reserve = false;
    Fields Args;  // query: serial, guid; reserve: run id, serial, guid, name, model, bench, time
    unsigned Ticket = 0;
};

// What the GUI thread and the worker share, under Mutex.
struct Shared {
    std::mutex Mutex;
    std::condition_variable Wake;      // the worker has something to do
    std::condition_variable Progress;  // an answer, or an entry delivered
    std::thread Worker;
    bool On = false, Stopping = false;
    RegisterSettings Settings;
    std::string JournalPath;
    std::deque<Fields> Outbox;
    bool Up = false, Poke = false, ReportedDown = false;
    std::string Problem, DownSince;
    Clock::time_point RetryAt{};
    std::optional<Request> Pending;
    unsigned NextTicket = 1, AnsweredTicket = 0;
    RegisterAnswer Answer;
    std::vector<std::string> Messages;  // for the message log, taken by the GUI thread
    std::vector<std::string> Conflicts;
};
Shared S;

// The first `limit` characters of a UTF-8 text.
std::string Fit(const std::string& text, std::size_t limit) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && characters++ == limit) return text.substr(0, i);
    return text;
}

std::string Hidden(const std::string& text) { return WithoutPassword(text, S.Settings); }

std::string Describe(const Odbc::Outcome& outcome) { return Hidden(outcome.State + ": " + outcome.Message); }

bool IntegrityViolation(const Odbc::Outcome& outcome) { return !outcome.Ok && outcome.State.rfind("23", 0) == 0; }

// The record's columns in the runs table, each with its place in the record's row; the run id
// is the table's key already.
struct RunsColumn {
    std::string Name;
    std::size_t Field;
};
const std::vector<RunsColumn>& RunColumns() {
    static const std::vector<RunsColumn> columns = [] {
        std::vector<RunsColumn> named;
        const auto& names = RecordColumnNames();
        for (std::size_t i = 0; i < names.size(); ++i) {
            std::string name = names[i];
            for (char& c : name)
                if (c == ' ') c = '_';
            if (name == "run_id") continue;
            named.push_back({name == "time" ? "run_time" : name, i});  // TIME is a keyword of SQL
        }
        return named;
    }();
    return columns;
}

// ---- what runs on the worker ------------------------------------------------------------

}  // namespace

Odbc::Outcome EnsureRegisterSchema(Odbc::Connection& connection) {
    std::string runColumns;
    for (const auto& column : RunColumns()) runColumns += ", " + column.Name + " VARCHAR(1000)";
    const std::pair<const char*, std::string> tables[] = {
        {"kmz700_serials",
         "CREATE TABLE kmz700_serials (serial VARCHAR(64) NOT NULL PRIMARY KEY, guid VARCHAR(255) NOT NULL, "
         "name VARCHAR(255) NOT NULL, model VARCHAR(64) NOT NULL, bench VARCHAR(255) NOT NULL, "
         "state VARCHAR(16) NOT NULL, run_id VARCHAR(64) NOT NULL, reserved_at VARCHAR(64) NOT NULL, "
         "updated_at VARCHAR(64) NOT NULL)"},
        {"kmz700_runs", "CREATE TABLE kmz700_runs (run_id VARCHAR(64) NOT NULL PRIMARY KEY, bench VARCHAR(255) "
                        "NOT NULL, conflict VARCHAR(1000)" + runColumns + ")"}};
    for (const auto& [table, create] : tables) {
        std::string probe = std::string("SELECT 1 FROM ") + table + " WHERE 1 = 0";
        Odbc::Outcome found = Odbc::Execute(connection, probe, {});
        Odbc::Rollback(connection);
        if (found.Ok) continue;
        if (found.Lost()) return found;
        Odbc::Outcome made = Odbc::Execute(connection, create, {});
        if (made.Ok) made = Odbc::Commit(connection);
        if (made.Ok) {
            LOG_INFO("Serial register: table {} created", table);
            continue;
        }
        Odbc::Rollback(connection);
        // Another bench may have made it meanwhile.
        found = Odbc::Execute(connection, probe, {});
        Odbc::Rollback(connection);
        if (!found.Ok) {
            LOG_ERROR("Serial register: table {} could not be made ({}: {}); have it made with: {}", table, made.State,
                      made.Message, create);
            return made;
        }
    }
    return {};
}

namespace {

using DbAnswer = RegisterDbAnswer;

RegisterHolder Holder(const Fields& row) { return {row[0], row[1], row[2], row[3], row[4]}; }

bool Holds(const std::string& state) { return state != SerialFailed; }

const char* const HolderQuery =
    "SELECT guid, name, bench, state, updated_at, run_id FROM kmz700_serials WHERE serial = ?";

}  // namespace

RegisterDbAnswer QueryRegister(Odbc::Connection& connection, const std::string& serial, const std::string& guid) {
    Odbc::Rows rows;
    RegisterDbAnswer result;
    result.Db = Odbc::Execute(connection, HolderQuery, {serial}, &rows);
    Odbc::Rollback(connection);
    if (result.Db.Ok && !rows.empty() && rows[0][0] != guid && Holds(rows[0][3]))
        result.Answer = {RegisterReply::Held, Holder(rows[0])};
    return result;
}

// One transaction: the serial becomes this run's unless another loudspeaker holds it. The
// unique serial decides between benches that try at once: the loser's insert fails and it
// reads the winner's row on the next round.
RegisterDbAnswer ReserveInRegister(Odbc::Connection& connection, const Reservation& r) {
    const std::string &runId = r.RunId, &serial = r.Serial, &guid = r.Guid, &name = r.Name, &model = r.Model,
                      &bench = r.Bench, &time = r.Time;
    RegisterDbAnswer result;
    for (int round = 0; round < 4; ++round) {
        Odbc::Rows rows;
        result.Db = Odbc::Execute(connection, HolderQuery, {serial}, &rows);
        if (!result.Db.Ok) break;
        if (!rows.empty()) {
            const Fields& held = rows[0];
            if (held[5] == runId) {  // delivered before: this reservation is in already
                result.Db = Odbc::Commit(connection);
                return result;
            }
            if (held[0] != guid && Holds(held[3])) {
                Odbc::Rollback(connection);
                result.Answer = {RegisterReply::Held, Holder(held)};
                return result;
            }
            long changed = 0;
            result.Db = Odbc::Execute(connection,
                                      "UPDATE kmz700_serials SET guid = ?, name = ?, model = ?, bench = ?, state = ?, "
                                      "run_id = ?, reserved_at = ?, updated_at = ? WHERE serial = ? AND run_id = ?",
                                      {guid, name, model, bench, SerialReserved, runId, time, time, serial, held[5]},
                                      nullptr, &changed);
            if (!result.Db.Ok) break;
            if (changed != 1) {
                Odbc::Rollback(connection);
                continue;
            }
        } else {
            result.Db = Odbc::Execute(connection,
                                      "INSERT INTO kmz700_serials (serial, guid, name, model, bench, state, run_id, "
                                      "reserved_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                      {serial, guid, name, model, bench, SerialReserved, runId, time, time});
            if (IntegrityViolation(result.Db)) {
                Odbc::Rollback(connection);
                continue;
            }
            if (!result.Db.Ok) break;
        }
        result.Db = Odbc::Commit(connection);
        if (IntegrityViolation(result.Db)) continue;
        return result;
    }
    Odbc::Rollback(connection);
    if (result.Db.Ok) result.Db = {false, "40001", "the serial number's row kept changing"};
    return result;
}

namespace {

Reservation ReservationOf(const Fields& args) { return {args[0], args[1], args[2], args[3], args[4], args[5], args[6]}; }

std::string HolderText(const RegisterHolder& holder) {
    return "bench " + holder.Bench + " holds it for " + holder.Name + " (GUID " + holder.Guid + ", " + holder.State +
           ", since " + holder.Time + ")";
}

// The outcome's reservation state and the run's row, in one transaction; a row that is in
// already (its run id is) leaves everything as it is.
Odbc::Outcome DeliverOutcome(Odbc::Connection& connection, const Fields& entry) {
    const std::string &runId = entry[1], &serial = entry[2], &state = entry[3], &time = entry[4],
                      &bench = entry[5];
    std::string conflict;
    if (!serial.empty()) {
        long changed = 0;
        Odbc::Outcome updated =
            Odbc::Execute(connection, "UPDATE kmz700_serials SET state = ?, updated_at = ? WHERE serial = ? AND run_id = ?",
                          {state, time, serial, runId}, nullptr, &changed);
        if (!updated.Ok) {
            Odbc::Rollback(connection);
            return updated;
        }
        if (changed == 0) {
            Odbc::Rows rows;
            Odbc::Outcome read = Odbc::Execute(connection, HolderQuery, {serial}, &rows);
            if (!read.Ok) {
                Odbc::Rollback(connection);
                return read;
            }
            conflict = rows.empty() ? "the register has no reservation of it" : HolderText(Holder(rows[0]));
        }
    }
    std::string sql = "INSERT INTO kmz700_runs (run_id, bench, conflict";
    std::string marks = "?, ?, ?";
    Fields values = {runId, Fit(bench, NameColumn), conflict.empty() ? std::string() : Fit(conflict, RunColumn)};
    for (const auto& column : RunColumns()) {
        sql += ", " + column.Name;
        marks += ", ?";
        values.push_back(Fit(entry[OutcomeHead + column.Field], RunColumn));
    }
    sql += ") VALUES (" + marks + ")";
    Odbc::Outcome inserted = Odbc::Execute(connection, sql, values);
    if (IntegrityViolation(inserted)) {  // in already
        Odbc::Rollback(connection);
        return {};
    }
    if (inserted.Ok) inserted = Odbc::Commit(connection);
    if (!inserted.Ok) {
        Odbc::Rollback(connection);
        return inserted;
    }
    if (!conflict.empty()) {
        const std::string& guid = entry[OutcomeHead + 2];
        const std::string& name = entry[OutcomeHead + 3];
        LOG_ERROR("Serial register conflict: serial {} of run {} ({}, GUID {}, {}): {}", serial, runId, name, guid,
                  state, conflict);
        if (state != SerialFailed) {
            std::string text = "Serial number " + serial + " went into " + name + " (GUID " + guid + ") on " +
                               entry[OutcomeHead] + " while the serial register could not be reached, but " + conflict;
            std::lock_guard<std::mutex> lock(S.Mutex);
            S.Conflicts.push_back(text);
            S.Messages.push_back("**WARNING**:Serial register conflict: " + text);
        }
    }
    return {};
}

Odbc::Outcome Deliver(Odbc::Connection& connection, const Fields& entry) {
    if (entry[0] == KindOutcome) return DeliverOutcome(connection, entry);
    DbAnswer reserved = ReserveInRegister(connection, ReservationOf(Fields(entry.begin() + 1, entry.end())));
    if (reserved.Db.Ok && reserved.Answer.Reply == RegisterReply::Held)
        LOG_ERROR("Serial register: the waiting reservation of serial {} (run {}) found it taken: {}", entry[2], entry[1],
                  HolderText(reserved.Answer.Holder));
    return reserved.Db;
}

void AppendJournalLine(const Fields& fields) {
    auto written = Platform::AppendSynced(S.JournalPath, "", CsvLine(fields));
    if (!written.Ok()) LOG_ERROR("Serial register journal {} could not be written: error {}", S.JournalPath, written.Error);
}

// Delivers the journal's entries, oldest first, until it is empty or one fails.
Odbc::Outcome Drain(Odbc::Connection& connection) {
    while (true) {
        Fields entry;
        {
            std::lock_guard<std::mutex> lock(S.Mutex);
            if (S.Outbox.empty()) return {};
            entry = S.Outbox.front();
        }
        Odbc::Outcome delivered = Deliver(connection, entry);
        if (!delivered.Ok) return delivered;
        std::lock_guard<std::mutex> lock(S.Mutex);
        S.Outbox.pop_front();
        if (S.Outbox.empty()) {
            std::error_code ignored;
            std::filesystem::remove(S.JournalPath, ignored);
        } else {
            AppendJournalLine({KindDone, entry[0], entry[1]});
        }
        S.Progress.notify_all();
    }
}

void NoteDown(const Odbc::Outcome& problem) {
    std::lock_guard<std::mutex> lock(S.Mutex);
    std::string text = problem.State.rfind("28", 0) == 0 ? "the register refused the login (" + Describe(problem) + ")"
                                                         : Describe(problem);
    if (S.Up || !S.ReportedDown || text != S.Problem) {
        LOG_ERROR("Serial register: {}", text);
        if (S.Up || !S.ReportedDown)
            S.Messages.push_back("**WARNING**:The serial register can't be used: " + text +
                                 ". Only this bench's record is checked; runs wait in " + S.JournalPath +
                                 " for the register. Settings: " + S.Settings.Path);
        S.ReportedDown = true;
    }
    if (S.Up || S.DownSince.empty()) S.DownSince = LocalTimestamp();
    S.Up = false;
    S.Problem = text;
    S.RetryAt = Clock::now() + SerialRegister.RetryInterval;
}

void NoteUp() {
    std::lock_guard<std::mutex> lock(S.Mutex);
    if (!S.Up) {
        LOG_INFO("Serial register reached");
        if (S.ReportedDown) S.Messages.push_back("**INFO**:The serial register can be reached again.");
    }
    S.Up = true;
    S.ReportedDown = false;
    S.Problem.clear();
    S.DownSince.clear();
}

void WorkerMain() {
    Odbc::Connection connection;
    bool schemaReady = false;
    std::unique_lock<std::mutex> lock(S.Mutex);
    while (true) {
        bool due = (!S.Outbox.empty() || S.Poke) && Clock::now() >= S.RetryAt;
        if (!S.Pending && !due) {
            if (S.Stopping) break;
            if (!S.Outbox.empty() || S.Poke)
                S.Wake.wait_until(lock, S.RetryAt);
            else
                S.Wake.wait(lock);
            continue;
        }
        S.Poke = false;
        const std::string connectionString = S.Settings.ConnectionString;
        const int timeout = SerialRegister.TimeoutSeconds;
        lock.unlock();

        Odbc::Outcome state;
        if (!connection.Handle) {
            schemaReady = false;
            state = Odbc::Connect(connection, connectionString, timeout);
        }
        if (state.Ok && !schemaReady) {
            state = EnsureRegisterSchema(connection);
            schemaReady = state.Ok;
        }
        if (state.Ok) state = Drain(connection);
        std::optional<Request> request;
        DbAnswer answer;
        answer.Answer.Reply = RegisterReply::Unreachable;
        if (state.Ok) {
            {
                std::lock_guard<std::mutex> guard(S.Mutex);
                request.swap(S.Pending);
            }
            if (request) {
                answer = request->Reserve ? ReserveInRegister(connection, ReservationOf(request->Args))
                                          : QueryRegister(connection, request->Args[0], request->Args[1]);
                state = answer.Db;
                if (!state.Ok) answer.Answer.Reply = RegisterReply::Unreachable;
            }
        }
        if (!state.Ok) {
            if (state.Lost() || !connection.Handle) Odbc::Disconnect(connection);
            NoteDown(state);
        } else {
            NoteUp();
        }

        lock.lock();
        if (!request && S.Pending) request.swap(S.Pending);  // not served: the register is down
        if (request) {
            S.AnsweredTicket = request->Ticket;
            S.Answer = answer.Answer;
        }
        S.Progress.notify_all();
    }
    lock.unlock();
    Odbc::Disconnect(connection);
}

// ---- the GUI thread's side --------------------------------------------------------------

RegisterAnswer Ask(Request request) {
    std::unique_lock<std::mutex> lock(S.Mutex);
    if (!S.Up && S.ReportedDown && Clock::now() < S.RetryAt) {
        S.Poke = true;  // answer at once; the worker tries again when it is time
        S.Wake.notify_all();
        return {RegisterReply::Unreachable, {}};
    }
    request.Ticket = S.NextTicket++;
    const unsigned ticket = request.Ticket;
    S.Pending = std::move(request);
    S.Wake.notify_all();
    if (S.Progress.wait_for(lock, SerialRegister.AnswerWait, [&] { return S.AnsweredTicket == ticket; }))
        return S.Answer;
    if (S.Pending && S.Pending->Ticket == ticket) S.Pending.reset();
    LOG_ERROR("Serial register: no answer within {} ms", SerialRegister.AnswerWait.count());
    return {RegisterReply::Unreachable, {}};
}

// Appends an entry to the journal and hands it to the worker; false when the journal could
// not take it (it still waits in memory).
bool Enqueue(const Fields& entry) {
    std::lock_guard<std::mutex> lock(S.Mutex);
    auto written = Platform::AppendSynced(S.JournalPath, "", CsvLine(entry));
    if (!written.Ok())
        LOG_ERROR("Serial register journal {} could not be written: error {}", S.JournalPath, written.Error);
    S.Outbox.push_back(entry);
    S.Wake.notify_all();
    return written.Ok();
}

// Entries a former run left in the journal, less those marked as delivered.
void LoadJournal() {
    std::ifstream file(S.JournalPath, std::ios::binary);
    if (!file) return;
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::set<std::pair<std::string, std::string>> done;
    std::vector<Fields> entries;
    int skipped = 0;
    Fields fields;
    ForEachLine(text, [&](std::string_view line, bool) {
        if (line.empty()) return;
        bool whole = ParseCsvLine(line, fields);
        if (whole && fields.size() == 3 && fields[0] == KindDone)
            done.insert({fields[1], fields[2]});
        else if (whole && fields.size() == 8 && fields[0] == KindReserve)
            entries.push_back(fields);
        else if (whole && fields.size() == OutcomeHead + RecordColumnNames().size() && fields[0] == KindOutcome)
            entries.push_back(fields);
        else
            ++skipped;
    });
    for (auto& entry : entries)
        if (!done.count({entry[0], entry[1]})) S.Outbox.push_back(std::move(entry));
    if (skipped) LOG_ERROR("Serial register journal {}: {} damaged lines were skipped", S.JournalPath, skipped);
    if (!S.Outbox.empty()) {
        LOG_INFO("Serial register journal {}: {} entries wait for the register", S.JournalPath, S.Outbox.size());
    } else {
        std::error_code ignored;
        std::filesystem::remove(S.JournalPath, ignored);
    }
}

// The record's rule: a serial possibly in the loudspeaker stays held.
std::string StateOf(const RecordRow& row) {
    switch (SerialHoldOf(row.SerialSent, row.SerialResult)) {
    case SerialHold::Verified: return SerialVerified;
    case SerialHold::Possibly: return SerialStopped;
    case SerialHold::Free: break;
    }
    return SerialFailed;
}

}  // namespace

bool StartSerialRegister() {
    StopSerialRegister();
    std::string path = SerialRegister.SettingsPath;
    if (path.empty()) {
        for (const auto& candidate : SettingsCandidates()) {
            std::error_code error;
            if (std::filesystem::exists(candidate, error)) {
                path = candidate;
                break;
            }
        }
        if (path.empty()) return false;
    }
    RegisterSettings settings;
    std::string problem;
    switch (ReadRegisterSettings(path, settings, problem)) {
    case SettingsResult::Absent: return false;
    case SettingsResult::Bad:
        LOG_ERROR("{}", Hidden(problem));
        MessageLog->AddLog("**WARNING**:" + WithoutPassword(problem, settings) +
                               ". The serial register is not used; only this bench's record is checked.",
                           "");
        return false;
    case SettingsResult::Read: break;
    }
    std::lock_guard<std::mutex> lock(S.Mutex);
    S.Settings = settings;
    std::string folder = SerialRegister.JournalFolder.empty() ? DirectoryOf(RecordPath()) : SerialRegister.JournalFolder;
    S.JournalPath = folder + Platform::PathSeparator + JournalName;
    LoadJournal();
    S.On = true;
    S.Stopping = false;
    S.Poke = true;  // reach it at once, so a wrong setting shows at start
    LOG_INFO("Serial register on: settings {}, bench {}", path, settings.Bench);
    S.Worker = std::thread(WorkerMain);
    return true;
}

void StopSerialRegister() {
    std::unique_lock<std::mutex> lock(S.Mutex);
    if (!S.Worker.joinable()) return;
    if (!S.Outbox.empty() && S.Up) {
        S.RetryAt = Clock::now();
        S.Wake.notify_all();
        S.Progress.wait_for(lock, std::chrono::seconds(2), [] { return S.Outbox.empty() || !S.Up; });
    }
    S.Stopping = true;
    S.Wake.notify_all();
    lock.unlock();
    S.Worker.join();
    lock.lock();
    S.On = false;
}

bool SerialRegisterOn() {
    std::lock_guard<std::mutex> lock(S.Mutex);
    return S.On;
}

RegisterAnswer QuerySerial(const std::string& serial, const std::string& guid) {
    if (!SerialRegisterOn()) return {};
    return Ask({false, {RecordText(serial), RecordText(guid)}});
}

namespace {
struct SerialCheck {
    bool Asked = false;
    std::string Serial, Guid;
    RegisterAnswer Answer;
};
SerialCheck LastCheck;  // GUI thread only
}  // namespace

RegisterAnswer CheckSerialOnce(const std::string& serial, const std::string& guid) {
    if (!LastCheck.Asked || LastCheck.Serial != serial || LastCheck.Guid != guid)
        LastCheck = {true, serial, guid, QuerySerial(serial, guid)};
    return LastCheck.Answer;
}

void ForgetSerialCheck() { LastCheck = {}; }

RegisterAnswer ReserveSerial(const std::string& runId, const std::string& serial, const std::string& guid,
                             const std::string& name, const std::string& model) {
    if (!SerialRegisterOn()) return {};
    Fields args = {runId,
                   RecordText(serial),
                   Fit(RecordText(guid), NameColumn),
                   Fit(RecordText(name), NameColumn),
                   Fit(RecordText(model), ShortColumn),
                   Fit(S.Settings.Bench, NameColumn),
                   LocalTimestamp()};
    RegisterAnswer answer = Ask({true, args});
    if (answer.Reply == RegisterReply::Unreachable) {
        Fields entry = {KindReserve};
        entry.insert(entry.end(), args.begin(), args.end());
        Enqueue(entry);
    }
    return answer;
}

void CompleteReservation(const std::string& runId, const std::string& serial, const RecordRow& row) {
    if (!SerialRegisterOn()) return;
    Fields entry = {KindOutcome, runId, serial.empty() ? std::string() : RecordText(serial),
                    serial.empty() ? std::string() : StateOf(row), LocalTimestamp(), S.Settings.Bench};
    for (const auto& cell : RecordRowFields(row)) entry.push_back(RecordText(cell));
    Enqueue(entry);
}

void SerialRegisterFrame() {
    std::vector<std::string> messages;
    {
        std::lock_guard<std::mutex> lock(S.Mutex);
        messages.swap(S.Messages);
    }
    for (const auto& message : messages) MessageLog->AddLog(message, "");
}

std::string SerialRegisterNotice() {
    std::lock_guard<std::mutex> lock(S.Mutex);
    if (!S.On || S.Up || !S.ReportedDown) return {};
    std::string notice = "Serial register unreachable since " + S.DownSince + " (" + S.Problem + "): ";
    if (S.Outbox.empty()) return notice + "only this bench's record is checked";
    return notice + std::to_string(S.Outbox.size()) + (S.Outbox.size() == 1 ? " entry waits" : " entries wait") +
           " in the journal";
}

std::vector<std::string> SerialRegisterConflicts() {
    std::lock_guard<std::mutex> lock(S.Mutex);
    return S.Conflicts;
}

void AcknowledgeRegisterConflicts() {
    std::lock_guard<std::mutex> lock(S.Mutex);
    for (const auto& conflict : S.Conflicts) LOG_INFO("Serial register conflict acknowledged: {}", conflict);
    S.Conflicts.clear();
}

bool SerialRegisterDelivered(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(S.Mutex);
    S.RetryAt = Clock::now();
    S.Wake.notify_all();
    return S.Progress.wait_for(lock, limit, [] { return S.Outbox.empty(); });
}

void ResetSerialRegister() {
    StopSerialRegister();
    std::lock_guard<std::mutex> lock(S.Mutex);
    S.On = S.Stopping = S.Up = S.Poke = S.ReportedDown = false;
    S.Settings = {};
    S.JournalPath.clear();
    S.Outbox.clear();
    S.Problem.clear();
    S.DownSince.clear();
    S.RetryAt = {};
    S.Pending.reset();
    S.Answer = {};
    S.Messages.clear();
    S.Conflicts.clear();
    LastCheck = {};
    SerialRegister = SerialRegisterState{};
}
