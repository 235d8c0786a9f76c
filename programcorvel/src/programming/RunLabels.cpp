/*
 * Prints a label for each verified run and keeps the rows whose label failed until a reprint
 * succeeds. LabelRunRow either prints at once on the calling thread or starts a job and parks the
 * row in Held; LabelsFrame later collects finished jobs, hands their rows on and settles reprints.
 * Waiting is shared between threads and is touched under LabelStation.Mutex, while Held and
 * Reprints have no lock and belong to the window's thread. StartLabels must run before the first
 * run, since the settings and the bench name are read from LabelStation.
 */
#include "programming/RunLabels.h"

#include "label/LabelInUse.h"
#include "messagelog/DiagnosticLog.h"
#include "messagelog/LogWindow.h"

#include <algorithm>

LabelStationRecord LabelStation;

// Outcomes that are not failures return early, so Waiting gains only failed labels. The mutex is
// taken just for the push, after the log calls.
void NoteLabelOutcome(const RecordRow& row) {
    if (!Label::LabelFailedOutcome(row.Label)) return;
    LOG_ERROR("Label of serial {} not printed: {}", row.SerialReadBack, row.Label);
    if (MessageLog)
        MessageLog->AddLog("**WARNING**:The label of serial number " + row.SerialReadBack + " was not printed (" +
                               row.Label + "). The run stays verified; Reprint prints it again.",
                           "");
    std::lock_guard<std::mutex> lock(LabelStation.Mutex);
    LabelStation.Waiting.push_back(row);
}

void StartLabels(bool offThread, const Label::LabelSettings& settings, const std::string& bench) {
    // Held rows and reprints of an earlier start are finished first, before Settings and Bench
    // change under them.
    LabelsFrame(true);
    LabelStation.OffThread = offThread;
    Label::SetLabelSettingsInUse(settings, bench);
    LabelStation.Settings = settings;
    LabelStation.Bench = bench;
    if (LabelStation.Settings.Destination != Label::Output::Off) LOG_INFO("Labels on: bench {}", bench);
}

// The test for an empty SerialSent matters: a run that wrote no serial could have both strings
// empty, and they would compare equal.
bool LabelDue(const RecordRow& row) {
    return row.Outcome == OutcomeProgrammed && row.SerialResult == ResultVerified && !row.SerialSent.empty() &&
           row.SerialReadBack == row.SerialSent;
}

// The model read back wins; otherwise the one read before the run is used, unless that is "None"
// or ValueNotRead, which give an empty model instead of printing the marker as text.
Label::LabelFields LabelFieldsOf(const RecordRow& row) {
    Label::LabelFields fields;
    fields.Serial = row.SerialReadBack;
    // The model the loudspeaker holds: read back by this run, or there before it.
    fields.Model = !row.ModelReadBack.empty() ? row.ModelReadBack
                   : row.ModelRead == "None" || row.ModelRead == ValueNotRead ? std::string()
                                                                              : row.ModelRead;
    fields.Guid = row.Guid;
    fields.Name = row.Name;
    fields.Time = row.Time;
    fields.Bench = LabelStation.Bench;
    fields.Slot = row.Slot;
    return fields;
}

bool LabelRunRow(RecordRow& row, bool windowThread, std::function<void(const RecordRow&, bool)> hand) {
    if (LabelStation.Settings.Destination == Label::Output::Off) {
        row.Label = Label::LabelOff;
        hand(row, false);
        return true;
    }
    if (windowThread && LabelStation.OffThread) {
        // Remembered before the job starts, because the row reaches the writer only in a later
        // frame and a second run could use the same serial until then. LabelsFrame passes true to
        // the hand-over for this reason; the direct paths pass false.
        RememberRecordRow(row);
        Label::LabelJob job = Label::StartLabelJob(LabelStation.Settings, LabelFieldsOf(row), LabelStation.Limits);
        LabelStation.Held.push_back({row, std::move(hand), std::move(job)});
        return false;
    }
    row.Label = Label::PrintLabel(LabelStation.Settings, LabelFieldsOf(row), LabelStation.Limits);
    hand(row, false);
    return true;
}

