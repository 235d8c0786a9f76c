#include "record/Recovery.h"

#include "record/ProductionRecord.h"
#include "record/RecordCsv.h"

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <unordered_set>

namespace {

// The tool's layouts grew at the end: its first had 15 columns, then came the run id, the user,
// the slot, then the label.
constexpr std::size_t FirstLayoutColumns = 15;

// Where the columns recovery reads stand in a row.
struct Columns {
    std::size_t Count = 0;
    int Time = -1, Guid = -1, Name = -1, SerialSent = -1, SerialReadBack = -1, SerialResult = -1, Outcome = -1;
    int RunId = -1;  // -1: the layout has none
};

// Those columns by their header names; all but the run id must be there.
const std::array<std::pair<const char*, int Columns::*>, 8> ReadColumns = {{{"time", &Columns::Time},
                                                                            {"guid", &Columns::Guid},
                                                                            {"name", &Columns::Name},
                                                                            {"serial sent", &Columns::SerialSent},
                                                                            {"serial read back", &Columns::SerialReadBack},
                                                                            {"serial result", &Columns::SerialResult},
                                                                            {"outcome", &Columns::Outcome},
                                                                            {"run id", &Columns::RunId}}};

// The columns under these titles; false when one that must be there is not.
template <typename Title>
bool Locate(const std::vector<Title>& titles, Columns& found) {
    found = Columns{};
    found.Count = titles.size();
    for (std::size_t i = 0; i < titles.size(); ++i)
        for (const auto& [title, at] : ReadColumns)
            if (titles[i] == title) found.*at = static_cast<int>(i);
    for (const auto& [title, at] : ReadColumns)
        if (found.*at < 0 && at != &Columns::RunId) return false;
    return true;
}

// The tool's own layout, from its column names.
const Columns& OwnLayout() {
    static const Columns own = [] {
        Columns columns;
        Locate(RecordColumnNames(), columns);
        return columns;
    }();
    return own;
}

// Columns are found by their header names, so rows of a later layout still count. A header
// that lacks one of them leaves the tool's own layout; one without the run id has none.
void ReadHeader(const std::vector<std::string_view>& titles, Columns& columns) {
    Columns found;
    if (Locate(titles, found)) columns = found;
}

template <typename Cell>
const Cell& Column(const std::vector<Cell>& fields, int at) {
    return fields[static_cast<std::size_t>(at)];
}

bool OneOfTheToolsLayouts(std::size_t count) { return count >= FirstLayoutColumns && count <= RecordColumnNames().size(); }

// A row of the layout read. Where that is one of the tool's own layouts, a row of any of them
// fits and reads in the current one, the cells it lacks empty: older rows still count, and a
// record begun before takes the longer rows of later tools.
template <typename Cell>
bool FitsLayout(std::vector<Cell>& fields, const Columns& columns) {
    if (!OneOfTheToolsLayouts(columns.Count)) return fields.size() == columns.Count;
    if (!OneOfTheToolsLayouts(fields.size())) return false;
    fields.resize(RecordColumnNames().size());
    return true;
}

template <typename Cell>
std::string_view RunIdOf(const std::vector<Cell>& fields, const Columns& columns) {
    if (columns.RunId >= 0) return Column(fields, columns.RunId);
    // A header from before the run id: rows appended since carry it in the tool's own place.
    return fields.size() == RecordColumnNames().size() ? std::string_view(Column(fields, OwnLayout().RunId))
                                                       : std::string_view();
}

template <typename Cell>
void RememberFields(SerialIndex& index, const std::vector<Cell>& fields, const Columns& c) {
    RememberSerial(index, Column(fields, c.SerialSent), Column(fields, c.SerialReadBack), Column(fields, c.SerialResult),
                   Column(fields, c.Guid), Column(fields, c.Name), Column(fields, c.Time));
}

struct Entry {
    std::string Raw;   // as the journal holds it
    std::string Line;  // in the current layout, CR LF
    std::vector<std::string> Fields;
    std::string RunId;
    bool Unfinished = false;  // a write-ahead entry
    bool Kept = true;
};

// What a pass over the record's rows gathers.
struct RecordScan {
    const std::unordered_set<std::string>* JournalRuns;
    const std::unordered_set<std::string>* IdlessGuids;
    std::size_t Remembered;  // how many of the record's last lines are kept
    Recovered* Out;
    std::unordered_set<std::string> RecordedRuns;
    std::map<std::string, std::string> Finished;  // guid without run id -> time of its latest finished row
    std::deque<std::string> LastLines;            // the record's last lines, as many as the journal has
    Columns Layout = OwnLayout();
    bool First = true;
};

// The rows of whole lines of the record, as views into them: a cell becomes a string only where
// it is kept.
void ScanRows(RecordScan& scan, CsvReader rows) {
    Recovered& out = *scan.Out;
    while (NextCsvRow(rows)) {
        if (rows.Line.empty()) continue;
        if (scan.Remembered > 0) {
            scan.LastLines.emplace_back(rows.Line);
            if (scan.LastLines.size() > scan.Remembered) scan.LastLines.pop_front();
        }
        std::vector<std::string_view>& fields = rows.Cells;
        if (scan.First) {
            scan.First = false;
            // Without a header the rows are read in the tool's own layout.
            if (rows.Whole && !fields.empty() && fields[0] == RecordColumnNames()[0]) {
                ReadHeader(fields, scan.Layout);
                continue;
            }
        }
        const Columns& columns = scan.Layout;
        if (!rows.Whole || !FitsLayout(fields, columns)) {
            ++out.SkippedRows;
            continue;
        }
        RememberFields(out.Serials, fields, columns);
        if (!scan.JournalRuns->empty()) {
            std::string id(RunIdOf(fields, columns));
            if (scan.JournalRuns->count(id)) scan.RecordedRuns.insert(id);
        }
        if (!scan.IdlessGuids->empty() && scan.IdlessGuids->count(std::string(Column(fields, columns.Guid))) &&
            Column(fields, columns.Outcome) != OutcomeDidNotFinish) {
            std::string& latest = scan.Finished[std::string(Column(fields, columns.Guid))];
            latest = std::max(latest, std::string(Column(fields, columns.Time)));
        }
    }
}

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
    bool given = false;
    return Recover(journal, record.size(), [&](std::string& text) {
        if (given) return false;
        given = true;
        text.append(record);
        return true;
    });
}

