#pragma once
// Loudspeaker simulator: answers discovery over UDP and the read/write/reset command
// service over TCP for any number of simulated KMZ700 loudspeakers, with faults on demand.
// Every call is thread-safe; nothing throws for expected failures.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace SpeakerSim {

constexpr std::uint16_t DefaultPort = 4197;

// The five lines the tool sends; Other is any line that is none of them.
enum class Command { ReadModel, ReadSerial, WriteModel, WriteSerial, Reset, Other };
constexpr std::size_t FaultableCommands = 5;  // every Command but Other

struct DiscoveryFaults {
    bool Silent = false;
    int DelayMs = 0;
    std::optional<std::string> Family;  // reported instead of "KMZ700"
    bool OmitGuid = false;
    bool Garbage = false;  // the reply is cut off half-way, so it is no JSON
    std::string Prefix;    // text before the "{"
};

// How the answer to one kind of command goes wrong. Apart from Refuse, faults change
// only the answer: a write still stores its value when its answer is late, lost or cut.
struct AnswerFaults {
    bool Silent = false;
    bool Close = false;  // closes the connection instead of answering
    int DelayMs = 0;
    std::optional<int> SplitPauseMs;    // answer in two pieces with this pause between
    bool Oversize = false;              // a padding member makes the answer exceed 1024 bytes
    std::optional<std::string> Prefix;  // replaces the "@get " / "@set " ... before the "{"
    bool Refuse = false;                // writes: not stored, answered without "@set"
    // The "value" member of the answer (reads, and the echo of a stored write).
    std::optional<std::string> Value;   // this text ("" for an empty value)
    bool AlterLastCharacter = false;    // the true value with its last character changed
    bool NullValue = false;             // "value": null in place of a stored value (an empty one is answered)
};

struct Faults {
    DiscoveryFaults Discovery;
    std::array<AnswerFaults, FaultableCommands> Answers;  // indexed by Command
    bool RefuseConnect = false;                           // no listener at all
};

struct SpeakerConfig {
    std::string Address;  // dotted IPv4: where it listens and what it reports as "ip"
    std::string Guid;
    std::string Name;
    std::string Location;
    std::string Model = "None";  // "None" until programmed
    std::string Serial;          // empty until programmed
    SpeakerSim::Faults Faults;
};

struct ReceivedLine {
    Command Kind = Command::Other;
    std::string Bytes;  // exactly as received, trailing spaces and line feed included
    std::chrono::steady_clock::time_point Time;  // when the whole line was there, before any answer
};

struct Options {
    std::vector<SpeakerConfig> Speakers;
    // Empty: each loudspeaker receives discovery on its own address only. Otherwise also
    // one shared socket bound here (address reuse on), and every loudspeaker answers each
    // request it receives, each from its own address.
    std::string DiscoveryBind;
    std::uint16_t Port = DefaultPort;  // for discovery and commands; default reply port too
    // Called for every received line, one call at a time, in order per loudspeaker, from
    // service threads that hold the simulator's lock: it must not call back into it.
    std::function<void(std::size_t speaker, const ReceivedLine&)> OnLine;
};

struct SpeakerState {
    std::string Model;
    std::string Serial;
    std::vector<ReceivedLine> Lines;
    int DiscoveryRequests = 0;  // well-formed requests received, answered or not
};

struct Simulator;
// Stops every thread, joins them, closes every socket and frees; accepts nullptr.
void Stop(Simulator* simulator);
struct StopSimulator {
    void operator()(Simulator* simulator) const { Stop(simulator); }
};
using SimulatorHandle = std::unique_ptr<Simulator, StopSimulator>;

// Binds and listens on every socket before it returns; null with the reason on failure.
SimulatorHandle Start(const Options& options, std::string& error);

// Speakers are numbered as in Options::Speakers; an index out of range is ignored.
SpeakerState State(const Simulator& simulator, std::size_t speaker);
// Applies to the next datagram or line; a changed RefuseConnect has taken effect on return.
void SetFaults(Simulator& simulator, std::size_t speaker, const Faults& faults);
void SetStored(Simulator& simulator, std::size_t speaker, const std::string& model, const std::string& serial);

// Junk for a discovery port: a bench network where anyone may send anything.
enum class Junk { Empty, RandomBytes, ForgedReply, LongName, DeepNesting, OtherFamily, PercentText, Oversize };
constexpr int JunkKinds = 8;

struct FloodOptions {
    std::string From = "0.0.0.0";  // local address the datagrams leave from (any port)
    std::string To;                // destination address, a broadcast address too
    std::uint16_t Port = DefaultPort;
    int Count = 0;       // datagrams in all, the kinds of Junk in turn
    int DurationMs = 0;  // spread over this long; it never runs longer (0: as fast as it can)
    int Guids = 5000;    // distinct guids among the replies that a tool would accept
    int Seed = 1;
};

struct FloodResult {
    int Sent = 0;
    int Failed = 0;
};

// Datagram number `index` of a flood: Junk kind index % JunkKinds. Replies that a tool would
// accept carry guids "flood-K" (K below Guids), and only addresses of the test network.
std::string FloodDatagram(int index, const FloodOptions& options, unsigned& random);
// Sends the flood; false (with the reason) when the socket can't be set up.
bool Flood(const FloodOptions& options, FloodResult& result, std::string& error);

// Command line of the speaker-sim executable (see README.md).
struct CommandLine {
    SpeakerSim::Options Options;
    std::string RecordPath;
    std::optional<FloodOptions> Flood;
};
bool ParseCommandLine(const std::vector<std::string>& arguments, CommandLine& result, std::string& error);
// Adds one fault named as on the command line, e.g. "read-model-delay:500".
bool AddFault(Faults& faults, const std::string& text, std::string& error);
// One --record line: guid, a tab, the escaped bytes, a line feed.
std::string RecordLine(const std::string& guid, const std::string& bytes);

}  // namespace SpeakerSim
