#include "register/Register.h"

#include "messagelog/DiagnosticLog.h"
#include "messagelog/LogWindow.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/SlicedWait.h"
#include "record/RecordCsv.h"
#include "register/Odbc.h"
#include "register/RegisterDb.h"
#include "register/RegisterJournal.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

const char* const SerialReserved = "reserved";
const char* const SerialVerified = "verified";
const char* const SerialFailed = "failed";
const char* const SerialStopped = "stopped";

SerialRegisterState SerialRegister;

namespace {

using Clock = std::chrono::steady_clock;
using Fields = JournalEntry;

struct Request {
    bool Reserve = false;
    Fields Args;  // query: serial, guid; reserve: the reservation's journal entry
    unsigned Ticket = 0;
    int TimeoutSeconds = 2;  // each statement's
};

// What the GUI thread and the worker share, under Mutex. The worker holds it too, so a
// worker left to a silent server at stop still has it when it wakes; it then touches no file.
struct Shared {
    std::mutex Mutex;
    std::condition_variable Wake;      // the worker has something to do
    std::condition_variable Progress;  // an answer, an entry delivered, the worker ended
    bool Stopping = false, Ended = false, Left = false;
    RegisterSettings Settings;
    int TimeoutSeconds = 2;
    std::chrono::milliseconds RetryInterval{2000};
    std::string JournalPath, SetAsidePath;
    std::deque<Fields> Outbox;
    bool Up = false, Poke = false, ReportedDown = false, ColumnsChecked = false;
    std::string Problem, DownSince;
    Clock::time_point RetryAt{};
    std::optional<Request> Pending;
    unsigned NextTicket = 1, AnsweredTicket = 0, ServingTicket = 0;
    unsigned Attempts = 0;  // the worker's rounds, for a stop that waits for one more
    RegisterAnswer Answer;
    std::vector<std::string> Messages;  // for the message log, taken by the GUI thread
    std::vector<std::string> Conflicts;
    SetAsideEntries SetAside;
    std::shared_ptr<Odbc::Running> Active;  // the worker's running statement, for a cancel
};

// The GUI thread's side of the register.
struct Registry {
    std::shared_ptr<Shared> State = std::make_shared<Shared>();
    std::thread Worker;
    bool On = false;
    std::string SettingsProblem;
};
Registry R;

std::string Describe(const Shared& s, const Odbc::Outcome& outcome) {
    return WithoutPassword(outcome.State + ": " + outcome.Message, s.Settings);
}

// ---- what runs on the worker ------------------------------------------------------------

void NoteDown(Shared& s, const Odbc::Outcome& problem) {
    std::lock_guard<std::mutex> lock(s.Mutex);
    std::string text = problem.State.rfind("28", 0) == 0
                           ? "the register refused the login (" + Describe(s, problem) + ")"
                           : Describe(s, problem);
    if (s.Up || !s.ReportedDown || text != s.Problem) {
        LOG_ERROR("Serial register: {}", text);
        if (s.Up || !s.ReportedDown)
            s.Messages.push_back("**WARNING**:The serial register can't be used: " + text +
                                 ". Only this bench's record is checked; runs wait in " + s.JournalPath +
                                 " for the register. Settings: " + s.Settings.Path);
        s.ReportedDown = true;
    }
    if (s.Up || s.DownSince.empty()) s.DownSince = LocalTimestamp();
    s.Up = false;
    s.Problem = text;
    s.RetryAt = Clock::now() + s.RetryInterval;
}

void NoteUp(Shared& s) {
    std::lock_guard<std::mutex> lock(s.Mutex);
    if (!s.Up) {
        LOG_INFO("Serial register reached");
        if (s.ReportedDown) s.Messages.push_back("**INFO**:The serial register can be reached again.");
    }
    s.Up = true;
    s.ReportedDown = false;
    s.Problem.clear();
    s.DownSince.clear();
}

// Once a start: columns the tables lack or hold narrower, named with the statement that mends them.
void CheckColumns(Shared& s, Odbc::Connection& connection) {
    {
        std::lock_guard<std::mutex> lock(s.Mutex);
        if (s.ColumnsChecked) return;
        s.ColumnsChecked = true;
    }
    auto problems = RegisterColumnProblems(connection);
    std::lock_guard<std::mutex> lock(s.Mutex);
    for (const auto& statement : problems) {
        LOG_ERROR("Serial register: a column the tool writes is missing or too narrow; have it mended with: {}",
                  statement);
        s.Messages.push_back("**WARNING**:The serial register's tables do not take all the tool writes: have them "
                             "mended with: " + statement);
    }
}

// An entry dealt with: out of the journal; one the server rejected is set aside.
void Finish(Shared& s, const Fields& entry, const Odbc::Outcome& outcome) {
    std::lock_guard<std::mutex> lock(s.Mutex);
    if (s.Left) return;
    auto at = std::find_if(s.Outbox.begin(), s.Outbox.end(),
                           [&](const Fields& waiting) { return waiting[0] == entry[0] && waiting[1] == entry[1]; });
    if (at == s.Outbox.end()) return;
    s.Outbox.erase(at);
    if (!outcome.Ok) {
        std::string reason = WithoutPassword(outcome.Message, s.Settings);
        SetAsideEntry(s.SetAsidePath, entry, outcome.State, reason);
        LOG_ERROR("Serial register: the {} entry of run {} was rejected ({}: {}); it is set aside in {}", entry[0],
                  entry[1], outcome.State, reason, s.SetAsidePath);
        ++s.SetAside.Count;
        s.SetAside.Reason = outcome.State + ": " + reason;
    }
    if (s.Outbox.empty()) {
        std::error_code ignored;
        std::filesystem::remove(s.JournalPath, ignored);
    } else {
        AppendJournal(s.JournalPath, {KindDone, entry[0], entry[1]});
    }
    s.Progress.notify_all();
}

Odbc::Outcome DeliverEntry(Shared& s, Odbc::Connection& connection, const Fields& entry) {
    if (entry[0] == KindReserve) {
        RegisterDbAnswer reserved = ReserveInRegister(connection, ReservationOf(entry));
        if (reserved.Db.Ok && reserved.Answer.Reply == RegisterReply::Held)
            LOG_ERROR("Serial register: the waiting reservation of serial {} (run {}) found it taken: {}", entry[2],
                      entry[1], HolderText(reserved.Answer.Holder));
        return reserved.Db;
    }
    DeliveredOutcome delivered = DeliverOutcome(connection, entry);
    // A conflict counts once, when the run's row goes in (or is rejected and set aside).
    if (!delivered.Db.Passing() && !delivered.InAlready && !delivered.Conflict.empty()) {
        const std::string &runId = entry[1], &serial = entry[2], &state = entry[3];
        const std::string &guid = entry[OutcomeHead + 2], &name = entry[OutcomeHead + 3];
        LOG_ERROR("Serial register conflict: serial {} of run {} ({}, GUID {}, {}): {}", serial, runId, name, guid,
                  state, delivered.Conflict);
        if (state != SerialFailed) {
            std::string text = "Serial number " + serial + " went into " + name + " (GUID " + guid + ") on " +
                               entry[OutcomeHead] + " while the serial register could not be reached, but " +
                               delivered.Conflict;
            std::lock_guard<std::mutex> lock(s.Mutex);
            s.Conflicts.push_back(text);
            s.Messages.push_back("**WARNING**:Serial register conflict: " + text);
        }
    }
    return delivered.Db;
}

// Delivers one entry: not Ok only when the register is lost or late (the entry stays first
// in line); an entry the server rejects otherwise is set aside and the rest go on.
Odbc::Outcome DeliverOne(Shared& s, Odbc::Connection& connection, const Fields& entry) {
    Odbc::Outcome outcome = DeliverEntry(s, connection, entry);
    if (outcome.Passing()) return outcome;
    Finish(s, entry, outcome);
    return {};
}

// A live request, before the journal's backlog; a reservation after the journal's own
// reservations of the same serial, which were made first.
RegisterDbAnswer Serve(Shared& s, Odbc::Connection& connection, const Request& request) {
    RegisterDbAnswer served;
    if (request.Reserve) {
        std::vector<Fields> earlier;
        {
            std::lock_guard<std::mutex> lock(s.Mutex);
            for (const auto& entry : s.Outbox)
                if (entry[0] == KindReserve && entry[2] == request.Args[2]) earlier.push_back(entry);
        }
        for (const auto& entry : earlier) {
            served.Db = DeliverOne(s, connection, entry);
            if (!served.Db.Ok) return served;
        }
        served = ReserveInRegister(connection, ReservationOf(request.Args));
    } else {
        served = QueryRegister(connection, request.Args[0], request.Args[1]);
    }
    if (!served.Db.Ok && !served.Db.Passing()) {
        served.Answer = {RegisterReply::Rejected, {}, Describe(s, served.Db)};
        LOG_ERROR("Serial register: the {} of serial {} was refused: {}", request.Reserve ? "reservation" : "question",
                  request.Reserve ? request.Args[2] : request.Args[0], served.Answer.Problem);
        served.Db = {};  // the register answered
    }
    return served;
}

void WorkerMain(std::shared_ptr<Shared> shared) {
    Shared& s = *shared;
    Odbc::Connection connection;
    bool schemaReady = false;
    std::unique_lock<std::mutex> lock(s.Mutex);
    s.Active = connection.Active;
    while (!s.Left) {
        bool due = (!s.Outbox.empty() || s.Poke) && Clock::now() >= s.RetryAt;
        if (!s.Pending && !due) {
            if (s.Stopping) break;
            if (!s.Outbox.empty() || s.Poke)
                s.Wake.wait_until(lock, s.RetryAt);
            else
                s.Wake.wait(lock);
            continue;
        }
        s.Poke = false;
        std::optional<Request> request;
        request.swap(s.Pending);
        s.ServingTicket = request ? request->Ticket : 0;
        const std::string connectionString = s.Settings.ConnectionString;
        const int timeout = s.TimeoutSeconds;
        lock.unlock();

        Odbc::Outcome state;
        if (!connection.Handle) {
            schemaReady = false;
            state = Odbc::Connect(connection, connectionString, timeout);
        }
        // A reservation waits as long as the settings let it, from the first statement on.
        connection.TimeoutSeconds = request ? std::max(timeout, request->TimeoutSeconds) : timeout;
        if (state.Ok && !schemaReady) {
            state = EnsureRegisterSchema(connection);
            schemaReady = state.Ok;
            if (schemaReady) CheckColumns(s, connection);
        }
        RegisterAnswer answer{state.Late() ? RegisterReply::Late : RegisterReply::Unreachable, {}, {}};
        bool connected = state.Ok;
        if (connected) {
            if (request) {
                RegisterDbAnswer served = Serve(s, connection, *request);
                state = served.Db;
                answer = served.Db.Ok ? served.Answer
                                      : RegisterAnswer{served.Db.Lost() ? RegisterReply::Unreachable : RegisterReply::Late,
                                                       {},
                                                       {}};
            } else {
                Fields entry;
                {
                    std::lock_guard<std::mutex> guard(s.Mutex);
                    if (!s.Outbox.empty()) entry = s.Outbox.front();
                }
                if (!entry.empty()) state = DeliverOne(s, connection, entry);
            }
        }
        if (state.Lost() || (!connected && !state.Late())) {
            if (state.Lost()) Odbc::Disconnect(connection);
            NoteDown(s, state);
        } else {
            NoteUp(s);
            if (!state.Ok) {  // late or passing: the register is there; try again shortly
                std::lock_guard<std::mutex> guard(s.Mutex);
                s.RetryAt = Clock::now() + s.RetryInterval;
            }
        }

        lock.lock();
        ++s.Attempts;
        if (request) s.AnsweredTicket = request->Ticket;
        if (request) s.Answer = answer;
        s.ServingTicket = 0;
        s.Progress.notify_all();
    }
    bool left = s.Left;
    lock.unlock();
    if (!left) Odbc::Disconnect(connection);
    lock.lock();
    s.Ended = true;
    s.Progress.notify_all();
}

// ---- the GUI thread's side --------------------------------------------------------------

// Waits for the worker's answer up to `wait` (the window answering meanwhile); after the
// first `AnswerWait`, `waitingLine` goes into the message log. No answer in time: the
// request is withdrawn, or its running statement cancelled, and the answer is Late.
RegisterAnswer Ask(Request request, std::chrono::milliseconds wait, const std::string& waitingLine) {
    std::shared_ptr<Shared> shared = R.State;
    Shared& s = *shared;
    std::unique_lock<std::mutex> lock(s.Mutex);
    if (!s.Up && s.ReportedDown && Clock::now() < s.RetryAt) {
        s.Poke = true;  // answer at once; the worker tries again when it is time
        s.Wake.notify_all();
        return {RegisterReply::Unreachable, {}, {}};
    }
    request.Ticket = s.NextTicket++;
    const unsigned ticket = request.Ticket;
    s.Pending = std::move(request);
    s.Wake.notify_all();
    lock.unlock();

    auto answered = [&](int sliceMs) {
        std::unique_lock<std::mutex> slice(s.Mutex);
        return s.Progress.wait_for(slice, std::chrono::milliseconds(sliceMs), [&] { return s.AnsweredTicket == ticket; })
                   ? 1
                   : 0;
    };
    const auto first = std::min(wait, SerialRegister.AnswerWait);
    int got = Net::SlicedWait(static_cast<int>(first.count()), WaitHook.LookAtEvents, WaitSliceMs, answered);
    if (!got && wait > first) {
        if (!waitingLine.empty()) MessageLog->AddLog(waitingLine, "");
        got = Net::SlicedWait(static_cast<int>((wait - first).count()), WaitHook.LookAtEvents, WaitSliceMs, answered);
    }
    lock.lock();
    if (s.AnsweredTicket == ticket) return s.Answer;
    if (s.Pending && s.Pending->Ticket == ticket) {
        s.Pending.reset();
    } else if (s.ServingTicket == ticket) {
        // The cancel itself may wait on a silent server: it runs apart.
        std::thread([active = s.Active] { Odbc::Cancel(*active); }).detach();
    }
    LOG_ERROR("Serial register: no answer within {} ms", wait.count());
    return {RegisterReply::Late, {}, {}};
}

// Appends an entry to the journal and hands it to the worker; false when the journal could
// not take it (it still waits in memory).
bool Enqueue(const Fields& entry) {
    Shared& s = *R.State;
    std::lock_guard<std::mutex> lock(s.Mutex);
    bool written = AppendJournal(s.JournalPath, entry);
    s.Outbox.push_back(entry);
    s.Wake.notify_all();
    return written;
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
    R.SettingsProblem.clear();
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
        R.SettingsProblem = WithoutPassword(problem, settings);
        LOG_ERROR("{}", R.SettingsProblem);
        MessageLog->AddLog("**WARNING**:" + R.SettingsProblem +
                               ". The serial register is not used; only this bench's record is checked.",
                           "");
        return false;
    case SettingsResult::Read: break;
    }
    auto shared = std::make_shared<Shared>();
    Shared& s = *shared;
    {
        std::lock_guard<std::mutex> lock(R.State->Mutex);
        s.Conflicts = R.State->Conflicts;  // shown until acknowledged, whatever starts and stops
    }
    s.Settings = settings;
    s.TimeoutSeconds = SerialRegister.TimeoutSeconds;
    s.RetryInterval = SerialRegister.RetryInterval;
    std::string folder = SerialRegister.JournalFolder.empty() ? DirectoryOf(RecordPath()) : SerialRegister.JournalFolder;
    s.JournalPath = folder + Platform::PathSeparator + JournalName;
    s.SetAsidePath = folder + Platform::PathSeparator + SetAsideName;
    s.Outbox = LoadJournal(s.JournalPath);
    s.SetAside = LoadSetAside(s.SetAsidePath);
    s.Poke = true;  // reach it at once, so a wrong setting shows at start
    LOG_INFO("Serial register on: settings {}, bench {}, reserve-timeout {} s, offline {}", path, settings.Bench,
             settings.ReserveTimeoutSeconds, settings.OfflineJournal ? "journal" : "refuse");
    R.State = shared;
    R.On = true;
    R.Worker = std::thread(WorkerMain, shared);
    return true;
}

