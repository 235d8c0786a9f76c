#pragma once
// The command line protocol spoken over the device link: fixed get/set/exec lines, one answer
// per line read with a five-poll wait, the "value" rule and the "@set" rule.
#include <array>
#include <string>

constexpr int ResponseBufferSize = 1024;
using ResponseBuffer = std::array<char, ResponseBufferSize>;

// One buffer per kind of command; each is all zeros before every read into it.
struct ResponseBuffersRecord {
    ResponseBuffer ModelRead{};
    ResponseBuffer SerialRead{};
    ResponseBuffer ModelWrite{};
    ResponseBuffer SerialWrite{};
    ResponseBuffer Reset{};
};
// The window's session's buffers.
extern ResponseBuffersRecord& ResponseBuffers;

struct LinkSession;

constexpr int PollCount = 5;

std::string ReadModelCommand();
std::string ReadSerialCommand();
std::string WriteModelCommand(const std::string& model);
std::string WriteSerialCommand(const std::string& serial);
std::string ResetCommand();

// The contents of a JSON string holding text: quotation mark, reverse solidus and control
// characters escaped, everything else (UTF-8 included) unchanged.
std::string JsonStringContents(const std::string& text);

// Sends the whole line in one send on the session's socket (the window's when none is
// named): bytes accepted, or negative.
int SendCommand(LinkSession& session, const std::string& command);
int SendCommand(const std::string& command);

// Waits for an answer (a query now and after each of up to four intervals, giving up after
// the fifth) and reads it with one read: at a query whatever waits, between queries as soon
// as a whole line waits. 0 when an answer was read; -1 when none came or the
// read failed, after reporting it in the session's lines.
int ReceiveResponse(LinkSession& session, ResponseBuffer& buffer, int pollIntervalMs);
int ReceiveResponse(ResponseBuffer& buffer, int pollIntervalMs);

// The answer's text: the buffer up to its first zero byte, all of it when there is none.
std::string ResponseText(const ResponseBuffer& buffer);

// The answer's text, leaving the buffer zeroed.
std::string TakeResponseText(ResponseBuffer& buffer);

// Takes the answer out of the buffer and stores its "value" member into target (empty when the
// object has none). False when the answer carried no value: then target is unchanged, except
// that an object without "value", or with a null one, still empties it.
bool ExtractValue(ResponseBuffer& buffer, std::string& target);

// A write counts as acknowledged when its answer contains "@set".
bool IsAcknowledged(const std::string& responseText);
