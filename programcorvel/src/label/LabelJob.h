#pragma once
// One label for one verified run: filled and sent by the configured destination, its outcome
// a text for the record's "label" column. Printing waits for a printer (seconds), so the
// window runs it as a job off its thread and only reads the outcome when it is there.
#include "label/LabelOutput.h"
#include "settings/LabelSection.h"
#include "label/LabelTemplate.h"

#include <future>
#include <string>

namespace Label {

// The outcomes as the record and the command line's JSON write them.
extern const char* const LabelPrinted;  // "printed"
extern const char* const LabelOff;      // "off": no destination is set
// "failed: REASON"
std::string LabelFailed(const std::string& reason);
bool LabelFailedOutcome(const std::string& outcome);

// What a printer gets: the template file (or the built-in ZPL layout) filled in. False, with a
// reason, when the template can't be read.
bool PrinterBytes(const LabelSettings& settings, const LabelFields& fields, std::string& bytes, std::string& reason);

// Prints one label as the settings say and returns its outcome; blocks within the limits.
std::string PrintLabel(const LabelSettings& settings, const LabelFields& fields, const Limits& limits = Limits{});

// The same on a thread of its own: the outcome is read once it is there.
struct LabelJob {
    std::future<std::string> Outcome;
};
LabelJob StartLabelJob(const LabelSettings& settings, const LabelFields& fields, const Limits& limits = Limits{});
// True once the job has ended, with its outcome; never waits.
bool LabelJobDone(LabelJob& job, std::string& outcome);
// Waits for it (bounded by the limits the job got).
std::string AwaitLabelJob(LabelJob& job);

}  // namespace Label
