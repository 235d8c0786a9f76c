/*
 * Keeps the production record's state for the GUI thread and passes the writing of rows to a
 * RecordWriter as jobs. A run stores a write-ahead entry in the journal, then hands over its row,
 * and TakeIn copies what the writer reports back into ProductionRecord. Loading recovers serials
 * and unfinished runs from both files before the first move of waiting rows. RunsStarted ties
 * these together: it counts stored entries whose rows are still to come, and the periodic retries
 * hold off while it is above zero.
 */
#include "record/ProductionRecord.h"

#include "messagelog/DiagnosticLog.h"
#include "messagelog/LogWindow.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "record/RecordCsv.h"
#include "record/Recovery.h"
#include "shared/Timestamps.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>
#include <utility>

ProductionRecordState ProductionRecord;

// Rows carry these as text and SerialHoldOf compares by content, so after a change of wording a
// row with the old text would be classed differently.
const char* const ResultVerified = "verified";
const char* const ResultFailedVerification = "failed verification";
const char* const ResultRefused = "refused";
const char* const ResultNotReadBack = "not read back";
const char* const ResultNotWritten = "not written";
const char* const OutcomeProgrammed = "programmed";
const char* const OutcomeFailedVerification = "failed verification";
const char* const OutcomeRefused = "refused";
const char* const OutcomeStopped = "stopped";
const char* const OutcomeNothingToWrite = "nothing to write";
const char* const OutcomeDidNotFinish = "did not finish";
const char* const ValueNotRead = "(could not be read)";

namespace {

// Least time between the tries that frames start through RetryWaitingRows; a forced try does not
// wait for it.
constexpr auto RetryInterval = std::chrono::seconds(2);
// How long the tool's end, the command line and the Record button wait for the writer.
constexpr auto WriterBound = std::chrono::seconds(30);

// The record's columns in their order, each a line: a new one goes at the end, and records of
// the layouts before it still load.
const std::pair<const char*, std::string RecordRow::*> RecordColumns[] = {
    {"time", &RecordRow::Time},
    {"host", &RecordRow::Host},
    {"guid", &RecordRow::Guid},
    {"name", &RecordRow::Name},
    {"ip", &RecordRow::Ip},
    {"model read", &RecordRow::ModelRead},
    {"serial read", &RecordRow::SerialRead},
    {"model sent", &RecordRow::ModelSent},
    {"serial sent", &RecordRow::SerialSent},
    {"model read back", &RecordRow::ModelReadBack},
    {"serial read back", &RecordRow::SerialReadBack},
    {"model result", &RecordRow::ModelResult},
    {"serial result", &RecordRow::SerialResult},
    {"outcome", &RecordRow::Outcome},
    {"failure line", &RecordRow::FailureLine},
    {"run id", &RecordRow::RunId},
    {"user", &RecordRow::User},
    {"slot", &RecordRow::Slot},
    {"label", &RecordRow::Label},
};

}  // namespace

// Cells and column names both come from RecordColumns, so they can't get out of step.
std::vector<std::string> RecordRowFields(const RecordRow& row) {
    std::vector<std::string> fields;
    fields.reserve(std::size(RecordColumns));
    for (const auto& [name, cell] : RecordColumns) fields.push_back(row.*cell);
    return fields;
}

RecordRow RecordRowOf(const std::vector<std::string>& names, const std::vector<std::string_view>& cells) {
    RecordRow row;
    // Stops at the shorter of the two, so surplus cells are ignored and missing ones leave their
    // fields empty. Matching by name rather than position lets a header with fewer or reordered
    // columns load.
    for (std::size_t i = 0; i < names.size() && i < cells.size(); ++i)
        for (const auto& [name, cell] : RecordColumns)
            if (names[i] == name) row.*cell = std::string(cells[i]);
    return row;
}

SerialHold SerialHoldOf(std::string_view serialSent, std::string_view serialResult) {
    // Tested first, so a verified result counts even when no serial is noted as sent.
    if (serialResult == ResultVerified) return SerialHold::Verified;
    if (serialSent.empty() || serialResult == ResultFailedVerification || serialResult == ResultNotWritten)
        return SerialHold::Free;
    // The cautious default: a serial that was sent with an empty or unknown result is treated as
    // possibly in a loudspeaker, not as free to use again.
    return SerialHold::Possibly;
}

