#pragma once
// The journal of what waits for the line's register: one CSV line per entry, synced, beside
// the production record. An entry is a reservation or a run's outcome with its row; a "done"
// line marks one that is in the register (or set aside). Entries the server rejects for good
// go to a file of their own beside it, with the server's SQLSTATE and reason, so they never
// hold up the others.
#include <deque>
#include <string>
#include <vector>

using JournalEntry = std::vector<std::string>;

// Kinds of journal lines: a reservation (kind, run id, serial, guid, name, model, bench, time),
// a run's outcome (kind, run id, serial, state, time, bench, then the record's row, then the
// version of the tool that ran it), and the mark that one of them is dealt with (kind, its kind,
// its run id). An earlier tool's outcome has no version after its row.
extern const char* const KindReserve;
extern const char* const KindOutcome;
extern const char* const KindDone;
constexpr std::size_t OutcomeHead = 6;
// Where an outcome entry keeps the tool's version: after the head and the record's row.
std::size_t OutcomeVersionField();

extern const char* const JournalName;
extern const char* const SetAsideName;

// The entries of a journal not marked done, oldest first; damaged lines are skipped (and
// logged). A journal with none left is removed.
std::deque<JournalEntry> LoadJournal(const std::string& path);

// Appends one line, synced; false (and logged) when the file could not take it.
bool AppendJournal(const std::string& path, const JournalEntry& fields);

// Keeps a rejected entry in the set-aside file: time, SQLSTATE, reason, then the entry.
bool SetAsideEntry(const std::string& path, const JournalEntry& entry, const std::string& state,
                   const std::string& reason);

// Entries set aside at an earlier start go back into the journal ahead of what waits there, in
// their order, to be tried again: the cause (a right, a column) may have been mended. The journal
// is written anew beside itself and put in its place in one step, then the set-aside file goes;
// an entry rejected again is set aside again. False (and logged) when the journal could not be
// written: the set-aside file is then left as it is.
bool TakeBackSetAside(const std::string& setAsidePath, const std::string& journalPath,
                      std::deque<JournalEntry>& waiting);

struct SetAsideEntries {
    int Count = 0;
    std::string Reason;  // the last one's "SQLSTATE: reason"
    std::vector<std::string> Serials;  // the serial numbers they name, each once
};
SetAsideEntries LoadSetAside(const std::string& path);
void NoteSetAsideSerial(SetAsideEntries& kept, const std::string& serial);