void StopSerialRegister() { StopSerialRegister(SerialRegister.StopWait); }

void StopSerialRegister(std::chrono::milliseconds limit) {
    R.On = false;
    if (!R.Worker.joinable()) return;
    std::shared_ptr<Shared> shared = R.State;
    Shared& s = *shared;
    const auto start = Clock::now();
    std::unique_lock<std::mutex> lock(s.Mutex);
    if (!s.Outbox.empty()) {  // the waiting entries' last chance, leaving time to end
        const unsigned before = s.Attempts;
        s.RetryAt = start;
        s.Wake.notify_all();
        s.Progress.wait_until(lock, start + limit * 2 / 3,
                              [&] { return s.Outbox.empty() || (!s.Up && s.Attempts != before); });
    }
    s.Stopping = true;
    s.Wake.notify_all();
    bool ended = s.Progress.wait_until(lock, start + limit, [&] { return s.Ended; });
    if (!ended) s.Left = true;
    lock.unlock();
    if (ended) {
        R.Worker.join();
        return;
    }
    LOG_ERROR("Serial register: the server did not answer within {} ms at stop; its worker is left to end by itself",
              limit.count());
    R.Worker.detach();
}

bool SerialRegisterOn() { return R.On; }

std::string SerialRegisterSettingsProblem() { return R.SettingsProblem; }

