/*
 * Prints by writing the image as a PNG to a temporary file and running lp on it. The file is
 * removed whether or not lp succeeded, and an encoding failure returns before one is created.
 */
#include "label/LabelOutput.h"
#include "label/LabelPng.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace Label {

OutputResult PrintLabelImage(const std::string& printer, const LabelImage& image, const std::string& serial,
                             const Limits& limits) {
    OutputResult result;
    std::vector<std::uint8_t> png;
    if (!EncodePng(image, png, result.Reason)) return result;
    const char* folder = std::getenv("TMPDIR");
    std::string path = std::string(folder && *folder ? folder : "/tmp") + "/kmz700prg-label-XXXXXX.png";
    // Replaces the XXXXXX in path itself, so path names the real file from here on. The 4 is the
    // length of the ".png" kept after it.
    const int file = mkstemps(path.data(), 4);  // readable by this account only
    if (file < 0) {
        result.Reason = "no file for the label image in " + path.substr(0, path.rfind('/'));
        return result;
    }
    // A short write counts as a failure, so lp never gets a truncated image.
    const bool written = write(file, png.data(), png.size()) == static_cast<ssize_t>(png.size());
    close(file);
    if (written)
        result = ProgramOutcome({"lp", "-d", printer, "-t", "Label " + serial, path}, limits.ProgramMs);
    else
        result.Reason = "the label image could not be written to " + path;
    // lp has copied the file into its spool by the time it returns.
    std::remove(path.c_str());
    return result;
}

}  // namespace Label
