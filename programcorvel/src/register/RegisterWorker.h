#pragma once
// The register's worker thread and what it shares with the GUI thread: one connection, the
// live request served before the journal's backlog, entries delivered in order or set aside.
// Only register/ includes this.
#include "register/Odbc.h"
#include "register/Register.h"
#include "register/RegisterJournal.h"
#include "settings/RegisterSection.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace RegisterWorker {

using Clock = std::chrono::steady_clock;

struct Request {
    bool Reserve = false;
    JournalEntry Args;  // query: serial, guid; reserve: the reservation's journal entry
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
    std::deque<JournalEntry> Outbox;
    bool Up = false, Poke = false, ReportedDown = false, ColumnsChecked = false;
    std::string Problem, DownSince;
    // The link's settings refused (the server's certificate, or TLS off where the server lets
    // in only encrypted links), or a schema newer than the tool's: the worker ends.
    std::string SettingsProblem;
    // The problem is the link's: runs take the offline rule (journalled, or refused with
    // offline = refuse), as nothing tells the server is not the line's own.
    bool LinkRefused = false;
    Clock::time_point RetryAt{};
    std::optional<Request> Pending;
    unsigned NextTicket = 1, AnsweredTicket = 0, ServingTicket = 0;
    unsigned Attempts = 0;  // the worker's rounds, for a stop that waits for one more
    RegisterAnswer Answer;
    std::vector<std::string> Messages;  // for the message log, taken by the GUI thread
    std::vector<RegisterConflict> Conflicts;
    SetAsideEntries SetAside;
    std::shared_ptr<Odbc::Running> Active;  // the worker's running statement, for a cancel
    int Cancels = 0;                        // cancels still running on threads of their own
};

// The GUI thread's side of the register.

// Runs until Stopping with nothing to do, or until Left.
void WorkerMain(std::shared_ptr<Shared> shared);

}  // namespace RegisterWorker
