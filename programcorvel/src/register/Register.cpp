/*
 * Passes questions and reservations to a worker thread that talks to the register, and bounds the
 * wait for its answers. The two sides meet in one mutex-guarded Shared block: Ask leaves a
 * ticketed request in Pending and waits on Progress for that ticket's answer, while run outcomes,
 * and reservations made with the register unreachable, go through Enqueue into the journal file
 * and the Outbox. StartSerialRegister builds a new Shared and its worker, and StopSerialRegister
 * joins or abandons them. A run reserves first and completes later under the same run id, by which
 * the database code matches the two.
 */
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
#include "register/RegisterWorker.h"
#include "shared/Version.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

// These texts are stored in the serials table's state column and compared there, so changing one
// would change the meaning of rows already kept. The database code counts a serial as held in
// every state except the failed one.
const char* const SerialReserved = "reserved";
const char* const SerialVerified = "verified";
const char* const SerialFailed = "failed";
const char* const SerialStopped = "stopped";

// TimeoutSeconds, RetryInterval and JournalFolder are taken over when the register starts, so a
// later change waits for the next start; AnswerWait and StopWait are read at each use.
SerialRegisterState SerialRegister;

namespace {

using Clock = std::chrono::steady_clock;
using Fields = JournalEntry;
using RegisterWorker::Request;
using RegisterWorker::Shared;

struct Registry {
    // Never null: an idle block stands here before the first start, so the notices and conflict
    // lists can lock it with no register in use.
    std::shared_ptr<Shared> State = std::make_shared<Shared>();
    // One request at a time across threads: the worker holds one pending. Recursive, as the
    // window answers (draws frames) while its own request waits.
    std::recursive_mutex Asking;
    std::thread Worker;
    // Set as the last step before the worker is started and cleared first at stop, so callers are
    // turned away before the worker is told to end.
    bool On = false;
    // The problem handed to StartSerialRegister, when no worker was started; one found while the
    // worker runs is kept in Shared instead.
    std::string SettingsProblem;
    std::vector<std::shared_ptr<Shared>> LeftWorkers;  // stopped without waiting for a silent server
    std::string PasswordNotice;  // the password lies in clear (Windows)
};
Registry R;

// Waits for the worker's answer up to `wait` (the window answering meanwhile); after the
// first `AnswerWait`, `waitingLine` goes into the message log. No answer in time: the
// request is withdrawn, or its running statement cancelled, and the answer is Late.
RegisterAnswer Ask(Request request, std::chrono::milliseconds wait, const std::string& waitingLine,
                   const std::function<void(const std::string&)>& tell = {}) {
    // Lock order is Asking, then the Shared mutex. Asking is held for the whole wait, the Shared
    // mutex only for short steps, since the worker needs it to answer.
    std::lock_guard<std::recursive_mutex> turn(R.Asking);
    std::shared_ptr<Shared> shared = R.State;
    Shared& s = *shared;
    std::unique_lock<std::mutex> lock(s.Mutex);
    // Looked at again under the lock, as the problem may have turned up since the caller's
    // SerialRegisterOn. A refused link counts as unreachable, which lets ReserveSerial apply the
    // offline rule; another problem rejects the request.
    if (!s.SettingsProblem.empty())
        return {s.LinkRefused ? RegisterReply::Unreachable : RegisterReply::Rejected, {}, s.SettingsProblem};
    // Only a failure already reported, with its retry still ahead, is answered without waiting.
    // Before the first report the request goes to the worker, so the first try can still serve it.
    if (!s.Up && s.ReportedDown && Clock::now() < s.RetryAt) {
        s.Poke = true;  // answer at once; the worker tries again when it is time
        s.Wake.notify_all();
        return {RegisterReply::Unreachable, {}, {}};
    }
    // The ticket tells this request's answer from a late one to an earlier request that was given
    // up.
    request.Ticket = s.NextTicket++;
    const unsigned ticket = request.Ticket;
    s.Pending = std::move(request);
    s.Wake.notify_all();
    lock.unlock();

    // One slice of the wait: takes the mutex itself, so the caller must have released it, and
    // gives 1 once this ticket is answered and 0 when the slice runs out.
    auto answered = [&](int sliceMs) {
        std::unique_lock<std::mutex> slice(s.Mutex);
        return s.Progress.wait_for(slice, std::chrono::milliseconds(sliceMs), [&] { return s.AnsweredTicket == ticket; })
                   ? 1
                   : 0;
    };
    // Splits the wait in two. With AnswerWait at 900 ms, a 10 s reservation waits 900 ms silently,
    // then tells the waiting line and waits 9100 ms more; QuerySerial's wait equals AnswerWait, so
    // it has no second part and no line.
    const auto first = std::min(wait, SerialRegister.AnswerWait);
    if (!Net::SlicedWait(static_cast<int>(first.count()), WaitHook.LookAtEvents, WaitSliceMs, answered) &&
        wait > first) {
        if (!waitingLine.empty()) {
            if (tell)
                tell(waitingLine);
            else
                MessageLog->AddLog(waitingLine, "");
        }
        Net::SlicedWait(static_cast<int>((wait - first).count()), WaitHook.LookAtEvents, WaitSliceMs, answered);
    }
    lock.lock();
    // Checked once more under the lock, so an answer that came just after the last slice still
    // counts.
    if (s.AnsweredTicket == ticket) return s.Answer;
    // The worker has not taken the request yet, so removing it here means it will not be run.
    if (s.Pending && s.Pending->Ticket == ticket) {
        s.Pending.reset();
    } else if (s.ServingTicket == ticket) {
        // The cancel itself may wait on a silent server: it runs apart.
        ++s.Cancels;
        // The thread holds its own references to the Shared block and the running statement, so
        // both outlive a restart of the register. Cancels is counted up before it starts, which
        // lets ResetSerialRegister wait for it.
        std::thread([shared, active = s.Active] {
            Odbc::Cancel(*active);
            std::lock_guard<std::mutex> done(shared->Mutex);
            --shared->Cancels;
            shared->Progress.notify_all();
        }).detach();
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

// " (serial numbers A, B held by this bench; tried again at the next start)", at most a few named.
std::string SetAsideSerialsText(const std::vector<std::string>& serials) {
    // Seven serials give the first five by name and then "and 2 more".
    if (serials.empty()) return {};
    std::string text = serials.size() == 1 ? " (serial number " : " (serial numbers ";
    for (std::size_t i = 0; i < serials.size() && i < 5; ++i) text += (i ? ", " : "") + serials[i];
    if (serials.size() > 5) text += " and " + std::to_string(serials.size() - 5) + " more";
    return text + "; tried again at the next start)";
}

// The record's rule: a serial possibly in the loudspeaker stays held.
std::string StateOf(const RecordRow& row) {
    // Only a serial the record calls free becomes failed, the one state that lets another
    // loudspeaker have it.
    switch (SerialHoldOf(row.SerialSent, row.SerialResult)) {
    case SerialHold::Verified: return SerialVerified;
    case SerialHold::Possibly: return SerialStopped;
    case SerialHold::Free: break;
    }
    return SerialFailed;
}

}  // namespace

bool StartSerialRegister(const RegisterSettings& settings, const std::string& settingsProblem) {
    // The old worker must be joined or detached first: assigning to a std::thread that is still
    // joinable ends the program.
    StopSerialRegister();
    R.SettingsProblem.clear();
    R.PasswordNotice.clear();
    if (!settingsProblem.empty()) {
        R.SettingsProblem = settingsProblem;
        LOG_ERROR("{}", R.SettingsProblem);
        MessageLog->AddLog("**WARNING**:" + R.SettingsProblem +
                               ". The serial register is not used; only this bench's record is checked.",
                           "");
        return false;
    }
    if (!settings.On) return false;  // no register named
    R.PasswordNotice = ClearPasswordNotice(settings);
    if (!R.PasswordNotice.empty()) {
        LOG_INFO("Serial register: {}", R.PasswordNotice);
        MessageLog->AddLog("**WARNING**:The register's password is stored in clear in " + settings.ClearPasswordFile +
                               ": protect it with KMZ700PRG-cli set-password.",
                           "");
    }
    const std::string weakTls = WeakTlsNotice(settings);
    if (!weakTls.empty()) {
        LOG_INFO("Serial register: {}", weakTls);
        MessageLog->AddLog("**WARNING**:" + weakTls + ".", "");
    }
    // A new block for each start, because a worker left behind at an earlier stop may still be
    // using the old one.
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
    // The journal is loaded first, entries set aside earlier are then taken back for another try,
    // and the set-aside summary is read last so that it shows what remains. No lock is needed, as
    // the worker does not exist yet.
    s.Outbox = LoadJournal(s.JournalPath);
    TakeBackSetAside(s.SetAsidePath, s.JournalPath, s.Outbox);
    s.SetAside = LoadSetAside(s.SetAsidePath);
    s.Poke = true;  // reach it at once, so a wrong setting shows at start
    LOG_INFO("Serial register on: settings {}, bench {}, reserve-timeout {} s, offline {}, tls {}", settings.Path,
             settings.Bench, settings.ReserveTimeoutSeconds, settings.OfflineJournal ? "journal" : "refuse",
             TlsWord(settings.Tls));
    R.State = shared;
    R.On = true;
    R.Worker = std::thread(RegisterWorker::WorkerMain, shared);
    return true;
}

void StopSerialRegister() { StopSerialRegister(SerialRegister.StopWait); }

void StopSerialRegister(std::chrono::milliseconds limit) {
    R.On = false;
    // Nothing to end when no worker was started or an earlier stop has dealt with it, so repeated
    // stops do no harm.
    if (!R.Worker.joinable()) return;
    std::shared_ptr<Shared> shared = R.State;
    Shared& s = *shared;
    const auto start = Clock::now();
    std::unique_lock<std::mutex> lock(s.Mutex);
    // Of a 900 ms limit, up to 600 ms go to delivering entries and the rest to ending. The wait
    // also stops early when a new attempt, seen by the changed count, leaves the link down.
    // Entries not delivered stay in the journal for the next start.
    if (!s.Outbox.empty()) {  // the waiting entries' last chance, leaving time to end
        const unsigned before = s.Attempts;
        s.RetryAt = start;
        s.Wake.notify_all();
        s.Progress.wait_until(lock, start + limit * 2 / 3,
                              [&] { return s.Outbox.empty() || s.Ended || (!s.Up && s.Attempts != before); });
    }
    s.Stopping = true;
    s.Wake.notify_all();
    bool ended = s.Progress.wait_until(lock, start + limit, [&] { return s.Ended; });
    // Set under the same lock as the check of Ended, so the worker cannot report its end between
    // the two.
    if (!ended) s.Left = true;
    // Released before the join, since the worker may still need the mutex to finish.
    lock.unlock();
    if (ended) {
        R.Worker.join();
        return;
    }
    LOG_ERROR("Serial register: the server did not answer within {} ms at stop; its worker is left to end by itself",
              limit.count());
    R.Worker.detach();
    R.LeftWorkers.push_back(shared);
}

bool SerialRegisterOn() {
    if (!R.On) return false;
    std::lock_guard<std::mutex> lock(R.State->Mutex);
    // A refused link still counts as on, so that reservations reach Ask and take the offline rule
    // instead of being skipped.
    return R.State->SettingsProblem.empty() || R.State->LinkRefused;
}

std::string SerialRegisterSettingsProblem() {
    if (!R.SettingsProblem.empty()) return R.SettingsProblem;
    std::lock_guard<std::mutex> lock(R.State->Mutex);
    return R.State->SettingsProblem;
}

void AwaitSerialRegisterStart() {
    if (!R.On) return;
    Shared& s = *R.State;
    std::unique_lock<std::mutex> lock(s.Mutex);
    // One second more than the connection's time-out: 3 s with the default of 2. A first try that
    // failed ends the wait as well as one that succeeded.
    s.Progress.wait_for(lock, std::chrono::seconds(s.TimeoutSeconds + 1), [&] { return s.Attempts > 0 || s.Ended; });
}

std::string SerialRegisterPasswordNotice() { return R.PasswordNotice; }

int SerialReserveTimeoutSeconds() { return R.State->Settings.ReserveTimeoutSeconds; }

RegisterAnswer QuerySerial(const std::string& serial, const std::string& guid) {
    // With the register off the default answer is Free, so callers go on with the bench's own
    // record alone.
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
    // Serial and GUID together are the key, so a change of either asks again. Whatever came back
    // is kept, Late and Unreachable included, so a slow register delays the dialog once and not at
    // every frame.
    if (!LastCheck.Asked || LastCheck.Serial != serial || LastCheck.Guid != guid)
        LastCheck = {true, serial, guid, QuerySerial(serial, guid)};
    return LastCheck.Answer;
}

void ForgetSerialCheck() { LastCheck = {}; }

RegisterAnswer ReserveSerial(const std::string& runId, const std::string& serial, const std::string& guid,
                             const std::string& name, const std::string& model,
                             const std::function<void(const std::string&)>& tell) {
    if (!SerialRegisterOn()) return {};
    const RegisterSettings& settings = R.State->Settings;  // fixed while the register is on
    // The field order is a contract with ReservationOf, which reads run id to time from places 1
    // to 7. Fit shortens the descriptive texts to their columns; the serial goes in whole, since a
    // shortened one could match another serial.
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
                std::to_string(seconds) + " s).",
            tell);
    // Only an unreachable register leads to the journal; a Late or Rejected reservation must not
    // go in afterwards. The entry keeps the run id already asked with, so ReserveInRegister
    // recognises it if the first try had gone in before the connection was lost.
    if (answer.Reply == RegisterReply::Unreachable) {
        if (!settings.OfflineJournal) return {RegisterReply::Offline, {}, {}};
        Enqueue(entry);
    }
    return answer;
}

void CompleteReservation(const std::string& runId, const std::string& serial, const RecordRow& row) {
    if (!SerialRegisterOn()) return;
    // DeliverOutcome reads these head fields by position, then the record's cells and the tool
    // version after them. A run without a serial leaves serial and state empty, and then only its
    // row is added, with no reservation touched.
    Fields entry = {KindOutcome, runId, serial.empty() ? std::string() : RecordText(serial),
                    serial.empty() ? std::string() : StateOf(row), LocalTimestamp(), R.State->Settings.Bench};
    for (const auto& cell : RecordRowFields(row)) entry.push_back(RecordText(cell));
    entry.push_back(ToolVersion());
    Enqueue(entry);
}

void CompleteRecoveredRuns() {
    for (const auto& row : ProductionRecord.RecoveredRuns)
        if (!row.RunId.empty()) CompleteReservation(row.RunId, row.SerialSent, row);
    // Emptied even when the register is off, so a second call cannot queue the same runs again.
    ProductionRecord.RecoveredRuns.clear();
}

void SerialRegisterFrame() {
    std::vector<std::string> messages;
    {
        std::lock_guard<std::mutex> lock(R.State->Mutex);
        // Swapped out under the lock and logged after it, so the worker is not held up by the
        // message log.
        messages.swap(R.State->Messages);
    }
    for (const auto& message : messages) MessageLog->AddLog(message, "");
}

std::string SerialRegisterNotice() {
    Shared& s = *R.State;
    std::lock_guard<std::mutex> lock(s.Mutex);
    // Stays empty until the worker has reported a failure, so the first try at start shows no
    // false alarm.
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
           s.SetAside.Reason + SetAsideSerialsText(s.SetAside.Serials);
}

std::vector<RegisterConflict> SerialRegisterConflicts() {
    std::lock_guard<std::mutex> lock(R.State->Mutex);
    return R.State->Conflicts;
}

void AcknowledgeRegisterConflicts() {
    std::lock_guard<std::mutex> lock(R.State->Mutex);
    for (const auto& conflict : R.State->Conflicts)
        LOG_INFO("Serial register conflict acknowledged: {}", conflict.Text);
    // Clears the list that the next start would carry over, so acknowledged conflicts do not come
    // back.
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
    // Must come before the defaults are restored below, because it uses the StopWait set by the
    // test.
    StopSerialRegister();
    // A left worker, or a cancel, ends once its server answers or its connection drops (a
    // test's silent server going away); the next test must not share the driver with it.
    R.LeftWorkers.push_back(R.State);
    for (const auto& shared : R.LeftWorkers) {
        std::unique_lock<std::mutex> lock(shared->Mutex);
        // A worker that was joined has Left unset and passes at once, unless a cancel is still
        // running; one that was left must also report its end. Each block gets up to 60 s.
        if (!shared->Progress.wait_for(lock, std::chrono::seconds(60), [&] {
                return (shared->Ended || !shared->Left) && shared->Cancels == 0;
            }))
            LOG_ERROR("Serial register: a worker left at stop has not ended");
    }
    R.LeftWorkers.clear();
    R.State = std::make_shared<Shared>();
    R.SettingsProblem.clear();
    R.PasswordNotice.clear();
    LastCheck = {};
    SerialRegister = SerialRegisterState{};
}