std::string NewRunId() {
    std::random_device source;
    std::uniform_int_distribution<unsigned> byte(0, 255);
    static const char* const hex = "0123456789abcdef";
    std::string id;
    // Sixteen random bytes become 32 hex digits, high half first: 167 gives "a7".
    for (int i = 0; i < 16; ++i) {
        unsigned value = byte(source);
        id += hex[value >> 4];
        id += hex[value & 15];
    }
    return id;
}

const std::vector<std::string>& RecordColumnNames() {
    // Built once, at the first call, so the reference handed out stays valid for later callers.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        for (const auto& [name, cell] : RecordColumns) all.push_back(name);
        return all;
    }();
    return names;
}

namespace {

bool ReadWhole(const std::string& path, std::string& text, bool& missing) {
    std::error_code error;
    // exists also returns false when the check itself fails; only a false without an error means
    // the file is absent. An absent file is a success with empty text, so callers look at missing
    // to tell it from an empty one.
    missing = !std::filesystem::exists(path, error) && !error;
    text.clear();
    if (missing) return true;
    if (!std::filesystem::is_regular_file(path, error)) return false;  // a folder of that name, say
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) return false;
    // A read error is thrown by the stream's buffer.
    try {
        // The file was opened at its end, so the position is its size. The text is cut afterwards
        // to what was really read, in case the file became shorter in between.
        std::streamoff size = file.tellg();
        if (size < 0) return false;
        text.resize(static_cast<std::size_t>(size));
        file.seekg(0);
        file.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(file.gcount()));
    } catch (const std::ios_base::failure&) {
        return false;
    }
    return !file.bad();
}

// The record's rows recovered from it read a block at a time: memory for all of a record of years
// of shifts at once costs more than reading it. False when a record that is there can't be read;
// none of its rows count then.
bool RecoverRecord(const std::string& path, std::string_view journal, Recovered& recovered) {
    constexpr std::streamsize Block = 1 << 20;
    std::error_code error;
    bool missing = !std::filesystem::exists(path, error) && !error;
    // An absent record counts as readable: there is nothing to lose, and recovery then works from
    // the journal alone.
    bool readable = missing || std::filesystem::is_regular_file(path, error);  // not a folder of that name, say
    std::ifstream file;
    std::streamoff size = 0;
    if (!missing && readable) {
        // A read error is thrown by the stream's buffer.
        try {
            file.open(path, std::ios::binary | std::ios::ate);
            size = file ? static_cast<std::streamoff>(file.tellg()) : -1;
            readable = size >= 0 && file.seekg(0);
        } catch (const std::ios_base::failure&) {
            readable = false;
        }
    }
    // Recover calls this for more text. Each call appends at most one block of 1 MiB behind what
    // the text still holds, so a row split between two blocks can be joined, and false means the
    // end or an error; readable tells the two apart afterwards.
    recovered = Recover(journal, static_cast<std::size_t>(size), [&](std::string& text) {
        if (missing || !readable) return false;
        std::size_t had = text.size();
        text.resize(had + static_cast<std::size_t>(Block));
        try {
            file.read(text.data() + had, Block);
        } catch (const std::ios_base::failure&) {
            readable = false;
        }
        // After a thrown error the count is taken as 0, which cuts the text back to what it held
        // before this call.
        std::streamsize got = readable ? file.gcount() : 0;
        text.resize(had + static_cast<std::size_t>(got));
        readable = readable && !file.bad();
        return readable && got > 0;
    });
    // A failure midway leaves results from part of the record, so they are replaced by a recovery
    // from the journal alone.
    if (!readable) recovered = Recover(journal, "");
    return readable;
}

RecordFiles Files() { return {RecordPath(), JournalPath(), DamagedRecordPath()}; }

RecordWriter& Writer() {
    // Made on demand, so callers need not care whether the record was loaded first.
    if (!ProductionRecord.Writer) ProductionRecord.Writer = std::make_shared<RecordWriter>();
    return *ProductionRecord.Writer;
}

