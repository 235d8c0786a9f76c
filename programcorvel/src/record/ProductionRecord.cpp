#include "record/ProductionRecord.h"

#include "messagelog/DiagnosticLog.h"
#include "messagelog/LogWindow.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "record/RecordCsv.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <system_error>

ProductionRecordState ProductionRecord;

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

const char* const RecordName = "KMZ700PRG-record.csv";
const char* const JournalName = "KMZ700PRG-record.journal";
constexpr auto RetryInterval = std::chrono::seconds(2);

// clang-format off
const std::array<const char*, 16> Header = {
    "time", "host", "guid", "name", "ip",
    "model read", "serial read", "model sent", "serial sent", "model read back",
    "serial read back", "model result", "serial result", "outcome", "failure line",
    "run id"};
// clang-format on

std::vector<std::string> Fields(const RecordRow& row) {
    return {row.Time,           row.Host,        row.Guid,         row.Name,       row.Ip,
            row.ModelRead,      row.SerialRead,  row.ModelSent,    row.SerialSent, row.ModelReadBack,
            row.SerialReadBack, row.ModelResult, row.SerialResult, row.Outcome,    row.FailureLine,
            row.RunId};
}

}  // namespace

std::vector<std::string> RecordRowFields(const RecordRow& row) { return Fields(row); }

SerialHold SerialHoldOf(const std::string& serialSent, const std::string& serialResult) {
    if (serialResult == ResultVerified) return SerialHold::Verified;
    if (serialSent.empty() || serialResult == ResultFailedVerification || serialResult == ResultNotWritten)
        return SerialHold::Free;
    return SerialHold::Possibly;
}

std::string NewRunId() {
    std::random_device source;
    std::uniform_int_distribution<unsigned> byte(0, 255);
    static const char* const hex = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 16; ++i) {
        unsigned value = byte(source);
        id += hex[value >> 4];
        id += hex[value & 15];
    }
    return id;
}

const std::vector<std::string>& RecordColumnNames() {
    static const std::vector<std::string> names(Header.begin(), Header.end());
    return names;
}