int SerialReserveTimeoutSeconds() { return R.State->Settings.ReserveTimeoutSeconds; }

RegisterAnswer QuerySerial(const std::string& serial, const std::string& guid) {
    if (!SerialRegisterOn()) return {};
    Request request{false, {RecordText(serial), RecordText(guid)}, 0, R.State->TimeoutSeconds};
    return Ask(request, SerialRegister.AnswerWait, "");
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
    const RegisterSettings& settings = R.State->Settings;  // fixed while the register is on
    Fields entry = {KindReserve,
                    runId,
                    RecordText(serial),
                    Fit(RecordText(guid), NameColumn),
                    Fit(RecordText(name), NameColumn),
                    Fit(RecordText(model), ShortColumn),
                    Fit(settings.Bench, NameColumn),
                    LocalTimestamp()};
    const int seconds = settings.ReserveTimeoutSeconds;
    RegisterAnswer answer =
        Ask({true, entry, 0, seconds}, std::chrono::seconds(seconds),
            "**INFO**:Waiting for the serial register to reserve serial number " + RecordText(serial) + " (up to " +
                std::to_string(seconds) + " s).");
    if (answer.Reply == RegisterReply::Unreachable) {
        if (!settings.OfflineJournal) return {RegisterReply::Offline, {}, {}};
        Enqueue(entry);
    }
    return answer;
}