// What the writer reported since the last look: its files' state, and its lines for the logs.
void TakeIn() {
    auto& record = ProductionRecord;
    if (!record.Writer) return;
    std::vector<WriterNotice> notices;
    {
        // The writer's thread changes the report under this mutex, so the fields are copied
        // together and belong to the same version.
        std::lock_guard<std::mutex> lock(record.Writer->Mutex);
        // An unchanged version means nothing new, which keeps this cheap enough to call at the
        // start of nearly every function here.
        if (record.Writer->Version == record.ReportSeen) return;
        record.ReportSeen = record.Writer->Version;
        const WriterReport& report = record.Writer->Reported;
        record.Waiting = report.Waiting;
        record.WaitReason = report.WaitReason;
        record.DamagedTail = report.DamagedTail;
        record.LastRowStored = report.LastRowStored;
        // Swapping empties the writer's list, so no notice is shown twice, and the logging below
        // runs after the lock is released.
        notices.swap(record.Writer->Notices);
    }
    for (const auto& notice : notices) {
        if (!notice.Log.empty()) {
            if (notice.Error)
                LOG_ERROR("{}", notice.Log);
            else
                LOG_INFO("{}", notice.Log);
        }
        if (!notice.Line.empty()) MessageLog->AddLog(notice.Line, "");
    }
}

WriterJob Job(WriterJob::Kind what) {
    // Paths and the test hook are put into the job on the calling thread, so the writer has no
    // need to look at ProductionRecord for them.
    WriterJob job;
    job.What = what;
    job.Files = Files();
    job.Before = ProductionRecord.BeforeRowWrite;
    return job;
}

void Hand(WriterJob job) {
    Writer();
    Enqueue(ProductionRecord.Writer, std::move(job));
}

void RememberRow(const RecordRow& row) {
    RememberSerial(ProductionRecord.Serials, row.SerialSent, row.SerialReadBack, row.SerialResult,
                   RecordText(row.Guid), RecordText(row.Name), row.Time);
}

// A damaged end of the record is reason enough for a move, even with no row waiting.
bool SomethingToMove() { return !ProductionRecord.Waiting.empty() || ProductionRecord.DamagedTail; }

}  // namespace

std::string LocalTimestamp() { return LocalTimestampAt(static_cast<long long>(std::time(nullptr))); }

bool LoadProductionRecord() {
    auto& record = ProductionRecord;
    RecordWriter& writer = Writer();
    // Jobs still under way could change both files while they are read below, so this waits
    // without a limit.
    WaitIdle(writer);
    TakeIn();
    // Entries left in the journal are dealt with by the recovery below and no longer belong to
    // runs under way.
    record.RunsStarted = 0;
    const std::string path = RecordPath();

    std::string journal;
    bool missing = false;
    if (!ReadWhole(JournalPath(), journal, missing)) LOG_ERROR("Production record journal {} could not be read", JournalPath());
    Recovered recovered;
    bool readable = RecoverRecord(path, journal, recovered);
    if (!readable) {
        LOG_ERROR("Production record {} could not be read", path);
        MessageLog->AddLog("**WARNING**:The production record could not be read: " + path +
                               ". Its serial numbers are not checked for duplicates.",
                           "");
    }
    record.Serials = std::move(recovered.Serials);
    record.SkippedRows = recovered.SkippedRows;
    for (const auto& line : recovered.Messages) MessageLog->AddLog(line, "");
    // Added to the list rather than replacing it, so runs from an earlier load that nobody has
    // taken yet are kept.
    for (auto& row : recovered.Unfinished) record.RecoveredRuns.push_back(std::move(row));
    if (record.SkippedRows > 0) {
        LOG_ERROR("Production record {}: {} damaged rows were skipped", path, record.SkippedRows);
        MessageLog->AddLog("**WARNING**:" + std::to_string(record.SkippedRows) +
                               " damaged rows of the production record were skipped: " + path,
                           "");
    }
    // This only warns: the result of the load depends on whether the record could be read, not on
    // whether its folder can be written.
    if (!Platform::FolderTakesNewFile(DirectoryOf(path))) {
        LOG_ERROR("The production record's folder {} cannot be written", DirectoryOf(path));
        MessageLog->AddLog("**WARNING**:The production record's folder cannot be written: " + DirectoryOf(path) +
                               ". Programming is refused until it can be.",
                           "");
    }

    // The writer is idle: its state starts from what was found, and its first move runs here.
    writer.Own = WriterReport{};
    for (auto& line : recovered.Waiting) writer.Own.Waiting.push_back({std::move(line), true});
    // With an unreadable record the recovery saw no record text, so nothing may be concluded about
    // its end.
    writer.Own.DamagedTail = recovered.DamagedTail && readable;
    {
        // StoreWriteAhead counts entries up under this same mutex, so the reset takes it too.
        std::lock_guard<std::mutex> lock(writer.JournalMutex);
        writer.OpenEntries = 0;
    }
    // Runs to its end before the next line, so the TakeIn after it already sees what the first
    // move achieved.
    RunNow(writer, Job(WriterJob::Kind::Move));
    TakeIn();
    return readable;
}

