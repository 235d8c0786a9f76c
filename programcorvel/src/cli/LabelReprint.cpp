// The label job: the label of a verified run printed again.
#include "cli/JobParts.h"

#include "programming/RunLabels.h"
#include "record/RecordCsv.h"

namespace {

// The latest verified row of the record (and of its waiting rows) for a serial number.
bool VerifiedRowOf(const std::string& text, const std::string& serial, RecordRow& found) {
    const auto& own = RecordColumnNames();
    std::vector<std::string> header;
    bool any = false;
    CsvReader reader = ReadCsv(text);
    while (NextCsvRow(reader)) {
        if (!reader.Whole) continue;
        if (header.empty()) {
            header.assign(reader.Cells.begin(), reader.Cells.end());
            continue;
        }
        // Rows of the tool's current layout (appended to a record begun before) by its names,
        // older ones by the record's header.
        const RecordRow row = RecordRowOf(reader.Cells.size() == own.size() ? own : header, reader.Cells);
        if (row.SerialReadBack != serial || !LabelDue(row)) continue;
        found = row;
        any = true;
    }
    return any;
}

}  // namespace

// label --serial S: the label of the record's verified run for S, printed again.
void RunLabel(const CommandLineRequest& request, const StationSettings& settings, JobReport& report) {
    report.Document["serial"] = request.Serial;
    report.Document["label"] = Json::Value(Json::nullValue);
    if (!LoadProductionRecord()) {
        Fail(report, ExitCode::RecordFailed, "the production record " + RecordPath() + " can't be read");
        return;
    }
    StartLabels(false, settings.Label, BenchName(settings));
    std::string text;
    RecordRow row;
    if (!RecordSnapshot(text) || !VerifiedRowOf(text, request.Serial, row)) {
        Fail(report, ExitCode::Usage,
             "the production record " + RecordPath() + " has no verified run for serial number " +
                 LineField(request.Serial) + ": no label to print");
        return;
    }
    if (LabelStation.Settings.Destination == Label::Output::Off) {
        Fail(report, ExitCode::Usage,
             "labels are off: the settings file has no [label] section with printer, image-printer or command");
        return;
    }
    const std::string outcome = Label::PrintLabel(LabelStation.Settings, LabelFieldsOf(row), LabelStation.Limits);
    report.Document["label"] = outcome;
    report.Document["guid"] = row.Guid;
    report.Document["time"] = row.Time;
    report.Text = "label\t" + LineField(outcome) + "\n";
    if (outcome != Label::LabelPrinted) {
        Fail(report, ExitCode::LabelFailed, "the label of serial number " + LineField(request.Serial) +
                                                " was not printed: " + outcome.substr(std::string("failed: ").size()));
        return;
    }
    report.Message = "the label of serial number " + LineField(request.Serial) + " (" + LineField(row.Name) +
                     ", programmed " + row.Time + ") printed";
}
