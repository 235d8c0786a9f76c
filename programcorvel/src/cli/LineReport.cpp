/*
 * Loads the runs of a period, tallies them into rows and renders those rows as JSON and as text.
 * OpenLineSource must have filled the source first: its Register flag decides whether the runs
 * come from the register's database or from the production record file. RunLineReport then makes
 * one list of rows, and the document, the CSV and the table are all built from that list, so they
 * agree with each other.
 */
#include "cli/LineReport.h"

#include "cli/SetPassword.h"
#include "dashboard/LineFigures.h"
#include "record/ProductionRecord.h"
#include "record/RecordCsv.h"
#include "record/RecordLocation.h"
#include "register/RegisterDb.h"
#include "shared/Timestamps.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace {

// One line of the report. Bench holds "(line)" for figures added up over the benches.
struct ReportRow {
    std::string Period, Bench;
    BenchFigures Figures;
};

// Cells returns its values in this order, and Table sizes its widths by this list. A column added
// here needs its value there at the same place; a row longer than this list would index past the
// widths.
const std::vector<std::string> Columns = {"period", "bench", "runs", "units", "failures", "first runs",
                                          "first passed", "first-pass yield", "conflicts"};

// Shared by the table and the CSV. The JSON rows are built separately in RunLineReport, so a new
// figure has to be added there as well.
std::vector<std::string> Cells(const ReportRow& row) {
    const BenchFigures& f = row.Figures;
    return {row.Period,
            row.Bench,
            std::to_string(f.Runs),
            std::to_string(f.Units),
            std::to_string(f.Failures),
            std::to_string(f.FirstRuns),
            std::to_string(f.FirstPassed),
            YieldText(f.FirstPassed, f.FirstRuns),
            std::to_string(f.Conflicts)};
}

// Display width of a UTF-8 text, one column a character.
std::size_t Width(const std::string& text) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. The two bytes C3 A9
    // give a width of 1: C3 masks to C0 and counts, A9 masks to 80 and does not.
    std::size_t width = 0;
    for (unsigned char c : text) width += (c & 0xC0) != 0x80;
    return width;
}

std::string Table(const std::vector<ReportRow>& rows) {
    std::vector<std::vector<std::string>> lines = {Columns};
    for (const auto& row : rows) {
        lines.push_back(Cells(row));
        // Cells pass through LineField before they are measured, so the widths fit the text that
        // is printed.
        for (auto& cell : lines.back()) cell = LineField(cell);
    }
    std::vector<std::size_t> widths(Columns.size(), 0);
    // The heading is one of the lines measured, so a column is at least as wide as its name, and
    // the padding below can't go under zero.
    for (const auto& line : lines)
        for (std::size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], Width(line[i]));
    std::string text;
    for (const auto& line : lines) {
        std::string out;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const bool number = i >= 2;  // figures right-aligned
            const std::string pad(widths[i] - Width(line[i]), ' ');
            // Figures are padded on the left: under the five-character heading "units", 42 gets
            // three spaces before it if nothing in the column is wider. Text is padded on the
            // right, except in a last column, where it would only trail.
            out += (i ? "  " : "") + (number ? pad + line[i] : line[i] + (i + 1 < line.size() ? pad : ""));
        }
        text += out + "\n";
    }
    return text;
}

}  // namespace

void OpenLineSource(LineSource& source, const StationSettings& settings) {
    source.Shifts = settings.Dashboard.Shifts;
    source.Register = settings.Register.On;
    source.ConnectionString = settings.Register.ConnectionString;
    source.Password = settings.Register.Password;
    // Filled with the register on too; RunLineReport reads the file only when the Register flag is
    // off.
    source.RecordPath = RecordPath();
}

JobReport RunLineReport(const CommandLineRequest& request, LineSource& source) {
    JobReport report;
    std::vector<LineRun> runs;
    if (source.Register) {
        Odbc::Outcome made = ConnectForReading(source);
        if (made.Ok) {
            source.Connection.TimeoutSeconds = 60;  // a long period is a long read
            made = RegisterRuns(source.Connection, request.From, request.To, runs);
        }
        // The link is closed on success and failure alike; the outcome is held in `made`, so the
        // problem can still be told afterwards.
        Odbc::Disconnect(source.Connection);
        if (!made.Ok) {
            Fail(report, ExitCode::SetupFailed, RegisterProblem(source, made));
            return report;
        }
    } else {
        // Opened as binary so that RecordRuns gets the bytes with their line ends unchanged. A
        // file that isn't there reads as empty text.
        std::ifstream file(source.RecordPath, std::ios::binary);
        runs = RecordRuns(std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()));
    }
    std::vector<ReportRow> rows;
    const Period whole{request.From, request.To, LocalTimestampAt(request.From) + " to " + LocalTimestampAt(request.To)};
    if (request.By == "bench") {
        BenchFigures line;
        // The line's yield is worked out from the added figures, not averaged over the benches: 1
        // of 2 and 8 of 8 make 9 of 10. The "(line)" row is added even when no bench had a run.
        for (const auto& [bench, figures] : TallyRuns(runs, whole)) {
            rows.push_back({whole.Label, bench, figures});
            line.Add(figures);
        }
        rows.push_back({whole.Label, "(line)", line});
    } else {
        // Whatever is neither "bench" nor "day" is taken as shift.
        const auto periods = request.By == "day" ? DaysBetween(request.From, request.To)
                                                 : ShiftsBetween(source.Shifts, request.From, request.To);
        // The loop goes over the periods, not the runs, so a period without runs still has its
        // row.
        for (const auto& period : periods) {
            BenchFigures line;
            for (const auto& [bench, figures] : TallyRuns(runs, period)) line.Add(figures);
            rows.push_back({period.Label, "(line)", line});
        }
    }
    Json::Value& document = report.Document;
    document["job"] = "report";
    document["from"] = LocalTimestampAt(request.From);
    document["to"] = LocalTimestampAt(request.To);
    document["by"] = request.By;
    document["source"] = source.Register ? "register" : "record";
    document["rows"] = Json::Value(Json::arrayValue);
    std::string csv = CsvLine(Columns);
    for (const auto& row : rows) {
        const BenchFigures& f = row.Figures;
        Json::Value item(Json::objectValue);
        item["period"] = row.Period;
        item["bench"] = row.Bench;
        item["runs"] = static_cast<Json::Int64>(f.Runs);
        item["units"] = static_cast<Json::Int64>(f.Units);
        item["failures"] = static_cast<Json::Int64>(f.Failures);
        item["firstRuns"] = static_cast<Json::Int64>(f.FirstRuns);
        item["firstPassed"] = static_cast<Json::Int64>(f.FirstPassed);
        // The yield is a fraction, 9 of 10 giving 0.9; the cast keeps the division from being a
        // whole-number one. With no first runs it is null, since zero would read as every first
        // run having failed.
        item["firstPassYield"] = f.FirstRuns ? Json::Value(static_cast<double>(f.FirstPassed) / f.FirstRuns) : Json::Value();
        item["conflicts"] = static_cast<Json::Int64>(f.Conflicts);
        document["rows"].append(item);
        csv += CsvLine(Cells(row));
    }
    // This job has no case in RunJob, so it sets its own outcome; the register failure above
    // returned before this point.
    document["outcome"] = ExitCodeName(ExitCode::Success);
    report.Text = request.Csv ? csv : Table(rows);
    return report;
}
