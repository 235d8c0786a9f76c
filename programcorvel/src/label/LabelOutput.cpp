/*
 * Carries a label out over TCP or through a program and reduces each way of failing to one
 * sentence. SendToPrinter connects, optionally asks for the status, and sends the label only if no
 * reason against it has come up. The status exchange and the label share one deadline, from which
 * each wait takes what is left. ProgramOutcome does the same reduction for anything that is run as
 * a program.
 */
#include "label/LabelOutput.h"

#include "platform/Net.h"
#include "platform/Process.h"

#include <algorithm>
#include <chrono>

namespace Label {
namespace {

using Clock = std::chrono::steady_clock;

// Zero or negative once the deadline has passed, and already 0 in its last partial millisecond;
// callers test for > 0 before waiting.
int MsLeft(Clock::time_point deadline) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
}

std::vector<std::string> Split(const std::string& text, char separator) {
    // Starts with one empty part, so empty fields keep their place: "a,,b" gives three parts and
    // an empty text gives one.
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == separator)
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

bool Flag(const std::string& field, bool& value) {
    if (field != "0" && field != "1") return false;
    value = field == "1";
    return true;
}

// Sends all of bytes before the deadline; a printer that stops reading fills the socket's
// buffers, and the bounded send then fails.
bool SendAll(Net::Handle socket, const std::string& bytes, Clock::time_point deadline, std::string& reason) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const int left = MsLeft(deadline);
        // Stays -1 when no time is left or the timeout can't be set, so both end in the failure
        // below.
        int count = -1;
        if (left > 0 && Net::SetSendTimeout(socket, left)) {
            // A send may take less than it is offered, so the loop goes on from what was taken. If
            // each is taken in full, 150000 bytes go as 65536, 65536 and 18928.
            const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 64 * 1024));
            count = Net::Send(socket, bytes.data() + sent, chunk);
        }
        if (count <= 0) {
            reason = "took " + std::to_string(sent) + " of " + std::to_string(bytes.size()) + " bytes" +
                     (MsLeft(deadline) <= 0 ? " before the time limit"
                                            : " and then failed (error " + std::to_string(Net::LastError()) + ")");
            return false;
        }
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

}  // namespace

bool ParseHostStatus(const std::string& answer, HostStatus& status) {
    std::vector<std::string> strings;
    for (std::size_t start = answer.find('\x02'); start != std::string::npos; start = answer.find('\x02', start + 1)) {
        const std::size_t end = answer.find('\x03', start);
        // The closing ETX has not arrived yet, so the answer still counts as incomplete.
        if (end == std::string::npos) break;
        strings.push_back(answer.substr(start + 1, end - start - 1));
        start = end;
    }
    if (strings.size() < 3) return false;
    // String 1: aaa,b,c,...: b paper out, c paused. String 2: mmm,n,o,...: o head up.
    const auto first = Split(strings[0], ',');
    const auto second = Split(strings[1], ',');
    // Filled apart from status, so the caller's value changes only when all three flags are valid.
    HostStatus parsed;
    // The sizes are checked before the fields are indexed. A first string starting "030,1,0" gives
    // PaperOut true and Paused false; anything but "0" or "1" in a flag rejects the answer.
    if (first.size() < 12 || second.size() < 11 || !Flag(first[1], parsed.PaperOut) || !Flag(first[2], parsed.Paused) ||
        !Flag(second[2], parsed.HeadOpen))
        return false;
    status = parsed;
    return true;
}

std::string HostStatusProblems(const HostStatus& status) {
    std::string problems;
    auto add = [&](bool present, const char* text) {
        if (!present) return;
        if (!problems.empty()) problems += ", ";
        problems += text;
    };
    add(status.PaperOut, "paper out");
    add(status.Paused, "paused");
    add(status.HeadOpen, "head open");
    return problems;
}

