#pragma once
// The line's serial register: one database table of serial numbers, unique, that every bench
// reserves a serial in before it writes it, so a serial goes into one loudspeaker of the
// whole line; beside it, every run's row from every bench. It is reached through ODBC on a
// worker thread of its own, and every wait for it is bounded: a Confirm dialog's question
// about a second, a run's reservation the settings' reserve-timeout (the window kept
// answering meanwhile), the stop a second. "Unreachable" means the connection could not be
// made or was lost, never that an answer is late: a late reservation writes nothing. While
// the register can't be reached, a run's reservation, its outcome and its row wait in a
// synced journal beside the production record (unless the settings forbid runs without it)
// and go in once when it is back; each entry carries its run's id, so one delivered twice
// counts once. An entry the server rejects for good is set aside, so it never holds up the
// others. Without a settings file the register is off and the tool keeps only its record.
#include "record/ProductionRecord.h"
#include "settings/RegisterSection.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// The states of a serial in the register. Held: reserved, verified, stopped (the run ended
// before a read-back could prove it, so it may be in the loudspeaker). Failed: not in the
// loudspeaker (not written, refused, or another value read back), so free again.
extern const char* const SerialReserved;
extern const char* const SerialVerified;
extern const char* const SerialFailed;
extern const char* const SerialStopped;

// Who holds a serial in the register.
struct RegisterHolder {
    std::string Guid, Name, Bench, State, Time;
};

enum class RegisterReply {
    Free,         // nobody else holds it (for a reservation: it is now this loudspeaker's)
    Held,         // another loudspeaker holds it: Holder says which
    Unreachable,  // the register can't be reached; a reservation waits in the journal
    Late,         // connected, but no answer in time (a reservation: cancelled, nothing may be written)
    Offline,      // a reservation: the register can't be reached and the settings allow no run without it
    Rejected,     // a reservation: the server refused it; Problem says why
};

struct RegisterAnswer {
    RegisterReply Reply = RegisterReply::Free;
    RegisterHolder Holder;
    std::string Problem;  // Rejected: the server's SQLSTATE and reason
};

// Starts the worker when the register's section of the settings read at start names a
// register. False when the register is off: no register named, or a settings file that can't
// be used (`settingsProblem`, naming its file and line: the message log tells it, and
// SerialRegisterSettingsProblem keeps it).
bool StartSerialRegister(const RegisterSettings& settings, const std::string& settingsProblem = {});
// Gives waiting entries a last chance to go in and ends the worker, within `limit` in all:
// a worker that does not end in time (a silent server) is left to itself.
void StopSerialRegister();
void StopSerialRegister(std::chrono::milliseconds limit);
// Whether runs reserve their serials: a register is named and usable, or its link was refused
// for its settings (runs then take the offline rule, as when it can't be reached).
bool SerialRegisterOn();

// Why the settings file that was found can't be used (file and line, or the link its TLS
// settings made refused); empty when there is none or it is good. Kept until the register
// starts again. A link refused for its settings turns the register off like a bad file; a
// reservation asked meanwhile is Rejected.
std::string SerialRegisterSettingsProblem();

// Waits, about as long as a connection may take, for the worker's first try to reach the
// register, so that a link refused for its settings is known before a run begins.
void AwaitSerialRegisterStart();

// Windows: "the register's password is stored in clear in FILE" while the settings in use
// keep it so; empty otherwise.
std::string SerialRegisterPasswordNotice();

// Who else holds the serial, as far as the register answers within about a second.
RegisterAnswer QuerySerial(const std::string& serial, const std::string& guid);

// QuerySerial asked once for a serial and loudspeaker, until ForgetSerialCheck: the Confirm
// dialog shows the answer every frame it is open.
RegisterAnswer CheckSerialOnce(const std::string& serial, const std::string& guid);
void ForgetSerialCheck();

// Reserves the serial for this loudspeaker in one transaction, waiting up to the settings'
// reserve-timeout (in slices that keep the window answering). Held, Late, Offline, Rejected:
// nothing may be written (a Late one is given up with CompleteReservation like any run that
// wrote nothing). Unreachable: the reservation waits in the journal.
// Callers on many threads take turns (the worker serves one request at a time); `tell` takes
// the waiting line (the message log's, by default), so a run that waits here need hold nothing
// else that others share.
RegisterAnswer ReserveSerial(const std::string& runId, const std::string& serial, const std::string& guid,
                             const std::string& name, const std::string& model,
                             const std::function<void(const std::string&)>& tell = {});

// The run's outcome: the reservation's new state (from the row's serial result) and the
// run's row. Goes through the journal; never waits for the register.
void CompleteReservation(const std::string& runId, const std::string& serial, const RecordRow& row);

// The runs a crash cut off, recovered from the record's journal at load: each one's reservation
// is completed (stopped: what it sent may be in the loudspeaker) and its row goes into the runs
// table under its own run id, through the journal like any run's. Called once the register has
// started; without a register they are dropped.
void CompleteRecoveredRuns();

// Once a frame on the GUI thread: what the worker found (a conflict, a refused login, the
// register back) goes into the message log.
void SerialRegisterFrame();

// The lasting line while the register can't be reached, empty otherwise.
std::string SerialRegisterNotice();

// The lasting line while entries the register rejected are set aside: "N register entries
// were rejected: REASON"; empty when there are none.
std::string SerialRegisterRejectedNotice();

// The seconds a run waits for its reservation (the settings' reserve-timeout).
int SerialReserveTimeoutSeconds();

// A conflict found when a waiting entry went in: the serial its run (RunId) wrote into a
// loudspeaker (Guid) while the register could not be reached had gone to another one meanwhile.
// Text says so for a person.
struct RegisterConflict {
    std::string RunId, Guid, Serial, Text;
};
// Those found and not yet acknowledged, oldest first.
std::vector<RegisterConflict> SerialRegisterConflicts();
void AcknowledgeRegisterConflicts();

struct SerialRegisterState {
    std::string JournalFolder;  // empty: the production record's folder; tests set their own
    int TimeoutSeconds = 2;     // ODBC login, connection and query time-outs
    std::chrono::milliseconds AnswerWait{900};  // how long the GUI thread waits for a question's answer
    std::chrono::milliseconds RetryInterval{2000};
    std::chrono::milliseconds StopWait{900};    // StopSerialRegister's bound
};
extern SerialRegisterState SerialRegister;

// Test support: whether the journal has no entries left (waits up to `limit` for it).
bool SerialRegisterDelivered(std::chrono::milliseconds limit);
// Test support: worker ended (or left), journal forgotten (not removed), settings back to defaults.
void ResetSerialRegister();
