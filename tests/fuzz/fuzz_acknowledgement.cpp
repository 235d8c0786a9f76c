// Any answer to a write, sent by the loudspeaker's end of a loopback connection and taken in
// as a run takes it (ReceiveResponse, TakeResponseText, IsAcknowledged). The checks are ones
// the rule must satisfy, not the rule again:
//   - the text taken is what was sent, as a simple model reads it: the first 1024 bytes (one
//     read), up to the first NUL; the buffer is zeroed afterwards;
//   - "@set" put anywhere into that text makes it acknowledged;
//   - a text without any "@" is never acknowledged;
//   - "@set" after the first NUL changes nothing.
#include "devicelink/CommandChannel.h"
#include "devicelink/DeviceLink.h"
#include "messagelog/LogWindow.h"
#include "platform/Net.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// What one read takes.
constexpr std::size_t OneRead = ResponseBufferSize;

// The tool's end is the link's socket, as when a loudspeaker is connected.
Net::Handle Peer() {
    static Net::Handle peer = [] {
        Net::Startup();
        CreateMessageLog();
        Net::Handle listener = Net::OpenTcp();
        Net::Endpoint at;
        if (!Net::Bind(listener, Net::MakeEndpoint("127.0.0.1", 0)) || !Net::Listen(listener, 1) ||
            !Net::LocalEndpoint(listener, at))
            std::abort();
        WindowSession.Socket = Net::OpenTcp();
        if (!Net::Connect(WindowSession.Socket, at, 2000)) std::abort();
        Net::Handle accepted = Net::Accept(listener, nullptr);
        if (accepted == Net::NoSocket) std::abort();
        Net::Close(listener);
        return accepted;
    }();
    return peer;
}

void Drain() {
    char scratch[4096];
    std::uint32_t pending = 0;
    while (Net::PendingBytes(WindowSession.Socket, pending) && pending > 0)
        Net::Receive(WindowSession.Socket, scratch, sizeof scratch);
}

// The answer sent whole; what the run's read took of it, and whether it counts as acknowledged.
struct Taken {
    std::string Text;
    bool Acknowledged = false;
};
Taken SendAndTake(const std::string& answer) {
    Net::Handle peer = Peer();
    if (Net::Send(peer, answer.data(), static_cast<int>(answer.size())) != static_cast<int>(answer.size()))
        std::abort();
    // All of what one read takes has crossed loopback before the read's first look.
    const auto expected = static_cast<std::uint32_t>(std::min(answer.size(), OneRead));
    std::uint32_t pending = 0;
    for (int look = 0; look < 5000 && !(Net::PendingBytes(WindowSession.Socket, pending) && pending >= expected); ++look)
        Net::WaitReadable(WindowSession.Socket, 1);
    if (pending < expected) std::abort();
    ResponseBuffer buffer{};
    if (ReceiveResponse(buffer, 0) != 0) std::abort();
    Taken taken;
    taken.Text = TakeResponseText(buffer);
    taken.Acknowledged = IsAcknowledged(taken.Text);
    if (std::any_of(buffer.begin(), buffer.end(), [](char c) { return c != 0; })) std::abort();
    Drain();  // what a longer answer left for a later read
    return taken;
}

std::string Model(const std::string& answer) {
    std::string read = answer.substr(0, OneRead);
    return read.substr(0, read.find('\0'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::size_t at = input.ConsumeIntegral<std::uint16_t>();  // taken from the input's end
    const std::string answer = input.ConsumeRemainingBytesAsString();
    if (answer.empty()) return 0;  // nothing sent is no answer: a time-out, not this rule's case

    const Taken taken = SendAndTake(answer);
    if (taken.Text != Model(answer)) std::abort();
    if (taken.Text.find('@') == std::string::npos && taken.Acknowledged) std::abort();

    // "@set" inserted where the read still takes it, before the first NUL.
    std::string marked = taken.Text;
    marked.insert(std::min(at, marked.size()), "@set");
    if (marked.size() <= OneRead && !SendAndTake(marked).Acknowledged) std::abort();

    // The mark after a NUL.
    if (taken.Text.size() + 5 <= OneRead) {
        const std::string changed = taken.Text + '\0' + "@set";
        if (SendAndTake(changed).Acknowledged != taken.Acknowledged) std::abort();
    }
    return 0;
}
