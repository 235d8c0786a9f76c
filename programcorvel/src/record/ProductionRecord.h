#pragma once
// The production record "KMZ700PRG-record.csv": one row per programming run, appended and
// synced to disk, never emptied. No row is lost: a row the record can't take (held by another
// program, read-only, disk full) waits in a synced journal beside it and is moved into the
// record, in order and once, as soon as it can be written. Before a run writes anything, a
// write-ahead entry in the journal says what the loudspeaker is about to get; the run's row
// supersedes it, and an entry left by a tool that ended mid-run becomes that run's row.
// The serial numbers of every row, written or waiting, are kept in memory for the duplicate
// check, so it never reads a file during a frame. The run's row is appended and synced off the
// GUI thread, one row at a time, so its wait for the disk never holds a frame; everything
// else, and all of this state, is the GUI thread's.
#include "platform/Files.h"

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <unordered_map>
#include <vector>

// One programming run as it is written into the record.
struct RecordRow {
    std::string Time;  // local, ISO 8601 with the zone offset
    std::string Host;
    std::string Guid, Name, Ip;
    std::string ModelRead, SerialRead;          // at connection
    std::string ModelSent, SerialSent;          // empty: not written
    std::string ModelReadBack, SerialReadBack;  // empty: not read back
    std::string ModelResult, SerialResult;      // one of the Result* texts, or empty: nothing entered
    std::string Outcome;                        // one of the Outcome* texts
    std::string FailureLine;                    // the message-log line a stopped run ended with
    std::string RunId;                          // NewRunId: ties the write-ahead entry, the row and the register's rows
};

// The row's cells in the record's column order, and the columns' names.
std::vector<std::string> RecordRowFields(const RecordRow& row);
const std::vector<std::string>& RecordColumnNames();

// Per value.
extern const char* const ResultVerified;
extern const char* const ResultFailedVerification;
extern const char* const ResultRefused;
extern const char* const ResultNotReadBack;
extern const char* const ResultNotWritten;
// Per run.
extern const char* const OutcomeProgrammed;
extern const char* const OutcomeFailedVerification;
extern const char* const OutcomeRefused;
extern const char* const OutcomeStopped;
extern const char* const OutcomeNothingToWrite;
// A run that did not end: its values sent may be in the loudspeaker.
extern const char* const OutcomeDidNotFinish;
// Written into ModelRead / SerialRead when the loudspeaker's value could not be read.
extern const char* const ValueNotRead;

// What a row says of its serial number, the one rule for the record's duplicate guard and the
// register's states: verified by its read-back; possibly in the loudspeaker (its line went out
// and no read-back disproved it: refused, not read back, a run that did not finish); or free
// (never sent, or a read-back showed another value).
enum class SerialHold { Free, Possibly, Verified };
SerialHold SerialHoldOf(const std::string& serialSent, const std::string& serialResult);

// A new run's id, unique across benches and PCs.
std::string NewRunId();

// A loudspeaker a serial number went into: verified by its read-back, or possibly (sent by a
// run that ended before a read-back could prove or disprove it).
struct KnownUnit {
    std::string Guid, Name, Time;
    bool Verified = false;
};

struct ProductionRecordState {
    std::string Folder;  // empty: the tool's own choice (RecordFolder); tests set their own
    std::string Path;    // resolved at first use
    std::string CopyFolder;  // where the Record button's copies go; empty: the system's temporary folder
    std::string ViewedCopy;  // the copy last handed to a viewer
    std::unordered_map<std::string, std::vector<KnownUnit>> Serials;  // serial (as RecordText keeps it) -> units, oldest first
    // Rows the record could not take yet, oldest first, as CSV lines; Journaled: in the
    // journal file (else only here, when that could not be written either).
    struct WaitingRow {
        std::string Line;
        bool Journaled = false;
    };
    std::vector<WaitingRow> Waiting;
    std::string WaitReason;  // why they wait
    bool RunStarted = false;  // a write-ahead entry is in the journal
    std::chrono::steady_clock::time_point NextTry{};
    int SkippedRows = 0;  // damaged rows passed over at load
    // The run's row on its way to disk: into the record, else into the journal.
    struct RowWrite {
        std::string Line;
        bool BehindOthers = false;     // rows wait before it: only the journal is tried
        Platform::FileResult Record;   // the record's append, when tried
        bool Journaled = false;
    };
    std::future<RowWrite> Writing;  // valid while a row is on its way (one at a time)
    bool LastRowStored = true;      // the record or the journal took the latest row
    std::function<void()> BeforeRowWrite;  // test support: runs on the writer before a row's append
};
extern ProductionRecordState ProductionRecord;

// The record file's path, chosen once: the folder that already holds a record (beside the
// executable, else the user's state folder), else beside the executable where that folder
// takes a new file, else the state folder. It never moves while the tool runs.
std::string RecordPath();
// The journal beside it.
std::string JournalPath();

// Reads the serial numbers of the record and of the journal's waiting rows into memory, turns
// a write-ahead entry left by an unfinished run into its row, and moves waiting rows into the
// record where it can take them. Any content loads: damaged rows are skipped and counted, and
// the message log says so. False only when a record that is there can't be read at all.
bool LoadProductionRecord();

// The write-ahead entry of a run about to write: synced to the journal before anything goes
// to the loudspeaker, after the previous run's row is (so that row's write never removes it).
// False, with a failure line, when it can't be stored: nothing may be written then.
bool BeginRecordedRun(const RecordRow& started);

// The run's row (it supersedes the write-ahead entry): into the record, or into the journal
// while the record can't take it or rows wait before it. The duplicate check knows it at once;
// the append and its sync happen off the GUI thread (a row still on its way is waited for
// first, so rows reach the files in order), and the write-ahead entry goes only once the row is
// on disk. What became of it is taken in by RetryWaitingRows or FinishRecordWrite.
void AppendRecordRow(const RecordRow& row);

// Waits for the row on its way, if any, and takes in what became of it (a row neither file
// could take waits in memory and the message log says so). False when that latest row is in
// neither file.
bool FinishRecordWrite();

// Takes in a row whose write has ended, then moves waiting rows into the record when it can
// take them; tries at most every two seconds unless `now` is set (which first waits for a row
// on its way: the tool's end calls it). Cheap when nothing waits. Never during a run or while
// a row is on its way.
void RetryWaitingRows(bool now = false);

// The lasting line while rows wait ("3 rows wait: the record is open in another program"),
// empty when none do.
std::string WaitingRowsNotice();

// The latest loudspeaker other than this guid that the serial number went into, verified or
// possibly, or none.
const KnownUnit* SerialUsedElsewhere(const std::string& serial, const std::string& guid);

// The record as the technician should read it (a row on its way is waited for): its text with
// the waiting rows behind it. False when there is neither.
bool RecordSnapshot(std::string& text);

// The current local time as "2026-12-17T01:02:03+01:00", zone from the system's settings.
std::string LocalTimestamp();

// Test support: no folder, nothing loaded (a row on its way is waited for first).
void ResetProductionRecord();
