#pragma once
// The labels of this station's runs: each verified run gets one (label/LabelJob), printed by
// the settings file's [label] section, and its outcome goes into the run's row. A label that
// was not printed waits, for the menu bar's line and Reprint, until it is printed again.
// The window prints off its thread: its run's row waits for the label's outcome (bounded by
// the printer's limits) before it goes to the record's writer, and a frame hands it over.
#include "label/LabelJob.h"
#include "record/ProductionRecord.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct LabelStationRecord {
    Label::LabelSettings Settings;  // the settings read once at start
    std::string Bench;              // the label's {bench}: the settings' bench, else the host name
    Label::Limits Limits;           // the printer's and the program's time limits; tests shorten them
    bool OffThread = false;         // the window: labels print as jobs, and their runs' rows wait for them

    // Runs on any thread add to these.
    std::mutex Mutex;
    std::vector<RecordRow> Waiting;  // verified rows whose label failed, oldest first (Label says why)

    // The window's, GUI thread only: rows waiting for their label, and reprints under way.
    struct HeldRow {
        RecordRow Row;
        std::function<void(const RecordRow&, bool)> Hand;  // to the record's writer and the register
        Label::LabelJob Job;
    };
    std::vector<HeldRow> Held;
    struct Reprint {
        std::string RunId;
        Label::LabelJob Job;
    };
    std::vector<Reprint> Reprints;
};
extern LabelStationRecord LabelStation;

// Labels as the [label] section of the settings read at start says (none, or a bad file:
// off), with the bench's name for their {bench}; the window's previews show the same.
// offThread: the window's, whose runs must not wait for a printer.
void StartLabels(bool offThread, const Label::LabelSettings& settings, const std::string& bench);

// Whether a run's row gets a label: its serial was written and read back equal, and the run
// ended as programmed.
bool LabelDue(const RecordRow& row);

// A row's fields as its label shows them.
Label::LabelFields LabelFieldsOf(const RecordRow& row);

// The end of a run whose row is due a label: printed now (a run on its own thread), or, on the
// window's thread when labels print off it, held until the label's job ends (the duplicate
// check knows its serial meanwhile: RememberRecordRow). `hand` takes the row, its label column
// filled in, to the record's writer (and calls NoteLabelOutcome where the message log may be
// used); its flag says whether the row was remembered already. False when the row is held.
bool LabelRunRow(RecordRow& row, bool windowThread, std::function<void(const RecordRow&, bool)> hand);

// Keeps a row whose label failed for the menu bar and Reprint, and tells the message log; the
// caller may use the message log (the GUI thread, or SharedRunLock held).
void NoteLabelOutcome(const RecordRow& row);

// A frame's part: rows whose label ended go to the writer, reprints that ended settle. With
// `wait` (the tool's end, the command line) it waits for every job first, within its limits.
void LabelsFrame(bool wait = false);

// The menu bar's lasting line: "2 labels not printed: REASON", empty when none wait.
std::string WaitingLabelsNotice();
// Whether the menu bar's Reprint may start (labels wait and none is being printed).
bool ReprintPossible();
// Prints the waiting labels again, each as a job; a frame takes in what came of them.
void ReprintWaitingLabels();

// Test support: labels off, nothing held or waiting (jobs under way are waited for).
void ResetLabelStation();