// The three steps in one go, for a caller that can afford to wait for the sync.
bool BeginRecordedRun(const RecordRow& started) {
    WriteAhead entry = PrepareRecordedRun();
    StoreWriteAhead(entry, started);
    return NoteRecordedRun(entry);
}

WriteAhead PrepareRecordedRun() {
    TakeIn();
    Writer();
    // The entry holds the writer and the journal's path itself, so StoreWriteAhead needs nothing
    // from ProductionRecord and can run outside the caller's lock. The shared pointer also keeps
    // the writer alive until then.
    return {ProductionRecord.Writer, JournalPath(), {}};
}

void StoreWriteAhead(WriteAhead& entry, const RecordRow& started) {
    RecordWriter& writer = *entry.Writer;
    // Held over both the append and the count, so whoever takes this mutex sees OpenEntries agree
    // with the entries stored here.
    std::lock_guard<std::mutex> lock(writer.JournalMutex);
    entry.Result = Platform::AppendSynced(entry.Path, "", CsvLine(RecordRowFields(started)), Platform::CutLine::Dropped);
    if (entry.Result.Ok()) ++writer.OpenEntries;
}

bool NoteRecordedRun(const WriteAhead& entry) {
    // A failed entry is not counted in RunsStarted, so the caller must not send anything and must
    // not expect a row to end it.
    if (!entry.Result.Ok()) {
        LOG_ERROR("Production record journal {} could not be written: error {}", entry.Path, entry.Result.Error);
        MessageLog->AddLog("**FAILURE**:Nothing was written: the production record's journal could not be written: " +
                               entry.Path,
                           "");
        return false;
    }
    ++ProductionRecord.RunsStarted;
    return true;
}

// With a single run, any entry that is open must be its own.
void AppendRecordRow(const RecordRow& row) { AppendRecordRow(row, ProductionRecord.RunsStarted > 0); }

void AppendRecordRow(const RecordRow& row, bool endsEntry) { AppendRecordRow(row, endsEntry, false); }

void RememberRecordRow(const RecordRow& row) { RememberRow(row); }

void AppendRecordRow(const RecordRow& row, bool endsEntry, bool remembered) {
    auto& record = ProductionRecord;
    TakeIn();
    // Skipped for a row that went through RememberRecordRow before, or its serial would be entered
    // twice.
    if (!remembered) RememberRow(row);
    WriterJob job = Job(WriterJob::Kind::Row);
    job.Line = CsvLine(RecordRowFields(row));
    // The second condition holds even when the caller claims an entry: with none counted, the job
    // ends nothing and RunsStarted can't fall below zero. With two runs under way, the first row
    // takes it from 2 to 1.
    job.EndsEntry = endsEntry && record.RunsStarted > 0;
    Hand(std::move(job));
    if (job.EndsEntry) --record.RunsStarted;
}

bool FinishRecordWrite() {
    // Without a writer nothing was ever handed over, which counts as done.
    bool done = !ProductionRecord.Writer || WaitIdleFor(*ProductionRecord.Writer, WriterBound);
    // Needed before LastRowStored is read, as that still shows the state of the previous look.
    TakeIn();
    return done && ProductionRecord.LastRowStored;
}

