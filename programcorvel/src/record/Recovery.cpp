#include "record/Recovery.h"

#include "record/ProductionRecord.h"
#include "record/RecordCsv.h"

#include <algorithm>
#include <deque>
#include <map>
#include <unordered_set>

namespace {

// The tool's layouts grew at the end: its first had 15 columns, then came the run id, the user,
// then the slot.
constexpr std::size_t FirstLayoutColumns = 15;
constexpr int OwnRunId = 15;

// Where the columns recovery reads stand in a row.
struct Columns {
    std::size_t Count = RecordColumnNames().size();
    int Time = 0, Guid = 2, Name = 3, SerialSent = 8, SerialReadBack = 10, SerialResult = 12, Outcome = 13;
    int RunId = OwnRunId;  // -1: the layout has none
};

// Columns are found by their header names, so rows of a later layout still count. A header
// that lacks one of them leaves the tool's own layout; one without the run id has none.
void ReadHeader(const std::vector<std::string>& titles, Columns& columns) {
    Columns found;
    found.Count = titles.size();
    found.RunId = -1;
    std::map<std::string, int*> wanted = {{"time", &found.Time},
                                          {"guid", &found.Guid},
                                          {"name", &found.Name},
                                          {"serial sent", &found.SerialSent},
                                          {"serial read back", &found.SerialReadBack},
                                          {"serial result", &found.SerialResult},
                                          {"outcome", &found.Outcome}};
    for (auto& [title, at] : wanted) *at = -1;
    for (std::size_t i = 0; i < titles.size(); ++i) {
        if (auto column = wanted.find(titles[i]); column != wanted.end()) *column->second = static_cast<int>(i);
        if (titles[i] == "run id") found.RunId = static_cast<int>(i);
    }
    for (auto& [title, at] : wanted)
        if (*at < 0) return;
    columns = found;
}

const std::string& Column(const std::vector<std::string>& fields, int at) { return fields[static_cast<std::size_t>(at)]; }

bool OneOfTheToolsLayouts(std::size_t count) { return count >= FirstLayoutColumns && count <= RecordColumnNames().size(); }

// A row of the layout read. Where that is one of the tool's own layouts, a row of any of them
// fits and reads in the current one, the cells it lacks empty: older rows still count, and a
// record begun before takes the longer rows of later tools.
bool FitsLayout(std::vector<std::string>& fields, const Columns& columns) {
    if (!OneOfTheToolsLayouts(columns.Count)) return fields.size() == columns.Count;
    if (!OneOfTheToolsLayouts(fields.size())) return false;
    fields.resize(RecordColumnNames().size());
    return true;
}

std::string RunIdOf(const std::vector<std::string>& fields, const Columns& columns) {
    if (columns.RunId >= 0) return Column(fields, columns.RunId);
    // A header from before the run id: rows appended since carry it in the tool's own place.
    return fields.size() == RecordColumnNames().size() ? Column(fields, OwnRunId) : std::string();
}

void RememberFields(SerialIndex& index, const std::vector<std::string>& fields, const Columns& c) {
    RememberSerial(index, Column(fields, c.SerialSent), Column(fields, c.SerialReadBack), Column(fields, c.SerialResult),
                   {Column(fields, c.Guid), Column(fields, c.Name), Column(fields, c.Time), false});
}

struct Entry {
    std::string Raw;   // as the journal holds it
    std::string Line;  // in the current layout, CR LF
    std::vector<std::string> Fields;
    std::string RunId;
    bool Unfinished = false;  // a write-ahead entry
    bool Kept = true;
};

}  // namespace

std::size_t DamagedTailStart(std::string_view record) {
    if (record.empty()) return std::string_view::npos;
    std::size_t start;
    std::size_t lastEnd = record.rfind('\n');
    if (lastEnd == record.size() - 1) {
        std::size_t before = lastEnd == 0 ? std::string_view::npos : record.rfind('\n', lastEnd - 1);
        start = before == std::string_view::npos ? 0 : before + 1;
        if (std::count(record.begin() + static_cast<std::ptrdiff_t>(start), record.end(), '"') % 2 == 0)
            return std::string_view::npos;
    } else {
        start = lastEnd == std::string_view::npos ? 0 : lastEnd + 1;
    }
    // A byte-order mark or a carriage return alone is no row.
    std::string_view tail = record.substr(start);
    if (start == 0 && tail.substr(0, 3) == Utf8Bom) tail.remove_prefix(3);
    if (tail.find_first_not_of('\r') == std::string_view::npos) return std::string_view::npos;
    return start;
}

