#pragma once
// A filled label on its way out: raw bytes to a network printer, an image to a printer of the
// system, or a program of the line's own. Every path ends in a result with a reason; none
// blocks beyond its limits, none throws.
#include <cstdint>
#include <string>
#include <vector>

#include "label/LabelImage.h"
#include "label/LabelTemplate.h"

namespace Label {

struct OutputResult {
    bool Ok = false;
    std::string Reason;  // what went wrong, for the record and the menu bar; empty when Ok
};

struct Limits {
    int ConnectMs = 3000;   // TCP connect
    int TransferMs = 5000;  // the status answer and the label's bytes together
    int ProgramMs = 30000;  // lp or the line's command
};

// The printer's answer to ~HS (three STX ... ETX strings), as far as a run cares.
struct HostStatus {
    bool PaperOut = false;
    bool Paused = false;
    bool HeadOpen = false;
};
// False when the text is not a complete ~HS answer.
bool ParseHostStatus(const std::string& answer, HostStatus& status);
// "paper out, paused"; empty when nothing stops printing.
std::string HostStatusProblems(const HostStatus& status);

// Connects to host:port, and for a ZPL label first asks ~HS: a printer out of paper, paused or
// with its head open gets no label (it would print it later, unseen); one that does not answer
// within the limit neither. Then sends the bytes, each send bounded, all within TransferMs.
OutputResult SendToPrinter(const std::string& host, std::uint16_t port, const std::string& bytes, bool askStatus,
                           const Limits& limits);

// Runs the command, each of its words with the fields put in as they are (a word is one
// argument, whatever it holds); its exit code 0 is success.
OutputResult RunLabelCommand(const std::vector<std::string>& command, const LabelFields& fields, const Limits& limits);

// Linux: the image as PNG in a file of its own, handed to `lp -d NAME FILE`; Windows: the
// print spooler, by printer name.
OutputResult PrintLabelImage(const std::string& printer, const LabelImage& image, const std::string& serial,
                             const Limits& limits);

// The words run by RunLabelCommand and PrintLabelImage: how a program's end becomes a result.
OutputResult ProgramOutcome(const std::vector<std::string>& arguments, int timeoutMs);

}  // namespace Label
