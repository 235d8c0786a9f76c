#pragma once
// The production record's writer: one thread that does every write of the record and of the
// journal's waiting rows, in the order they were handed over, so no caller ever waits for the
// disk. Its state is its own; callers read what it last reported (WriterReport) and take in
// the lines it left for the log.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A row that waits for the record, as a CSV line; Journaled: in the journal file (else only in
// memory, when that could not be written either).
struct WaitingRow {
    std::string Line;
    bool Journaled = false;
};

struct RecordFiles {
    std::string Record, Journal, Damaged;
};

struct WriterJob {
    enum class Kind { Row, Move } What = Kind::Move;
    RecordFiles Files;
    std::string Line;         // Row: the run's row
    bool EndsEntry = false;   // Row: it supersedes a write-ahead entry in the journal
    std::function<void()> Before;  // test support: runs before the record is written
};

// A line for the diagnostic log and one for the message log (either may be empty).
struct WriterNotice {
    bool Error = false;
    std::string Log;
    std::string Line;
};

// What the writer says of the files after its latest job.
struct WriterReport {
    std::vector<WaitingRow> Waiting;  // oldest first
    std::string WaitReason;           // why they wait
    bool DamagedTail = false;         // the record's cut-off end is still to be moved out
    bool LastRowStored = true;        // the record or the journal took the latest row
};

struct RecordWriter {
    std::mutex Mutex;  // guards the queue and what is reported, never held over a file
    std::condition_variable Changed;
    std::deque<WriterJob> Jobs;
    bool Busy = false, Stop = false, Started = false;
    WriterReport Reported;
    unsigned Version = 0;  // counts the reports
    std::vector<WriterNotice> Notices;

    // The files as the writer knows them: touched only by the job that runs.
    WriterReport Own;

    // The journal is written by runs too (their write-ahead entries): both sides hold this
    // while they write or remove it. An entry open is one whose row has not been written yet;
    // the journal goes only when nothing waits and no entry is open.
    std::mutex JournalMutex;
    int OpenEntries = 0;
};

// Hands a job to the writer's thread (started at the first).
void Enqueue(const std::shared_ptr<RecordWriter>& writer, WriterJob job);

// Runs a job on the calling thread; only while the writer is idle.
void RunNow(RecordWriter& writer, const WriterJob& job);

// Waits until every job handed over has run; with a bound, at most that long (false when they
// have not all run then).
void WaitIdle(RecordWriter& writer);
bool WaitIdleFor(RecordWriter& writer, std::chrono::milliseconds bound);
bool IsIdle(RecordWriter& writer);

// Ends the writer's thread once its jobs have run.
void StopWriter(RecordWriter& writer);

// The text a new record starts with: the byte-order mark and the header.
std::string RecordStart();