void CompleteReservation(const std::string& runId, const std::string& serial, const RecordRow& row) {
    if (!SerialRegisterOn()) return;
    Fields entry = {KindOutcome, runId, serial.empty() ? std::string() : RecordText(serial),
                    serial.empty() ? std::string() : StateOf(row), LocalTimestamp(), R.State->Settings.Bench};
    for (const auto& cell : RecordRowFields(row)) entry.push_back(RecordText(cell));
    Enqueue(entry);
}

void SerialRegisterFrame() {
    std::vector<std::string> messages;
    {
        std::lock_guard<std::mutex> lock(R.State->Mutex);
        messages.swap(R.State->Messages);
    }
    for (const auto& message : messages) MessageLog->AddLog(message, "");
}

std::string SerialRegisterNotice() {
    Shared& s = *R.State;
    std::lock_guard<std::mutex> lock(s.Mutex);
    if (!R.On || s.Up || !s.ReportedDown) return {};
    std::string notice = "Serial register unreachable since " + s.DownSince + " (" + s.Problem + "): ";
    if (s.Outbox.empty()) return notice + "only this bench's record is checked";
    return notice + std::to_string(s.Outbox.size()) + (s.Outbox.size() == 1 ? " entry waits" : " entries wait") +
           " in the journal";
}

