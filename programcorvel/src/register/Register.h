#pragma once
// The line's serial register: one database table of serial numbers, unique, that every bench
// reserves a serial in before it writes it, so a serial goes into one loudspeaker of the
// whole line; beside it, every run's row from every bench. It is reached through ODBC on a
// worker thread of its own, so a dead server never holds up a frame: the GUI thread waits
// for an answer about a second at most. What can't reach the register (a run's reservation,
// its outcome and its row) waits in a synced journal beside the production record and goes
// in, in order and once, when the register is back; each entry carries its run's id, so
// one delivered twice counts once. Without a settings file the register is off and the
// tool keeps only its local record.
#include "record/ProductionRecord.h"
#include "register/RegisterSettings.h"

#include <chrono>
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
    Unreachable,  // no answer in time; a reservation waits in the journal
};

struct RegisterAnswer {
    RegisterReply Reply = RegisterReply::Free;
    RegisterHolder Holder;
};

// Reads the settings file and, when it names a register, starts the worker. False when the
// register is off: no settings file, or a bad one (the message log names file and line).
bool StartSerialRegister();
// Gives waiting entries a last short chance to go in, then ends the worker.
void StopSerialRegister();
bool SerialRegisterOn();

// Who else holds the serial, as far as the register answers within about a second.
RegisterAnswer QuerySerial(const std::string& serial, const std::string& guid);

// QuerySerial asked once for a serial and loudspeaker, until ForgetSerialCheck: the Confirm
// dialog shows the answer every frame it is open.
RegisterAnswer CheckSerialOnce(const std::string& serial, const std::string& guid);
void ForgetSerialCheck();

// Reserves the serial for this loudspeaker in one transaction. Held: another loudspeaker has
// it (nothing may be written). Unreachable: the reservation waits in the journal.
RegisterAnswer ReserveSerial(const std::string& runId, const std::string& serial, const std::string& guid,
                             const std::string& name, const std::string& model);

// The run's outcome: the reservation's new state (from the row's serial result) and the
// run's row. Goes through the journal; never waits for the register.
void CompleteReservation(const std::string& runId, const std::string& serial, const RecordRow& row);

// Once a frame on the GUI thread: what the worker found (a conflict, a refused login, the
// register back) goes into the message log.
void SerialRegisterFrame();

// The lasting line while the register can't be reached, empty otherwise.
std::string SerialRegisterNotice();

// Conflicts found when waiting entries went in (the serial had gone to another loudspeaker
// meanwhile): shown until acknowledged.
std::vector<std::string> SerialRegisterConflicts();
void AcknowledgeRegisterConflicts();

struct SerialRegisterState {
    std::string SettingsPath;   // empty: the first of SettingsCandidates that exists; tests set their own
    std::string JournalFolder;  // empty: the production record's folder; tests set their own
    int TimeoutSeconds = 2;     // ODBC login, connection and query time-outs
    std::chrono::milliseconds AnswerWait{900};  // how long the GUI thread waits for an answer
    std::chrono::milliseconds RetryInterval{2000};
};
extern SerialRegisterState SerialRegister;

// Test support: whether the journal has no entries left (waits up to `limit` for it).
bool SerialRegisterDelivered(std::chrono::milliseconds limit);
// Test support: worker ended, journal forgotten (not removed), settings back to defaults.
void ResetSerialRegister();