OutputResult SendToPrinter(const std::string& host, std::uint16_t port, const std::string& bytes, bool askStatus,
                           const Limits& limits) {
    OutputResult result;
    const std::string printer = "the printer at " + host + ":" + std::to_string(port);
    std::uint32_t address = 0;
    if (!Net::Startup() || !Net::ParseAddress(host, address)) {
        result.Reason = printer + " is not an IPv4 address the system can reach";
        return result;
    }
    const Net::Handle socket = Net::OpenTcp();
    if (socket == Net::NoSocket) {
        result.Reason = "no TCP socket for " + printer + " (error " + std::to_string(Net::LastError()) + ")";
        return result;
    }
    const auto started = Clock::now();
    if (!Net::Connect(socket, Net::MakeEndpoint(host, port), limits.ConnectMs)) {
        // Read at once, before later calls can replace the system's last error.
        const int error = Net::LastError();
        // Connect reports only that it failed; whether its time is used up tells a silent printer
        // from one that refused.
        result.Reason = MsLeft(started + std::chrono::milliseconds(limits.ConnectMs)) <= 0
                            ? printer + " did not answer within " + std::to_string(limits.ConnectMs) + " ms"
                            : printer + " refused the connection or cannot be reached (error " +
                                  std::to_string(error) + ")";
        Net::Close(socket);
        return result;
    }
    // Counted from after the connect, so a slow connect takes nothing from the transfer's time.
    const auto deadline = Clock::now() + std::chrono::milliseconds(limits.TransferMs);
    std::string reason;
    if (askStatus) {
        std::string answer;
        HostStatus status;
        bool answered = SendAll(socket, "~HS", deadline, reason);
        // TCP may deliver the answer in pieces, so each one is appended and the whole text is
        // parsed again until it is complete. If the request could not be sent, the loop is skipped
        // and the reason from SendAll stands.
        while (answered && !ParseHostStatus(answer, status)) {
            char buffer[512];
            const int left = MsLeft(deadline);
            const int received = left > 0 && Net::WaitReadable(socket, left) ? Net::Receive(socket, buffer, sizeof buffer) : -1;
            if (received <= 0) {
                reason = "gave no status (~HS) within " + std::to_string(limits.TransferMs) + " ms";
                answered = false;
            } else {
                answer.append(buffer, static_cast<std::size_t>(received));
            }
        }
        if (answered && !HostStatusProblems(status).empty()) reason = "reports " + HostStatusProblems(status);
    }
    // The reason doubles as the gate: a failed status request or a reported problem has filled it,
    // and then no label byte is sent.
    if (reason.empty() && SendAll(socket, bytes, deadline, reason)) result.Ok = true;
    // The reasons are written to follow the printer's name, as in "reports paper out, head open".
    if (!result.Ok) result.Reason = printer + " " + reason;
    Net::Close(socket);
    return result;
}

OutputResult ProgramOutcome(const std::vector<std::string>& arguments, int timeoutMs) {
    OutputResult result;
    const Platform::ProgramRun run = Platform::RunProgram(arguments, timeoutMs);
    const std::string program = "'" + (arguments.empty() ? std::string() : arguments[0]) + "'";
    // The order matters: the exit code is looked at only after a refusal, a failed start, a
    // timeout and a failed wait are ruled out.
    if (!run.Refused.empty())
        result.Reason = program + " was not run: " + run.Refused;
    else if (!run.Started)
        result.Reason = program + " could not be started (error " + std::to_string(run.Error) + ")";
    else if (run.TimedOut)
        result.Reason = program + " did not finish within " + std::to_string(timeoutMs) + " ms and was stopped";
    else if (run.Error != 0)
        result.Reason = program + " could not be waited for (error " + std::to_string(run.Error) + ") and was stopped";
    else if (run.ExitCode != 0)
        result.Reason = program + " failed with exit code " + std::to_string(run.ExitCode);
    else
        result.Ok = true;
    return result;
}

OutputResult RunLabelCommand(const std::vector<std::string>& command, const LabelFields& fields, const Limits& limits) {
    std::vector<std::string> arguments;
    for (const std::string& word : command) arguments.push_back(FillArgument(word, fields));
    return ProgramOutcome(arguments, limits.ProgramMs);
}

}  // namespace Label
