#pragma once
// The production record "KMZ700PRG-record.csv": one row per programming run, appended and
// synced to disk, never emptied. Its verified serial numbers are loaded once at start and
// kept in memory, so the duplicate check never reads the file during a frame. GUI thread only.
#include <functional>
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
};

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
// Written into ModelRead / SerialRead when the loudspeaker's value could not be read.
extern const char* const ValueNotRead;

// A loudspeaker a serial number was verified into.
struct VerifiedUnit {
    std::string Guid, Name, Time;
};

struct ProductionRecordState {
    std::string Folder;  // empty: the tool's own choice (WritableFilePath); tests set their own
    std::string Path;    // resolved at first use
    std::unordered_map<std::string, std::vector<VerifiedUnit>> VerifiedSerials;  // serial -> units, oldest first
};
extern ProductionRecordState ProductionRecord;

// The record file's path, chosen once.
std::string RecordPath();

// Reads the verified serial numbers of the record into memory; a missing file is an empty
// record. False, with one diagnostic line, when a file that is there can't be read.
bool LoadProductionRecord();

// Appends the row (with the header row first into a new file), syncs it to disk and adds it
// to the index. A failure is reported in the message log and the diagnostic log; false then.
bool AppendRecordRow(const RecordRow& row);

// The latest loudspeaker other than this guid that the serial number was verified into, or none.
const VerifiedUnit* VerifiedElsewhere(const std::string& serial, const std::string& guid);

// The current local time as "2026-12-17T01:02:03+01:00".
std::string LocalTimestamp();

// One CSV line (RFC 4180: fields with a comma, quote or line break are quoted, quotes
// doubled), ended by CR LF.
std::string CsvLine(const std::vector<std::string>& fields);
// Calls back with the fields of each row of a CSV text in turn; a quoted field may hold line
// breaks. The vector is reused from row to row.
void ForEachCsvRow(const std::string& text, const std::function<void(const std::vector<std::string>&)>& row);

// Test support: no folder, nothing loaded.
void ResetProductionRecord();
