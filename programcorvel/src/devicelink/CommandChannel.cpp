#include "devicelink/CommandChannel.h"

#include "devicelink/DeviceLink.h"
#include "messagelog/DiagnosticLog.h"
#include "messagelog/LogWindow.h"
#include "platform/SlicedWait.h"

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

ResponseBuffersRecord& ResponseBuffers = WindowSession.Buffers;

std::string ReadModelCommand() { return "get {\"path\":\"/Speaker/Model\",\"format\":\"string\"}\n"; }

std::string ReadSerialCommand() {
    return "get {\"path\":\"/configuration/device/serialnumber\",\"format\":\"string\"}\n";
}

std::string WriteModelCommand(const std::string& model) {
    return "set {\"format\":\"string\",\"path\":\"/Speaker/Model\",\"value\":\"" + JsonStringContents(model) +
           "\"} \n";
}

std::string WriteSerialCommand(const std::string& serial) {
    return "set {\"format\":\"string\",\"path\":\"/configuration/device/serialnumber\",\"value\":\"" +
           JsonStringContents(serial) + "\"} \n";
}

std::string ResetCommand() { return "exec {\"arguments\":[\"\"],\"command\":\"reset\",\"path\":\"/\"}  \n"; }

std::string JsonStringContents(const std::string& text) {
    std::string escaped;
    for (unsigned char c : text) {
        switch (c) {
            case '"': escaped += "\\\""; break;
            case '\\': escaped += "\\\\"; break;
            case '\b': escaped += "\\b"; break;
            case '\f': escaped += "\\f"; break;
            case '\n': escaped += "\\n"; break;
            case '\r': escaped += "\\r"; break;
            case '\t': escaped += "\\t"; break;
            default:
                if (c < 0x20) {
                    char code[8];
                    std::snprintf(code, sizeof code, "\\u%04x", c);
                    escaped += code;
                } else {
                    escaped += static_cast<char>(c);
                }
        }
    }
    return escaped;
}

int SendCommand(LinkSession& session, const std::string& command) {
    return Net::Send(session.Socket, command.data(), static_cast<int>(command.size()));
}

int SendCommand(const std::string& command) { return SendCommand(WindowSession, command); }

namespace {

using Clock = std::chrono::steady_clock;

// How often a piece of an answer is looked at again for its line feed.
constexpr auto PieceRecheck = std::chrono::milliseconds(2);

// True when the bytes waiting end a line, or fill a whole read so that waiting won't help.
bool WholeAnswerWaiting(Net::Handle socket, std::uint32_t pending) {
    if (pending >= ResponseBufferSize) return true;
    char peeked[ResponseBufferSize];
    int seen = Net::Peek(socket, peeked, ResponseBufferSize);
    return seen > 0 && std::memchr(peeked, '\n', static_cast<std::size_t>(seen)) != nullptr;
}

// Waits until the given moment, ending early once a whole answer is waiting (true). A piece
// without its line feed is left for the read at that moment unless the rest comes first. The
// shell looks at its events at least every WaitSliceMs, as in any other blocking wait.
bool WaitForWholeAnswer(const LinkSession& session, Clock::time_point until) {
    const Net::Handle socket = session.Socket;
    // Only the window's thread looks at the window's events.
    void (*const lookAtEvents)() = session.Window ? WaitHook.LookAtEvents : nullptr;
    const auto sliceLength = std::chrono::milliseconds(WaitSliceMs);
    auto lookedAt = Clock::now() - sliceLength;
    for (;;) {
        auto now = Clock::now();
        if (now >= until) return false;
        if (lookAtEvents && now - lookedAt >= sliceLength) {
            lookAtEvents();
            lookedAt = now;
        }
        auto sliceEnd = std::min(until, lookedAt + sliceLength);
        if (!lookAtEvents) sliceEnd = until;
        std::uint32_t pending = 0;
        bool queried = Net::PendingBytes(socket, pending);
        if (queried && pending > 0) {
            if (WholeAnswerWaiting(socket, pending)) return true;
            std::this_thread::sleep_until(std::min(sliceEnd, Clock::now() + PieceRecheck));
            continue;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(sliceEnd - Clock::now()).count();
        // Readable with nothing to read is a connection the peer ended: only time passes then.
        // A query or wait that fails also just lets the time pass, as a plain sleep would.
        if (!queried || !Net::WaitReadable(socket, static_cast<int>(std::max<long long>(left, 0))) ||
            (Net::PendingBytes(socket, pending) && pending == 0))
            std::this_thread::sleep_until(sliceEnd);
    }
}

int ReadAnswer(LinkSession& session, ResponseBuffer& buffer) {
    if (Net::Receive(session.Socket, buffer.data(), ResponseBufferSize) < 0) {
        SessionLine(session, "**FAILURE**:COMMUNICATION ERROR");
        LOG_ERROR("Failed to receive response with error : {}", Net::LastError());
        return -1;
    }
    return 0;
}

}  // namespace

int ReceiveResponse(ResponseBuffer& buffer, int pollIntervalMs) {
    return ReceiveResponse(WindowSession, buffer, pollIntervalMs);
}

int ReceiveResponse(LinkSession& session, ResponseBuffer& buffer, int pollIntervalMs) {
    const auto start = Clock::now();
    for (int poll = 0; poll < PollCount; ++poll) {
        std::uint32_t pending = 0;
        // At a poll moment whatever waits is read. A failing query counts as nothing waiting,
        // so the wait still ends by time-out.
        if (Net::PendingBytes(session.Socket, pending) && pending > 0) return ReadAnswer(session, buffer);
        if (pollIntervalMs <= 0) continue;
        // Between poll moments the wait ends as soon as a whole answer is there.
        if (WaitForWholeAnswer(session, start + std::chrono::milliseconds(pollIntervalMs) * (poll + 1)))
            return ReadAnswer(session, buffer);
    }
    SessionLine(session, "**FAILURE**:COMMUNICATION ERROR");
    LOG_ERROR("Failed to receive response with error {}", Net::LastError());
    return -1;
}

std::string ResponseText(const ResponseBuffer& buffer) {
    return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
}

std::string TakeResponseText(ResponseBuffer& buffer) {
    std::string text = ResponseText(buffer);
    buffer.fill(0);
    return text;
}

bool ExtractValue(ResponseBuffer& buffer, std::string& target) {
    std::string text = TakeResponseText(buffer);
    auto brace = text.find('{');
    if (brace == std::string::npos) return false;
    // Members read before a syntax error still count, so the parse result is not consulted.
    Json::CharReaderBuilder builder;
    builder["collectComments"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value body;
    std::string errors;
    bool parsed = false;
    try {
        parsed = reader->parse(text.data() + brace, text.data() + text.size(), &body, &errors);
    } catch (const std::exception&) {
        return false;  // nesting beyond the reader's limit
    }
    if (!body.isObject()) return false;
    const Json::Value& value = body["value"];
    if (value.isArray() || value.isObject()) return false;
    // A value cut off by the error (an answer truncated at 1024 bytes) was not read.
    if (!parsed && value.isNull()) return false;
    target = value.isNull() ? std::string() : value.asString();
    // An answer without a value (an error report, say) tells nothing of what is stored.
    return !value.isNull();
}

bool IsAcknowledged(const std::string& responseText) { return responseText.find("@set") != std::string::npos; }