bool RecordRowStored(const std::string& runId) {
    if (ProductionRecord.Writer && !WaitIdleFor(*ProductionRecord.Writer, WriterBound)) return false;
    TakeIn();
    const auto& names = RecordColumnNames();
    // Looked up by name, so a column added to the table does not break the search below.
    const auto column = static_cast<std::size_t>(std::find(names.begin(), names.end(), "run id") - names.begin());
    std::vector<std::string> fields;
    for (const auto& row : ProductionRecord.Waiting) {
        // A journaled row is already on disk. The answer is reached by exclusion: only a row held
        // in memory alone makes it false, so a run id that was never handed over gives true.
        if (row.Journaled) continue;
        // ParseCsvLine gets the row without its line end: "a,b\r\n" becomes "a,b", and a row of
        // line ends alone becomes empty.
        const std::string line = row.Line.substr(0, row.Line.find_last_not_of("\r\n") + 1);
        if (ParseCsvLine(line, fields) && column < fields.size() && fields[column] == runId) return false;
    }
    return true;
}

void RetryWaitingRows(bool now) {
    auto& record = ProductionRecord;
    TakeIn();
    if (now) {
        // The writer must finish first, as its pending jobs may add waiting rows or clear them;
        // the second TakeIn then decides on the settled state. If the wait runs out, no move is
        // handed over.
        if (record.Writer && !WaitIdleFor(*record.Writer, WriterBound)) return;
        TakeIn();
        if (!SomethingToMove()) return;
        Hand(Job(WriterJob::Kind::Move));
        WaitIdleFor(*record.Writer, WriterBound);
        TakeIn();
        return;
    }
    // A busy writer is left alone, so frames can't pile up moves behind one slow job.
    if (!SomethingToMove() || record.RunsStarted > 0 || !IsIdle(Writer())) return;
    auto clock = std::chrono::steady_clock::now();
    if (clock < record.NextTry) return;
    // Set when the try starts, whatever comes of it, so a record that stays locked is not tried at
    // every frame.
    record.NextTry = clock + RetryInterval;
    Hand(Job(WriterJob::Kind::Move));
}

void TryWaitingRowsNow() {
    auto& record = ProductionRecord;
    TakeIn();
    if (!SomethingToMove() || record.RunsStarted > 0 || !IsIdle(Writer())) return;
    // Does not look at NextTry but pushes it forward, so the next frame does not start another try
    // right behind this one. The outcome shows at a later TakeIn.
    record.NextTry = std::chrono::steady_clock::now() + RetryInterval;
    Hand(Job(WriterJob::Kind::Move));
}

std::string WaitingRowsNotice() {
    TakeIn();
    const auto& waiting = ProductionRecord.Waiting;
    if (waiting.empty()) return {};
    bool inMemory = false;
    // One row held in memory alone is enough for the warning, since such a row would be lost if
    // the tool ended now.
    for (const auto& row : waiting) inMemory = inMemory || !row.Journaled;
    std::string count = std::to_string(waiting.size()) + (waiting.size() == 1 ? " row waits" : " rows wait");
    if (inMemory) count += ", not all of them in the journal,";
    return count + ": " + ProductionRecord.WaitReason;
}

bool RecordSnapshot(std::string& text) {
    // The result of the wait is not used: after a timeout the text is built from the last state
    // reported.
    if (ProductionRecord.Writer) WaitIdleFor(*ProductionRecord.Writer, WriterBound);
    TakeIn();
    bool missing = false;
    if (!ReadWhole(RecordPath(), text, missing)) return false;
    // An absent record is still worth showing when rows wait for it.
    if (missing && ProductionRecord.Waiting.empty()) return false;
    // Applies to an absent record and to one that is there but empty, so the waiting rows have the
    // record's usual start before them.
    if (text.empty()) text = RecordStart();
    // A record whose last line was cut off has no line end, and the first waiting row would
    // otherwise be joined to it.
    if (text.back() != '\n') text += "\r\n";
    for (const auto& row : ProductionRecord.Waiting) text += row.Line;
    return true;
}

void ResetProductionRecord() {
    if (ProductionRecord.Writer) {
        // Jobs are finished before the writer is stopped, and both happen before the state is
        // replaced, because that drops this reference to the writer.
        WaitIdle(*ProductionRecord.Writer);
        StopWriter(*ProductionRecord.Writer);
    }
    ProductionRecord = ProductionRecordState{};
}
