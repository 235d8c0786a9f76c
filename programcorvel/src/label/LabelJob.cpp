/*
 * Turns one label into one outcome text: the destination picks how it is sent, and whatever that
 * path reports is folded into "printed", "off" or "failed: REASON". The job functions run the same
 * call on another thread and hand its outcome over through a future. That outcome can be taken
 * once, by either LabelJobDone or AwaitLabelJob.
 */
#include "label/LabelJob.h"

#include "label/LabelImage.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace Label {

const char* const LabelPrinted = "printed";
const char* const LabelOff = "off";

namespace {
const std::string FailedPrefix = "failed: ";
}

std::string LabelFailed(const std::string& reason) { return FailedPrefix + reason; }

// Searching backwards from position 0 can match only at the start, so this is a prefix test.
bool LabelFailedOutcome(const std::string& outcome) { return outcome.rfind(FailedPrefix, 0) == 0; }

bool PrinterBytes(const LabelSettings& settings, const LabelFields& fields, std::string& bytes, std::string& reason) {
    if (settings.TemplatePath.empty()) {
        bytes = FillTemplate(BuiltInZplTemplate(), fields);
        return true;
    }
    std::ifstream file(std::filesystem::u8path(settings.TemplatePath), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A template that opens but is empty is no failure: it is filled in as empty text.
    if (!file.is_open() || (!file && !file.eof())) {
        reason = "the template " + settings.TemplatePath + " can't be read";
        return false;
    }
    bytes = FillTemplate(text, fields);
    return true;
}

std::string PrintLabel(const LabelSettings& settings, const LabelFields& fields, const Limits& limits) {
    OutputResult result;
    switch (settings.Destination) {
        case Output::Off: return LabelOff;
        case Output::RawTcp: {
            std::string bytes;
            // Leaves the switch with Ok still false and the reason set, which becomes the failed
            // outcome below.
            if (!PrinterBytes(settings, fields, bytes, result.Reason)) break;
            // Only a ZPL printer is asked for its status.
            result = SendToPrinter(settings.PrinterHost, settings.PrinterPort, bytes,
                                   LanguageOf(bytes) == Language::Zpl, limits);
            break;
        }
        case Output::ImagePrinter: {
            const ImageResult image = RenderBuiltInLabel(fields);
            if (!image.Ok) {
                result.Reason = image.Reason;
                break;
            }
            result = PrintLabelImage(settings.ImagePrinter, image.Image, fields.Serial, limits);
            break;
        }
        case Output::Command: result = RunLabelCommand(settings.Command, fields, limits); break;
    }
    return result.Ok ? LabelPrinted : LabelFailed(result.Reason);
}

LabelJob StartLabelJob(const LabelSettings& settings, const LabelFields& fields, const Limits& limits) {
    // The lambda holds copies, since the caller's settings and fields may be gone before the
    // thread ends. With launch::async the work starts at once; a deferred task would never report
    // ready to LabelJobDone.
    return {std::async(std::launch::async,
                       [settings, fields, limits] { return PrintLabel(settings, fields, limits); })};
}

bool LabelJobDone(LabelJob& job, std::string& outcome) {
    // get() below leaves the future invalid, so a job already read, or never started, gives false
    // here and not an exception.
    if (!job.Outcome.valid() || job.Outcome.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return false;
    outcome = job.Outcome.get();
    return true;
}

// Empty when there is no job or its outcome was already taken.
std::string AwaitLabelJob(LabelJob& job) { return job.Outcome.valid() ? job.Outcome.get() : std::string(); }

}  // namespace Label
