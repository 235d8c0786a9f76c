#pragma once
#include "devicelink/Session.h"
#include "record/ProductionRecord.h"
#include "register/Register.h"

#include <mutex>
#include <string>

// What runs share: the production record, the line's register and the message log. A run on a
// session that is not the window's holds it while it uses them (never over a wait for its
// loudspeaker); so does anything else that uses them while such runs are under way.
extern std::recursive_mutex SharedRunLock;

// Whether "Program" may start a run: something is still open to writing and something has
// been entered.
bool ProgrammingPossible();

// The text of the "Confirm" dialog for the values entered and the loudspeaker's own.
std::string ComposeConfirmText();

// One line naming the other loudspeaker the entered serial number went into (verified, or sent
// by a run that did not read it back), and when, as the production record tells; empty when
// there is none or no serial is to be written.
std::string ComposeDuplicateSerialWarning();

// What a programming run came to, for callers that report it beyond the window.
struct ProgrammingRun {
    bool WriteAheadStored = true;  // false: the record could not take the write-ahead entry, nothing was sent
    bool HeldInRegister = false;   // the line's register gave the serial to another loudspeaker, nothing was sent
    // How the line's register answered the serial's reservation (Free when it is off or no
    // serial is written). Late, Offline, Rejected: nothing was sent.
    RegisterReply Reservation = RegisterReply::Free;
    RecordRow Row;                 // the run's row (empty when nothing was sent)
    bool EntryBegun = false;       // its write-ahead entry went into the journal
    bool RowStored = false;        // the record or its journal took the row: known once FinishRecordWrite returns
};

// Writes the open values, resets the loudspeaker and reads each accepted value back.
// Runs to its end on the calling (GUI) thread. A write-ahead entry is stored before the first
// line goes out (no run starts when it can't be); the run's row is on its way to the record
// when it returns, except a verified run's while its label prints off the window's thread
// (RunLabels: a frame hands it over once the label's outcome is known).
ProgrammingRun ProgramConnectedDevice();

// The same run on any session, for the values entered in it (session.Model, session.Serial):
// the same lines out, waits, message lines (the session's), write-ahead entry, reservation and
// row. A session that is not the window's may run on any thread, many at once; its label is
// printed on that thread before the row goes to the record.
ProgrammingRun ProgramSession(LinkSession& session);