Recovered Recover(std::string_view journal, std::size_t recordSize, const std::function<bool(std::string&)>& read) {
    Recovered out;
    const Columns current = OwnLayout();

    std::vector<Entry> entries;
    for (CsvReader rows = ReadCsv(journal); NextCsvRow(rows);) {
        if (rows.Line.empty()) continue;
        std::vector<std::string> fields(rows.Cells.begin(), rows.Cells.end());
        // A last line without its break was cut off as it was written: never a row, whatever it holds.
        if (std::size_t read = fields.size(); rows.Whole && rows.Ended && FitsLayout(fields, current)) {
            // An entry of the former layout goes into the record in the current one.
            Entry entry;
            entry.Raw = rows.Line;
            entry.Line = read == fields.size() ? std::string(rows.Line) + "\r\n" : CsvLine(fields);
            entry.RunId = RunIdOf(fields, current);
            entry.Unfinished = Column(fields, current.Outcome) == OutcomeDidNotFinish;
            entry.Fields = std::move(fields);
            entries.push_back(std::move(entry));
        } else {
            ++out.SkippedRows;
        }
    }
    // What the record is asked about: the journal's run ids, and the guids of its entries without one.
    std::unordered_set<std::string> journalRuns, idlessGuids;
    for (const auto& entry : entries) {
        if (!entry.RunId.empty()) journalRuns.insert(entry.RunId);
        else if (entry.Unfinished) idlessGuids.insert(Column(entry.Fields, current.Guid));
    }

    ReserveSerialIndex(out.Serials, recordSize);
    RecordScan scan{&journalRuns, &idlessGuids, entries.size(), &out};
    // The record a piece at a time. Its last whole line and what follows it wait for the end: a
    // damaged tail is found there (DamagedTailStart) and left out of the rows.
    std::string text;
    std::size_t done = 0;  // bytes of `text` scanned
    bool fileStart = true;
    while (read(text)) {
        std::size_t lastEnd = text.rfind('\n');
        if (lastEnd == std::string::npos || lastEnd <= done) continue;
        std::size_t before = text.rfind('\n', lastEnd - 1);
        if (before == std::string::npos || before < done) continue;
        std::string_view lines(text.data() + done, before + 1 - done);
        ScanRows(scan, fileStart ? ReadCsv(lines) : CsvReader{lines});
        fileStart = false;
        done = before + 1;
        // The scanned lines go; what follows them is kept for the next piece.
        if (done >= text.size() / 2) {
            text.erase(0, done);
            done = 0;
        }
    }
    std::string_view end = std::string_view(text).substr(done);
    // The end holds the last whole line, so a tail at its start is at the file's start.
    std::size_t tailAt = DamagedTailStart(end);
    out.DamagedTail = tailAt != std::string_view::npos;
    if (out.DamagedTail) ++out.SkippedRows;
    std::string_view lines = out.DamagedTail ? end.substr(0, tailAt) : end;
    ScanRows(scan, fileStart ? ReadCsv(lines) : CsvReader{lines});
    const auto& recordedRuns = scan.RecordedRuns;
    const auto& finished = scan.Finished;
    const auto& lastLines = scan.LastLines;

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
        if (entry->Unfinished) {
            std::vector<std::string> fields;
            ParseCsvLine(std::string_view(entry->Line).substr(0, entry->Line.size() - 2), fields);
            out.Unfinished.push_back(RecordRowOf(RecordColumnNames(), {fields.begin(), fields.end()}));
        }
        out.Waiting.push_back(entry->Line);
    }
    return out;
}