std::string SerialRegisterRejectedNotice() {
    Shared& s = *R.State;
    std::lock_guard<std::mutex> lock(s.Mutex);
    if (!R.On || s.SetAside.Count == 0) return {};
    return std::to_string(s.SetAside.Count) +
           (s.SetAside.Count == 1 ? " register entry was rejected: " : " register entries were rejected: ") +
           s.SetAside.Reason;
}

std::vector<std::string> SerialRegisterConflicts() {
    std::lock_guard<std::mutex> lock(R.State->Mutex);
    return R.State->Conflicts;
}

void AcknowledgeRegisterConflicts() {
    std::lock_guard<std::mutex> lock(R.State->Mutex);
    for (const auto& conflict : R.State->Conflicts) LOG_INFO("Serial register conflict acknowledged: {}", conflict);
    R.State->Conflicts.clear();
}

bool SerialRegisterDelivered(std::chrono::milliseconds limit) {
    Shared& s = *R.State;
    std::unique_lock<std::mutex> lock(s.Mutex);
    s.RetryAt = Clock::now();
    s.Wake.notify_all();
    return s.Progress.wait_for(lock, limit, [&] { return s.Outbox.empty(); });
}

void ResetSerialRegister() {
    StopSerialRegister();
    R.State = std::make_shared<Shared>();
    R.SettingsProblem.clear();
    LastCheck = {};
    SerialRegister = SerialRegisterState{};
}
