// The production record at the size of years of shifts: loading 300 000 rows at start, the
// duplicate look-up the Confirm dialog makes every frame, and synced appends: into the record,
// and into the journal while the record can't be written; and how long handing a run's row
// to its writer holds the GUI thread.
#include "messagelog/DiagnosticLog.h"
#include "messagelog/LogWindow.h"
#include "record/ProductionRecord.h"
#include "record/RecordCsv.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration span) { return std::chrono::duration<double, std::milli>(span).count(); }

void Print(const char* name, double value, const char* unit) { std::printf("%s\t%.3f\t%s\n", name, value, unit); }

}  // namespace

int main() {
    constexpr int Rows = 300000;
    CreateMessageLog();
    CloseDiagnosticLog();
    auto folder = std::filesystem::temp_directory_path() /
                  ("corvel-record-bench-" + std::to_string(Clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(folder);
    ProductionRecord.Folder = folder.string();

    // Written as the tool writes rows, but in one go: the load is what is measured.
    {
        RecordRow row;
        row.Time = "2026-12-17T01:02:03+01:00";
        row.Host = "BENCH-PC";
        row.ModelRead = "None";
        row.ModelSent = row.ModelReadBack = "KMZ731TE";
        row.ModelResult = row.SerialResult = ResultVerified;
        row.Outcome = OutcomeProgrammed;
        std::ofstream file(RecordPath(), std::ios::binary);
        file << CsvLine({"time", "host", "guid", "name", "ip", "model read", "serial read", "model sent", "serial sent",
                         "model read back", "serial read back", "model result", "serial result", "outcome",
                         "failure line"});
        for (int i = 0; i < Rows; ++i) {
            std::string n = std::to_string(i);
            file << CsvLine({row.Time, row.Host, "0f1e2d3c-4b5a-6978-" + n, "Loudspeaker, bench \"" + n + "\"",
                             "192.168.1." + std::to_string(i % 250), "None", "", row.ModelSent, "SN-" + n,
                             row.ModelReadBack, "SN-" + n, ResultVerified, ResultVerified, OutcomeProgrammed, ""});
        }
    }
    auto bytes = std::filesystem::file_size(RecordPath());

    auto start = Clock::now();
    bool loaded = LoadProductionRecord();
    double loadMs = Milliseconds(Clock::now() - start);
    if (!loaded || ProductionRecord.Serials.Serials != Rows) {
        std::fprintf(stderr, "the record was not loaded (%zu serials)\n", ProductionRecord.Serials.Serials);
        return 1;
    }

    constexpr int Lookups = 100000;
    start = Clock::now();
    int found = 0;
    for (int i = 0; i < Lookups; ++i) found += SerialUsedElsewhere("SN-" + std::to_string(i * 3), "other").has_value();
    double lookupUs = Milliseconds(Clock::now() - start) * 1000.0 / Lookups;

    // Appends, as runs make them: into the record, then with the record held (here: a folder
    // where the record should be) into the journal.
    constexpr int Appends = 20;
    RecordRow row;
    row.Time = LocalTimestamp();
    row.Guid = "bench";
    row.SerialSent = "SN-BENCH";
    row.SerialResult = ResultVerified;
    row.Outcome = OutcomeProgrammed;
    bool appended = true;
    auto appendRate = [&] {
        auto began = Clock::now();
        for (int i = 0; i < Appends; ++i) AppendRecordRow(row);  // the writer takes them one after another
        appended = FinishRecordWrite() && appended;
        return Appends / (Milliseconds(Clock::now() - began) / 1000.0);
    };
    double appendPerSecond = appendRate();
    // As a run hands its row over: the one before it is on disk long since.
    double handoverMs = 0;
    for (int i = 0; i < Appends; ++i) {
        auto began = Clock::now();
        AppendRecordRow(row);
        handoverMs = std::max(handoverMs, Milliseconds(Clock::now() - began));
        appended = FinishRecordWrite() && appended;
    }
    auto held = folder / "held";
    std::filesystem::create_directories(held / "KMZ700PRG-record.csv");
    ResetProductionRecord();
    ProductionRecord.Folder = held.string();
    double journalPerSecond = appendRate();
    appended = appended && ProductionRecord.Waiting.size() == Appends;

    Print("record_rows", Rows, "rows");
    Print("record_size", static_cast<double>(bytes) / (1024.0 * 1024.0), "MiB");
    Print("record_load", loadMs, "ms");
    Print("duplicate_lookup", lookupUs, "us");
    Print("record_appends", appendPerSecond, "rows/s");
    Print("journal_appends", journalPerSecond, "rows/s");
    Print("row_handover_worst", handoverMs, "ms");
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return appended && found == Lookups ? 0 : 1;
}