void LabelsFrame(bool wait) {
    auto& station = LabelStation;
    for (auto held = station.Held.begin(); held != station.Held.end();) {
        std::string outcome;
        if (wait)
            outcome = Label::AwaitLabelJob(held->Job);
        else if (!Label::LabelJobDone(held->Job, outcome)) {
            ++held;
            continue;
        }
        held->Row.Label = outcome;
        // Called without the mutex, since the hand-over may reach NoteLabelOutcome, which locks it
        // and would deadlock on a non-recursive mutex.
        held->Hand(held->Row, true);
        held = station.Held.erase(held);
    }
    for (auto reprint = station.Reprints.begin(); reprint != station.Reprints.end();) {
        std::string outcome;
        if (wait)
            outcome = Label::AwaitLabelJob(reprint->Job);
        else if (!Label::LabelJobDone(reprint->Job, outcome)) {
            ++reprint;
            continue;
        }
        // Locked only after the job has ended, so runs on other threads can add failed rows while
        // a reprint is awaited.
        std::lock_guard<std::mutex> lock(station.Mutex);
        auto waiting = std::find_if(station.Waiting.begin(), station.Waiting.end(),
                                    [&](const RecordRow& row) { return row.RunId == reprint->RunId; });
        if (waiting != station.Waiting.end()) {
            LOG_INFO("Label of serial {} printed again: {}", waiting->SerialReadBack, outcome);
            if (MessageLog)
                MessageLog->AddLog(outcome == Label::LabelPrinted
                                       ? "**INFO**:The label of serial number " + waiting->SerialReadBack +
                                             " was printed."
                                       : "**WARNING**:The label of serial number " + waiting->SerialReadBack +
                                             " was not printed again (" + outcome + ").",
                                   "");
            // A printed label leaves Waiting; a failed one stays with the newest reason, ready for
            // another Reprint.
            if (outcome == Label::LabelPrinted)
                station.Waiting.erase(waiting);
            else
                waiting->Label = outcome;
        }
        reprint = station.Reprints.erase(reprint);
    }
}

std::string WaitingLabelsNotice() {
    std::lock_guard<std::mutex> lock(LabelStation.Mutex);
    const auto& waiting = LabelStation.Waiting;
    if (waiting.empty()) return {};
    // Shows the reason of the newest row: with two rows waiting, the last being "failed: no
    // paper", the line reads "2 labels not printed: no paper".
    const std::string reason = waiting.back().Label.substr(std::string("failed: ").size());
    return std::to_string(waiting.size()) + (waiting.size() == 1 ? " label" : " labels") + " not printed: " + reason;
}

bool ReprintPossible() {
    std::lock_guard<std::mutex> lock(LabelStation.Mutex);
    return !LabelStation.Waiting.empty() && LabelStation.Reprints.empty();
}

void ReprintWaitingLabels() {
    std::vector<RecordRow> rows;
    {
        std::lock_guard<std::mutex> lock(LabelStation.Mutex);
        if (!LabelStation.Reprints.empty()) return;
        // Copied so that the mutex is free while jobs start. Rows that fail after this copy wait
        // for the next Reprint.
        rows = LabelStation.Waiting;
    }
    for (const RecordRow& row : rows)
        LabelStation.Reprints.push_back(
            {row.RunId, Label::StartLabelJob(LabelStation.Settings, LabelFieldsOf(row), LabelStation.Limits)});
}

void ResetLabelStation() {
    // Comes before the clearing, because finishing held jobs can still add rows to Waiting.
    LabelsFrame(true);
    LabelStation.Settings = Label::LabelSettings{};
    LabelStation.Bench.clear();
    LabelStation.Limits = Label::Limits{};
    LabelStation.OffThread = false;
    std::lock_guard<std::mutex> lock(LabelStation.Mutex);
    LabelStation.Waiting.clear();
}