namespace {

std::string RecordStart() { return Utf8Bom + CsvLine(std::vector<std::string>(Header.begin(), Header.end())); }

// Where the columns the tool reads back stand in a row.
struct Columns {
    std::size_t Count = Header.size();
    int Time = 0, Guid = 2, Name = 3, SerialSent = 8, SerialReadBack = 10, SerialResult = 12, Outcome = 13;
};

// Columns are found by their header names, so rows of a later layout still count. A header
// that lacks one of them leaves the tool's own layout.
void ReadHeader(const std::vector<std::string>& titles, Columns& columns) {
    Columns found;
    found.Count = titles.size();
    std::map<std::string, int*> wanted = {{"time", &found.Time},
                                          {"guid", &found.Guid},
                                          {"name", &found.Name},
                                          {"serial sent", &found.SerialSent},
                                          {"serial read back", &found.SerialReadBack},
                                          {"serial result", &found.SerialResult},
                                          {"outcome", &found.Outcome}};
    for (auto& [title, at] : wanted) *at = -1;
    for (std::size_t i = 0; i < titles.size(); ++i)
        if (auto column = wanted.find(titles[i]); column != wanted.end()) *column->second = static_cast<int>(i);
    for (auto& [title, at] : wanted)
        if (*at < 0) return;
    columns = found;
}

const std::string& Column(const std::vector<std::string>& fields, int at) { return fields[static_cast<std::size_t>(at)]; }

// A row of the layout read. The run id came last into the tool's own layout: a row without it
// reads with an empty one, and a record begun before it takes rows that carry it.
bool FitsLayout(std::vector<std::string>& fields, const Columns& columns) {
    if (fields.size() + 1 == Header.size() && columns.Count == Header.size()) fields.emplace_back();
    if (fields.size() == Header.size() && columns.Count + 1 == Header.size()) return true;
    return fields.size() == columns.Count;
}

// A serial number that a row says went into a loudspeaker, verified or possibly: sent, and not
// disproved by a read-back.
void Remember(const std::string& serialSent, const std::string& serialReadBack, const std::string& result,
              KnownUnit unit) {
    switch (SerialHoldOf(serialSent, result)) {
    case SerialHold::Verified:
        unit.Verified = true;
        ProductionRecord.Serials[RecordText(serialReadBack)].push_back(std::move(unit));
        break;
    case SerialHold::Possibly: ProductionRecord.Serials[RecordText(serialSent)].push_back(std::move(unit)); break;
    case SerialHold::Free: break;
    }
}

void RememberFields(const std::vector<std::string>& fields, const Columns& c) {
    Remember(Column(fields, c.SerialSent), Column(fields, c.SerialReadBack), Column(fields, c.SerialResult),
             {Column(fields, c.Guid), Column(fields, c.Name), Column(fields, c.Time), false});
}

void RememberRow(const RecordRow& row) {
    Remember(row.SerialSent, row.SerialReadBack, row.SerialResult,
             {RecordText(row.Guid), RecordText(row.Name), row.Time, false});
}

std::string Reason(const Platform::FileResult& result) {
    switch (result.Problem) {
    case Platform::FileProblem::InUse: return "the record is open in another program";
    case Platform::FileProblem::ReadOnly: return "the record is read-only";
    case Platform::FileProblem::DiskFull: return "the disk is full";
    case Platform::FileProblem::Missing: return "the record's folder is missing";
    default: return "the record cannot be written (error " + std::to_string(result.Error) + ")";
    }
}

bool ReadWhole(const std::string& path, std::string& text, bool& missing) {
    std::error_code error;
    missing = !std::filesystem::exists(path, error) && !error;
    text.clear();
    if (missing) return true;
    if (!std::filesystem::is_regular_file(path, error)) return false;  // a folder of that name, say
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) return false;
    // A read error is thrown by the stream's buffer.
    try {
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

void RemoveJournal(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

void RemoveJournal() { RemoveJournal(JournalPath()); }

// Rows that waited only in memory go into the journal where it takes them now.
void JournalWhatWaitsInMemory() {
    for (auto& waiting : ProductionRecord.Waiting)
        if (!waiting.Journaled && Platform::AppendSynced(JournalPath(), "", waiting.Line).Ok()) waiting.Journaled = true;
}

// Appends the waiting rows to the record, each exactly once: a move cut short by the tool's
// end has left some of them at the record's end already, and those are not written again.
bool MoveWaitingRows() {
    auto& waiting = ProductionRecord.Waiting;
    std::string text;
    std::vector<std::size_t> ends;  // where each row ends in text
    for (const auto& row : waiting) {
        text += row.Line;
        ends.push_back(text.size());
    }
    std::size_t done = 0;
    std::string tail;
    if (Platform::ReadTail(RecordPath(), text.size() + 2, tail)) {
        tail.erase(tail.find_last_of('\n') == std::string::npos ? 0 : tail.find_last_of('\n') + 1);
        for (std::size_t k = ends.size(); k > 0 && done == 0; --k)
            if (tail.size() >= ends[k - 1] && tail.compare(tail.size() - ends[k - 1], ends[k - 1], text, 0, ends[k - 1]) == 0)
                done = ends[k - 1];
    }
    auto result = Platform::AppendSynced(RecordPath(), RecordStart(), text.substr(done));
    if (!result.Ok()) {
        ProductionRecord.WaitReason = Reason(result);
        JournalWhatWaitsInMemory();
        return false;
    }
    LOG_INFO("{} waiting rows were moved into the production record {}", waiting.size(), RecordPath());
    MessageLog->AddLog("**INFO**:The " + std::to_string(waiting.size()) +
                           (waiting.size() == 1 ? " row that waited is" : " rows that waited are") +
                           " now in the production record.",
                       "");
    waiting.clear();
    ProductionRecord.WaitReason.clear();
    RemoveJournal();
    return true;
}

using RowWrite = ProductionRecordState::RowWrite;

// The writer's part, on a thread of its own: only files, no shared state. The journal's
// write-ahead entry goes once the row is on disk in the record.
RowWrite WriteRow(RowWrite write, const std::string& recordPath, const std::string& journalPath,
                  bool removesWriteAhead, const std::function<void()>& beforeWrite) {
    if (beforeWrite) beforeWrite();
    if (!write.BehindOthers) {
        write.Record = Platform::AppendSynced(recordPath, RecordStart(), write.Line);
        if (write.Record.Ok()) {
            if (removesWriteAhead) RemoveJournal(journalPath);
            return write;
        }
    }
    write.Journaled = Platform::AppendSynced(journalPath, "", write.Line).Ok();
    return write;
}

// What became of a row, taken in on the GUI thread: false when it is in neither file.
bool TakeIn(RowWrite write) {
    auto& record = ProductionRecord;
    if (!write.BehindOthers) {
        if (write.Record.Ok()) return true;
        record.WaitReason = Reason(write.Record);
    }
    record.Waiting.push_back({write.Line, write.Journaled});
    LOG_ERROR("Production record {} could not be written ({}); the row waits{}", RecordPath(), record.WaitReason,
              write.Journaled ? " in " + JournalPath() : " in memory only");
    if (!write.Journaled) {
        MessageLog->AddLog("**FAILURE**:The production record and its journal could not be written: " + RecordPath() +
                               ". The run's row is kept only while the tool runs.",
                           "");
        return false;
    }
    if (write.BehindOthers)
        MoveWaitingRows();
    else
        MessageLog->AddLog("**WARNING**:The production record could not be written: " + RecordPath() + " (" +
                               record.WaitReason + "). The row waits in " + JournalPath() +
                               " and goes into the record as soon as it can be written.",
                           "");
    return true;
}

// Takes in the row on its way once its write has ended; with `wait`, waits for that.
void TakeInRowWrite(bool wait) {
    auto& writing = ProductionRecord.Writing;
    if (!writing.valid()) return;
    if (!wait && writing.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    ProductionRecord.LastRowStored = TakeIn(writing.get());
}

}  // namespace

std::string RecordPath() {
    if (ProductionRecord.Path.empty()) {
        std::string folder = ProductionRecord.Folder;
        if (folder.empty()) {
            std::string beside = ExecutableDirectory();
            std::string state = UserStateFolder();
            std::error_code error;
            if (std::filesystem::exists(beside + Platform::PathSeparator + RecordName, error))
                folder = beside;
            else if (!state.empty() && std::filesystem::exists(state + Platform::PathSeparator + RecordName, error))
                folder = state;
            else if (Platform::FolderTakesNewFile(beside) || state.empty())
                folder = beside;
            else
                folder = state;
            if (folder == state) std::filesystem::create_directories(state, error);
        }
        ProductionRecord.Path = folder + Platform::PathSeparator + RecordName;
    }
    return ProductionRecord.Path;
}

std::string JournalPath() { return DirectoryOf(RecordPath()) + Platform::PathSeparator + JournalName; }

std::string LocalTimestamp() {
    std::tm local{};
    long offset = 0;
    if (!Platform::LocalNow(local, offset)) return {};
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    char zone[8];
    long minutes = (offset < 0 ? -offset : offset) / 60;
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60 % 100, minutes % 60);
    return std::string(text) + zone;
}

bool LoadProductionRecord() {
    auto& record = ProductionRecord;
    TakeInRowWrite(true);
    record.Serials.clear();
    record.Waiting.clear();
    record.WaitReason.clear();
    record.RunStarted = false;
    record.SkippedRows = 0;
    const std::string path = RecordPath();
    std::vector<std::string> fields;

    // The journal first: its write-ahead entries are checked against the record's rows.
    struct Entry {
        std::string Line;
        std::vector<std::string> Fields;
        bool Superseded = false;
    };
    std::vector<Entry> journal;
    std::string text;
    bool missing = false;
    if (!ReadWhole(JournalPath(), text, missing)) LOG_ERROR("Production record journal {} could not be read", JournalPath());
    const Columns current;
    ForEachLine(text, [&](std::string_view line, bool) {
        if (line.empty()) return;
        if (!ParseCsvLine(line, fields)) {
            ++record.SkippedRows;
        } else if (std::size_t read = fields.size(); FitsLayout(fields, current)) {
            // An entry of the former layout goes into the record in the current one.
            journal.push_back({read == fields.size() ? std::string(line) + "\r\n" : CsvLine(fields), fields});
        } else {
            ++record.SkippedRows;
        }
    });
    // An entry of a run that did not finish is superseded by a later row of the same loudspeaker.
    std::map<std::string, std::string> openRuns;  // guid -> time of its write-ahead entry
    {
        std::map<std::string, bool> later;
        for (auto entry = journal.rbegin(); entry != journal.rend(); ++entry) {
            const std::string& guid = Column(entry->Fields, current.Guid);
            if (Column(entry->Fields, current.Outcome) == OutcomeDidNotFinish) {
                if (later.count(guid))
                    entry->Superseded = true;
                else
                    openRuns[guid] = Column(entry->Fields, current.Time);
            }
            later[guid] = true;
        }
    }

    bool readable = ReadWhole(path, text, missing);
    if (!readable) {
        LOG_ERROR("Production record {} could not be read", path);
        MessageLog->AddLog("**WARNING**:The production record could not be read: " + path +
                               ". Its serial numbers are not checked for duplicates.",
                           "");
    }
    record.Serials.reserve(text.size() / 128);  // a row is about 170 bytes
    Columns columns;
    bool first = true;
    ForEachLine(text, [&](std::string_view line, bool) {
        if (line.empty()) return;
        bool whole = ParseCsvLine(line, fields);
        if (first) {
            first = false;
            // Without a header the rows are read in the tool's own layout.
            if (whole && !fields.empty() && fields[0] == Header[0]) {
                ReadHeader(fields, columns);
                return;
            }
        }
        if (!whole || !FitsLayout(fields, columns)) {
            ++record.SkippedRows;
            return;
        }
        RememberFields(fields, columns);
        if (!openRuns.empty()) {
            auto open = openRuns.find(Column(fields, columns.Guid));
            if (open != openRuns.end() && Column(fields, columns.Outcome) != OutcomeDidNotFinish &&
                Column(fields, columns.Time) >= open->second)
                openRuns.erase(open);  // its row reached the record; the journal was not emptied after it
        }
    });

    for (auto& entry : journal) {
        if (entry.Superseded) continue;
        const std::string& guid = Column(entry.Fields, current.Guid);
        if (Column(entry.Fields, current.Outcome) == OutcomeDidNotFinish) {
            if (!openRuns.count(guid)) continue;
            MessageLog->AddLog("**WARNING**:A programming run of " + Column(entry.Fields, current.Name) + " (GUID " +
                                   guid + ") on " + Column(entry.Fields, current.Time) +
                                   " did not finish: the values sent may be in the loudspeaker. Check it before "
                                   "programming it again.",
                               "");
        }
        RememberFields(entry.Fields, current);
        record.Waiting.push_back({entry.Line, true});
    }
    if (record.SkippedRows > 0) {
        LOG_ERROR("Production record {}: {} damaged rows were skipped", path, record.SkippedRows);
        MessageLog->AddLog("**WARNING**:" + std::to_string(record.SkippedRows) +
                               " damaged rows of the production record were skipped: " + path,
                           "");
    }
    if (!Platform::FolderTakesNewFile(DirectoryOf(path))) {
        LOG_ERROR("The production record's folder {} cannot be written", DirectoryOf(path));
        MessageLog->AddLog("**WARNING**:The production record's folder cannot be written: " + DirectoryOf(path) +
                               ". Programming is refused until it can be.",
                           "");
    }
    if (record.Waiting.empty()) {
        if (!journal.empty()) RemoveJournal();
    } else {
        MoveWaitingRows();
    }
    return readable;
}

bool BeginRecordedRun(const RecordRow& started) {
    TakeInRowWrite(true);
    auto result = Platform::AppendSynced(JournalPath(), "", CsvLine(Fields(started)));
    if (!result.Ok()) {
        LOG_ERROR("Production record journal {} could not be written: error {}", JournalPath(), result.Error);
        MessageLog->AddLog("**FAILURE**:Nothing was written: the production record's journal could not be written: " +
                               JournalPath(),
                           "");
        return false;
    }
    ProductionRecord.RunStarted = true;
    return true;
}

void AppendRecordRow(const RecordRow& row) {
    auto& record = ProductionRecord;
    TakeInRowWrite(true);  // the row before it first: rows reach the files in their order
    RememberRow(row);
    RowWrite write;
    write.Line = CsvLine(Fields(row));
    write.BehindOthers = !record.Waiting.empty();
    record.Writing = std::async(std::launch::async, WriteRow, std::move(write), RecordPath(), JournalPath(),
                                record.RunStarted, record.BeforeRowWrite);
    record.RunStarted = false;
}

bool FinishRecordWrite() {
    TakeInRowWrite(true);
    return ProductionRecord.LastRowStored;
}

void RetryWaitingRows(bool now) {
    auto& record = ProductionRecord;
    TakeInRowWrite(now);
    if (record.Waiting.empty() || record.RunStarted || record.Writing.valid()) return;
    auto clock = std::chrono::steady_clock::now();
    if (!now && clock < record.NextTry) return;
    record.NextTry = clock + RetryInterval;
    MoveWaitingRows();
}

std::string WaitingRowsNotice() {
    const auto& waiting = ProductionRecord.Waiting;
    if (waiting.empty()) return {};
    bool inMemory = false;
    for (const auto& row : waiting) inMemory = inMemory || !row.Journaled;
    std::string count = std::to_string(waiting.size()) + (waiting.size() == 1 ? " row waits" : " rows wait");
    if (inMemory) count += ", not all of them in the journal,";
    return count + ": " + ProductionRecord.WaitReason;
}

const KnownUnit* SerialUsedElsewhere(const std::string& serial, const std::string& guid) {
    auto known = ProductionRecord.Serials.find(RecordText(serial));
    if (known == ProductionRecord.Serials.end()) return nullptr;
    const std::string own = RecordText(guid);
    for (auto unit = known->second.rbegin(); unit != known->second.rend(); ++unit)
        if (unit->Guid != own) return &*unit;
    return nullptr;
}

bool RecordSnapshot(std::string& text) {
    TakeInRowWrite(true);
    bool missing = false;
    if (!ReadWhole(RecordPath(), text, missing)) return false;
    if (missing && ProductionRecord.Waiting.empty()) return false;
    if (text.empty()) text = RecordStart();
    if (text.back() != '\n') text += "\r\n";
    for (const auto& row : ProductionRecord.Waiting) text += row.Line;
    return true;
}

void ResetProductionRecord() {
    if (ProductionRecord.Writing.valid()) ProductionRecord.Writing.wait();
    ProductionRecord = ProductionRecordState{};
}
