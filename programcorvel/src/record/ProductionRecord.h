#pragma once
// The production record "KMZ700PRG-record.csv": one row per programming run, appended and
// synced to disk, never emptied. No row is lost: a row the record can't take (held by another
// program, read-only, disk full) waits in a synced journal beside it and is moved into the
// record, in order and once, as soon as it can be written. Before a run writes anything, a
// write-ahead entry in the journal says what the loudspeaker is about to get; the run's row
// supersedes it, and an entry left by a tool that ended mid-run becomes that run's row.
// The serial numbers of every row, written or waiting, are kept in memory for the duplicate
// check (SerialIndex), so it never reads a file during a frame. Every write of the record and
// of its waiting rows is the writer's (RecordWriter), in order, so no frame waits for the disk;
// all of this state is the GUI thread's, which takes in what the writer reports.
#include "platform/Files.h"
#include "record/RecordLocation.h"
#include "record/RecordWriter.h"
#include "record/SerialIndex.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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
    std::string User;                           // the operating-system account that ran it (Platform::UserName)
    std::string Slot;                           // the unit's slot in a rack; empty for a single run
    std::string Label;  // a verified run's label: printed, failed: REASON or off (RunLabels); else empty
};

// The row's cells in the record's column order, and the columns' names.
std::vector<std::string> RecordRowFields(const RecordRow& row);
// The row whose cells stand under these column names (a record's header); a name the tool does
// not know is skipped, a column without its cell left empty.
RecordRow RecordRowOf(const std::vector<std::string>& names, const std::vector<std::string_view>& cells);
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
SerialHold SerialHoldOf(std::string_view serialSent, std::string_view serialResult);

// A new run's id, unique across benches and PCs.
std::string NewRunId();

struct RecordWriter;

struct ProductionRecordState {
    std::string Folder;  // empty: the tool's own choice (RecordFolder); tests set their own
    std::string Path;    // resolved at first use
    std::string CopyFolder;  // where the Record button's copies go; empty: the system's temporary folder
    std::string ViewedCopy;  // the copy last handed to a viewer
    SerialIndex Serials;
    // What the writer last reported: the rows the record could not take yet, oldest first,
    // and why they wait.
    std::vector<WaitingRow> Waiting;
    std::string WaitReason;
    bool DamagedTail = false;  // the record's cut-off end waits to be moved out
    bool LastRowStored = true;  // the record or the journal took the latest row
    unsigned ReportSeen = 0;    // the writer's report these come from
    int RunsStarted = 0;  // write-ahead entries in the journal whose rows are not handed over yet
    std::chrono::steady_clock::time_point NextTry{};
    int SkippedRows = 0;  // damaged rows passed over at load
    // Rows of runs a crash cut off, recovered at load: the line's register is still to hear of
    // them (CompleteRecoveredRuns takes them).
    std::vector<RecordRow> RecoveredRuns;
    std::shared_ptr<RecordWriter> Writer;  // made at first use
    std::function<void()> BeforeRowWrite;  // test support: runs on the writer before it writes the record
};
extern ProductionRecordState ProductionRecord;

// Reads the serial numbers of the record and of the journal's waiting rows into memory, turns
// a write-ahead entry left by an unfinished run into its row (Recover), moves a cut-off row at
// the record's end out beside it, and moves waiting rows into the record where it can take
// them, all before it returns. Any content loads: damaged rows are skipped and counted, and the
// message log says so. False only when a record that is there can't be read at all.
bool LoadProductionRecord();

// The write-ahead entry of a run about to write: synced to the journal before anything goes
// to the loudspeaker (a row of an earlier run still on its way leaves it there).
// False, with a failure line, when it can't be stored: nothing may be written then.
bool BeginRecordedRun(const RecordRow& started);

// The same in three steps, for runs that share the record with others: the first and the
// last under the caller's lock over what runs share, the synced write between them without it
// (it takes the journal's own lock), so many runs beginning at once do not hold up others,
// and the frame, behind each other's syncs.
struct WriteAhead {
    std::shared_ptr<RecordWriter> Writer;
    std::string Path;  // the journal
    Platform::FileResult Result;
};
WriteAhead PrepareRecordedRun();
void StoreWriteAhead(WriteAhead& entry, const RecordRow& started);
bool NoteRecordedRun(const WriteAhead& entry);

// The run's row (it supersedes the write-ahead entry): handed to the writer, which puts it into
// the record, or into the journal while the record can't take it or rows wait before it. The
// duplicate check knows it at once. What became of it is taken in by the calls below.
void AppendRecordRow(const RecordRow& row);
// The same for one of several runs under way: endsEntry when this run's write-ahead entry is in
// the journal (the single-row form assumes it whenever one is).
void AppendRecordRow(const RecordRow& row, bool endsEntry);
// A run's row held back before it is handed over (the window's, while its label prints): the
// duplicate check knows its serial at once, and its AppendRecordRow (remembered) adds it no
// second time.
void RememberRecordRow(const RecordRow& row);
void AppendRecordRow(const RecordRow& row, bool endsEntry, bool remembered);

// Waits, bounded, for the writer to write every row handed over, and takes in what became of
// them (a row neither file could take waits in memory and the message log says so). False when
// the latest row is in neither file, or the wait ran out.
bool FinishRecordWrite();
// The same for one run's row among many (a rack's): whether the record or the journal took the
// row of this run id, whatever became of rows handed over after it.
bool RecordRowStored(const std::string& runId);

// Takes in what the writer reported, then has it move waiting rows into the record when it can
// take them; at most every two seconds, never during a run or while the writer is busy, and
// never waiting for it: a frame calls it. With `now` (the tool's end, the command line) it
// waits, bounded, for the writer, tries at once and waits for that too.
void RetryWaitingRows(bool now = false);

// As a frame's click asks it: the writer tries the waiting rows at once; nothing waits for it.
void TryWaitingRowsNow();

// The lasting line while rows wait ("3 rows wait: the record is open in another program"),
// empty when none do.
std::string WaitingRowsNotice();

// The record as the technician should read it (the writer's rows are waited for, bounded): its
// text with the waiting rows behind it. False when there is neither.
bool RecordSnapshot(std::string& text);

// The current local time as "2026-12-17T01:02:03+01:00", zone from the system's settings.
std::string LocalTimestamp();

// Test support: no folder, nothing loaded (the writer's jobs are waited for first).
void ResetProductionRecord();