Recovered Recover(std::string_view journal, std::string_view record) {
    Recovered out;
    std::vector<std::string> fields;
    const Columns current;

    std::vector<Entry> entries;
    ForEachLine(journal, [&](std::string_view line, bool) {
        if (line.empty()) return;
        if (!ParseCsvLine(line, fields)) {
            ++out.SkippedRows;
        } else if (std::size_t read = fields.size(); FitsLayout(fields, current)) {
            // An entry of the former layout goes into the record in the current one.
            Entry entry;
            entry.Raw = line;
            entry.Line = read == fields.size() ? std::string(line) + "\r\n" : CsvLine(fields);
            entry.Fields = fields;
            entry.RunId = RunIdOf(fields, current);
            entry.Unfinished = Column(fields, current.Outcome) == OutcomeDidNotFinish;
            entries.push_back(std::move(entry));
        } else {
            ++out.SkippedRows;
        }
    });
    // What the record is asked about: the journal's run ids, and the guids of its entries without one.
    std::unordered_set<std::string> journalRuns, idlessGuids;
    for (const auto& entry : entries) {
        if (!entry.RunId.empty()) journalRuns.insert(entry.RunId);
        else if (entry.Unfinished) idlessGuids.insert(Column(entry.Fields, current.Guid));
    }

    std::size_t tailAt = DamagedTailStart(record);
    out.DamagedTail = tailAt != std::string_view::npos;
    std::string_view whole = out.DamagedTail ? record.substr(0, tailAt) : record;
    if (out.DamagedTail) ++out.SkippedRows;
    std::unordered_set<std::string> recordedRuns;
    std::map<std::string, std::string> finished;  // guid without run id -> time of its latest finished row
    std::deque<std::string_view> lastLines;       // the record's last lines, as many as the journal has
    Columns columns;
    bool first = true;
    out.Serials.reserve(whole.size() / 128);  // a row is about 170 bytes
    ForEachLine(whole, [&](std::string_view line, bool) {
        if (line.empty()) return;
        if (!entries.empty()) {
            lastLines.push_back(line);
            if (lastLines.size() > entries.size()) lastLines.pop_front();
        }
        bool parsed = ParseCsvLine(line, fields);
        if (first) {
            first = false;
            // Without a header the rows are read in the tool's own layout.
            if (parsed && !fields.empty() && fields[0] == RecordColumnNames()[0]) {
                ReadHeader(fields, columns);
                return;
            }
        }
        if (!parsed || !FitsLayout(fields, columns)) {
            ++out.SkippedRows;
            return;
        }
        RememberFields(out.Serials, fields, columns);
        if (!journalRuns.empty()) {
            std::string id = RunIdOf(fields, columns);
            if (journalRuns.count(id)) recordedRuns.insert(id);
        }
        if (!idlessGuids.empty() && idlessGuids.count(Column(fields, columns.Guid)) &&
            Column(fields, columns.Outcome) != OutcomeDidNotFinish) {
            std::string& latest = finished[Column(fields, columns.Guid)];
            latest = std::max(latest, Column(fields, columns.Time));
        }
    });

    // Write-ahead entries superseded by their run's row: later in the journal, or in the record.
    std::unordered_set<std::string> laterRuns, laterGuids;
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        const std::string& guid = Column(entry->Fields, current.Guid);
        if (!entry->RunId.empty()) {
            entry->Kept = !recordedRuns.count(entry->RunId) && !(entry->Unfinished && laterRuns.count(entry->RunId));
            laterRuns.insert(entry->RunId);
        } else if (entry->Unfinished) {
            auto row = finished.find(guid);
            entry->Kept = !laterGuids.count(guid) && (row == finished.end() || row->second < Column(entry->Fields, current.Time));
        }
        laterGuids.insert(guid);
    }
    // Rows without a run id that head the waiting block and end the record: a move cut short wrote them.
    std::vector<Entry*> block;
    for (auto& entry : entries)
        if (entry.Kept) block.push_back(&entry);
    for (std::size_t k = std::min(block.size(), lastLines.size()); k > 0; --k) {
        bool written = true;
        for (std::size_t i = 0; i < k && written; ++i) written = lastLines[lastLines.size() - k + i] == block[i]->Raw;
        if (!written) continue;
        for (std::size_t i = 0; i < k; ++i)
            if (block[i]->RunId.empty()) block[i]->Kept = false;
        break;
    }

    for (const auto* entry : block) {
        if (!entry->Kept) continue;
        if (entry->Unfinished)
            out.Messages.push_back("**WARNING**:A programming run of " + Column(entry->Fields, current.Name) + " (GUID " +
                                   Column(entry->Fields, current.Guid) + ") on " + Column(entry->Fields, current.Time) +
                                   " did not finish: the values sent may be in the loudspeaker. Check it before "
                                   "programming it again.");
        RememberFields(out.Serials, entry->Fields, current);
        out.Waiting.push_back(entry->Line);
    }
    return out;
}
