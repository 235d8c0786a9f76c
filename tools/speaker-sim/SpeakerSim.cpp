#include "SpeakerSim.h"

#include "platform/Net.h"

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <thread>

namespace SpeakerSim {
namespace {

using Clock = std::chrono::steady_clock;

// Longest a thread blocks before it looks at the stop flag again.
constexpr int PollMs = 75;
constexpr int ListenBacklog = 16;
constexpr std::size_t OversizePadding = 1100;

const char* const Family = "KMZ700";
const char* const ModelPath = "/Speaker/Model";
const char* const SerialPath = "/configuration/device/serialnumber";
const char* const Unprogrammed = "None";

struct Speaker {
    // Guarded by Simulator::Lock.
    SpeakerConfig Config;
    std::vector<ReceivedLine> Lines;
    int DiscoveryRequests = 0;
    bool ListenerOpen = false;

    Net::Endpoint Service;
    Net::Handle Udp = Net::NoSocket;
    Net::Handle Listener = Net::NoSocket;  // its acceptor thread's alone once started
    std::thread UdpThread;
    std::thread AcceptThread;
};

struct Connection {
    Net::Handle Socket = Net::NoSocket;
    std::thread Thread;
    std::atomic<bool> Done{false};
};

struct PendingReply {
    Net::Handle From = Net::NoSocket;
    Net::Endpoint To;
    std::string Bytes;
};

}  // namespace

struct Simulator {
    std::uint16_t Port = DefaultPort;
    std::function<void(std::size_t, const ReceivedLine&)> OnLine;

    mutable std::mutex Lock;
    std::condition_variable Changed;  // stop, queued replies, fault changes, listener state
    bool Stopping = false;
    std::multimap<Clock::time_point, PendingReply> Replies;

    std::vector<Speaker> Speakers;
    Net::Handle Shared = Net::NoSocket;
    std::thread SharedThread;
    std::thread Sender;
};

namespace {

std::size_t CommandIndex(Command kind) { return static_cast<std::size_t>(kind); }

std::string Trim(const std::string& text) {
    auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The word before the first "{" and the JSON object from it on.
bool SplitMessage(const std::string& text, std::string& word, Json::Value& body) {
    auto brace = text.find('{');
    if (brace == std::string::npos) return false;
    word = Trim(text.substr(0, brace));
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const char* begin = text.data() + brace;
    try {
        // jsoncpp throws on pathological nesting; that is just another unreadable message
        return reader->parse(begin, text.data() + text.size(), &body, nullptr) && body.isObject();
    } catch (const std::exception&) {
        return false;
    }
}

std::string TextMember(const Json::Value& object, const char* name) {
    const Json::Value& member = object[name];
    return member.isString() ? member.asString() : std::string();
}

std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

bool ParseInteger(const std::string& text, int& value) {
    auto end = text.data() + text.size();
    auto result = std::from_chars(text.data(), end, value);
    return result.ec == std::errc() && result.ptr == end;
}

// --- discovery ---

bool IsDiscoveryRequest(const std::string& datagram, std::uint16_t defaultPort, std::uint16_t& replyPort) {
    std::string word;
    Json::Value body;
    if (!SplitMessage(datagram, word, body) || word != "disco" || !body["params"].isArray()) return false;
    const Json::Value& port = body["replyport"];
    if (port.isNull()) {
        replyPort = defaultPort;
        return true;
    }
    if (!port.isInt() || port.asInt() < 1 || port.asInt() > 65535) return false;
    replyPort = static_cast<std::uint16_t>(port.asInt());
    return true;
}

std::string DiscoveryReply(const SpeakerConfig& config) {
    const DiscoveryFaults& faults = config.Faults.Discovery;
    Json::Value body(Json::objectValue);
    body["family"] = faults.Family.value_or(Family);
    if (!faults.OmitGuid) body["guid"] = config.Guid;
    body["ip"] = config.Address;
    body["location"] = config.Location;
    body["name"] = config.Name;
    std::string reply = faults.Prefix + Compact(body);
    if (faults.Garbage) reply.resize(reply.size() / 2);
    return reply;
}

void QueueReply(Simulator& sim, Clock::time_point due, PendingReply reply) {
    sim.Replies.emplace(due, std::move(reply));
    sim.Changed.notify_all();
}

// Called with the lock held.
void AnswerDiscovery(Simulator& sim, Speaker& speaker, const Net::Endpoint& to) {
    ++speaker.DiscoveryRequests;
    const DiscoveryFaults& faults = speaker.Config.Faults.Discovery;
    if (faults.Silent) return;
    auto due = Clock::now() + std::chrono::milliseconds(faults.DelayMs);
    QueueReply(sim, due, PendingReply{speaker.Udp, to, DiscoveryReply(speaker.Config)});
}

// Receives on one UDP socket; a request is answered by the given loudspeaker, or by all.
void ReceiveDiscovery(Simulator& sim, Net::Handle socket, std::optional<std::size_t> only) {
    std::vector<char> buffer(65536);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(sim.Lock);
            if (sim.Stopping) return;
        }
        if (!Net::WaitReadable(socket, PollMs)) continue;
        Net::Endpoint from;
        int received = Net::ReceiveFrom(socket, buffer.data(), static_cast<int>(buffer.size()), &from);
        if (received < 0) continue;
        std::uint16_t replyPort = 0;
        if (!IsDiscoveryRequest(std::string(buffer.data(), static_cast<std::size_t>(received)), sim.Port, replyPort))
            continue;
        Net::Endpoint to{from.Address, Net::PortToNet(replyPort)};
        std::lock_guard<std::mutex> lock(sim.Lock);
        if (only) {
            AnswerDiscovery(sim, sim.Speakers[*only], to);
        } else {
            for (auto& speaker : sim.Speakers) AnswerDiscovery(sim, speaker, to);
        }
    }
}

void SendReplies(Simulator& sim) {
    std::unique_lock<std::mutex> lock(sim.Lock);
    while (!sim.Stopping) {
        if (sim.Replies.empty()) {
            sim.Changed.wait(lock);
            continue;
        }
        auto first = sim.Replies.begin();
        if (first->first > Clock::now()) {
            sim.Changed.wait_until(lock, first->first);
            continue;
        }
        PendingReply reply = std::move(first->second);
        sim.Replies.erase(first);
        lock.unlock();
        Net::SendTo(reply.From, reply.Bytes.data(), static_cast<int>(reply.Bytes.size()), reply.To);
        lock.lock();
    }
}

// --- command service ---

struct ParsedLine {
    Command Kind = Command::Other;
    std::string Value;  // writes only
};

ParsedLine ParseLine(const std::string& line) {
    std::string word;
    Json::Value body;
    if (!SplitMessage(line, word, body)) return {};
    std::string path = TextMember(body, "path");
    bool model = path == ModelPath;
    bool serial = path == SerialPath;
    if (word == "get" && (model || serial)) return {model ? Command::ReadModel : Command::ReadSerial, {}};
    if (word == "set" && (model || serial) && body["value"].isString())
        return {model ? Command::WriteModel : Command::WriteSerial, body["value"].asString()};
    if (word == "exec" && TextMember(body, "command") == "reset") return {Command::Reset, {}};
    return {};
}

std::string AlterLastCharacter(std::string value) {
    if (value.empty()) return "?";
    value.back() = value.back() == '0' ? '1' : '0';
    return value;
}

// Stores a write when allowed and returns the answer. Called with the lock held.
std::string Respond(SpeakerConfig& config, const ParsedLine& line, const AnswerFaults& faults) {
    std::string word;
    Json::Value body(Json::objectValue);
    auto write = [&](std::string& stored, bool programmed, const char* path) {
        body["path"] = path;
        if (faults.Refuse || programmed) {
            word = "@denied";
            body["reason"] = faults.Refuse ? "refused" : "read-only";
            return;
        }
        stored = line.Value;
        word = "@set";
        body["value"] = stored;
    };
    switch (line.Kind) {
    case Command::ReadModel:
    case Command::ReadSerial: {
        bool model = line.Kind == Command::ReadModel;
        word = "@get";
        body["path"] = model ? ModelPath : SerialPath;
        body["value"] = model ? config.Model : config.Serial;
        break;
    }
    case Command::WriteModel:
        write(config.Model, config.Model != Unprogrammed, ModelPath);
        break;
    case Command::WriteSerial:
        write(config.Serial, !config.Serial.empty(), SerialPath);
        break;
    case Command::Reset:
        word = "@exec";
        body["command"] = "reset";
        break;
    case Command::Other:
        word = "@error";
        body["reason"] = "unknown command";
        break;
    }
    if (body.isMember("value")) {
        if (faults.Value) body["value"] = *faults.Value;
        else if (faults.AlterLastCharacter) body["value"] = AlterLastCharacter(body["value"].asString());
    }
    if (faults.Oversize) body["padding"] = std::string(OversizePadding, 'x');
    return faults.Prefix.value_or(word + " ") + Compact(body) + "\n";
}

// False once stopping.
bool Pause(Simulator& sim, int ms) {
    std::unique_lock<std::mutex> lock(sim.Lock);
    return !sim.Changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return sim.Stopping; });
}

bool SendAll(Net::Handle socket, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        int result = Net::Send(socket, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
        if (result <= 0) return false;
        sent += static_cast<std::size_t>(result);
    }
    return true;
}

// Records and answers one complete line; false when the connection is to end.
bool HandleLine(Simulator& sim, std::size_t index, Net::Handle socket, const std::string& bytes) {
    ParsedLine line = ParseLine(bytes);
    AnswerFaults faults;
    std::string answer;
    {
        std::lock_guard<std::mutex> lock(sim.Lock);
        Speaker& speaker = sim.Speakers[index];
        if (line.Kind != Command::Other) faults = speaker.Config.Faults.Answers[CommandIndex(line.Kind)];
        ReceivedLine received{line.Kind, bytes, Clock::now()};
        if (sim.OnLine) sim.OnLine(index, received);
        speaker.Lines.push_back(std::move(received));
        answer = Respond(speaker.Config, line, faults);
    }
    if (faults.Close) return false;
    if (faults.Silent) return true;
    if (faults.DelayMs > 0 && !Pause(sim, faults.DelayMs)) return false;
    if (faults.SplitPauseMs) {
        std::size_t half = answer.size() / 2;
        return SendAll(socket, answer.substr(0, half)) && Pause(sim, *faults.SplitPauseMs) &&
               SendAll(socket, answer.substr(half));
    }
    return SendAll(socket, answer);
}

void Serve(Simulator& sim, std::size_t index, Connection& connection) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(sim.Lock);
            if (sim.Stopping) break;
        }
        if (!Net::WaitReadable(connection.Socket, PollMs)) continue;
        int received = Net::Receive(connection.Socket, buffer, sizeof buffer);
        if (received <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(received));
        bool open = true;
        std::size_t end;
        while (open && (end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end + 1);
            pending.erase(0, end + 1);
            open = HandleLine(sim, index, connection.Socket, line);
        }
        if (!open) break;
    }
    Net::Close(connection.Socket);
    connection.Done = true;
}

Net::Handle OpenListener(const Net::Endpoint& endpoint) {
    Net::Handle socket = Net::OpenTcp();
    if (socket == Net::NoSocket) return socket;
    // Lets a listener come back at once although earlier connections linger in TIME_WAIT.
    if (Net::EnableAddressReuse(socket) && Net::Bind(socket, endpoint) && Net::Listen(socket, ListenBacklog))
        return socket;
    Net::Close(socket);
    return Net::NoSocket;
}

// Accepts connections while the loudspeaker is to accept them; owns its connection threads.
void Accept(Simulator& sim, std::size_t index) {
    Speaker& speaker = sim.Speakers[index];
    std::list<Connection> connections;
    for (;;) {
        connections.remove_if([](Connection& connection) {
            if (!connection.Done) return false;
            connection.Thread.join();
            return true;
        });
        {
            std::unique_lock<std::mutex> lock(sim.Lock);
            if (sim.Stopping) break;
            bool refuse = speaker.Config.Faults.RefuseConnect;
            if (refuse == (speaker.Listener != Net::NoSocket)) {
                if (refuse) {
                    Net::Close(speaker.Listener);
                    speaker.Listener = Net::NoSocket;
                } else {
                    speaker.Listener = OpenListener(speaker.Service);
                }
                speaker.ListenerOpen = speaker.Listener != Net::NoSocket;
                sim.Changed.notify_all();
            }
            if (speaker.Listener == Net::NoSocket) {
                sim.Changed.wait_for(lock, std::chrono::milliseconds(PollMs), [&] {
                    return sim.Stopping || speaker.Config.Faults.RefuseConnect != refuse;
                });
                continue;
            }
        }
        if (!Net::WaitReadable(speaker.Listener, PollMs)) continue;
        Net::Handle accepted = Net::Accept(speaker.Listener, nullptr);
        if (accepted == Net::NoSocket) continue;
        Connection& connection = connections.emplace_back();
        connection.Socket = accepted;
        connection.Thread = std::thread(Serve, std::ref(sim), index, std::ref(connection));
    }
    for (auto& connection : connections) connection.Thread.join();
}

std::string SocketError(const char* what, const std::string& address, std::uint16_t port) {
    return std::string("cannot ") + what + " " + address + ":" + std::to_string(port) + " (error " +
           std::to_string(Net::LastError()) + ")";
}

}  // namespace

void Stop(Simulator* simulator) {
    if (!simulator) return;
    {
        std::lock_guard<std::mutex> lock(simulator->Lock);
        simulator->Stopping = true;
    }
    simulator->Changed.notify_all();
    auto join = [](std::thread& thread) {
        if (thread.joinable()) thread.join();
    };
    join(simulator->Sender);
    join(simulator->SharedThread);
    Net::Close(simulator->Shared);
    for (auto& speaker : simulator->Speakers) {
        join(speaker.UdpThread);
        join(speaker.AcceptThread);
        Net::Close(speaker.Udp);
        Net::Close(speaker.Listener);
    }
    delete simulator;
}

SimulatorHandle Start(const Options& options, std::string& error) {
    if (!Net::Startup()) {
        error = "socket start-up failed (error " + std::to_string(Net::LastError()) + ")";
        return nullptr;
    }
    SimulatorHandle sim(new Simulator);
    sim->Port = options.Port;
    sim->OnLine = options.OnLine;
    sim->Speakers.resize(options.Speakers.size());
    bool shared = !options.DiscoveryBind.empty();

    for (std::size_t i = 0; i < options.Speakers.size(); ++i) {
        Speaker& speaker = sim->Speakers[i];
        speaker.Config = options.Speakers[i];
        const std::string& address = speaker.Config.Address;
        if (!Net::ParseAddress(address, speaker.Service.Address)) {
            error = "not an IPv4 address: \"" + address + "\"";
            return nullptr;
        }
        speaker.Service.Port = Net::PortToNet(options.Port);
        speaker.Udp = Net::OpenUdp();
        // Shares the port with a wildcard-bound discovery socket, and under Wine, which binds
        // UDP sockets meant for loopback addresses other than 127.0.0.1 to 0.0.0.0, with the
        // other loudspeakers' sockets.
        if (speaker.Udp == Net::NoSocket || !Net::EnableAddressReuse(speaker.Udp) ||
            !Net::Bind(speaker.Udp, speaker.Service)) {
            error = SocketError("bind UDP", address, options.Port);
            return nullptr;
        }
        if (!speaker.Config.Faults.RefuseConnect) {
            speaker.Listener = OpenListener(speaker.Service);
            if (speaker.Listener == Net::NoSocket) {
                error = SocketError("listen on", address, options.Port);
                return nullptr;
            }
            speaker.ListenerOpen = true;
        }
    }
    if (shared) {
        Net::Endpoint local;
        if (!Net::ParseAddress(options.DiscoveryBind, local.Address)) {
            error = "not an IPv4 address: \"" + options.DiscoveryBind + "\"";
            return nullptr;
        }
        local.Port = Net::PortToNet(options.Port);
        sim->Shared = Net::OpenUdp();
        if (sim->Shared == Net::NoSocket || !Net::EnableAddressReuse(sim->Shared) || !Net::Bind(sim->Shared, local)) {
            error = SocketError("bind UDP", options.DiscoveryBind, options.Port);
            return nullptr;
        }
    }

    Simulator& running = *sim;
    running.Sender = std::thread(SendReplies, std::ref(running));
    if (shared) running.SharedThread = std::thread(ReceiveDiscovery, std::ref(running), running.Shared, std::nullopt);
    for (std::size_t i = 0; i < running.Speakers.size(); ++i) {
        Speaker& speaker = running.Speakers[i];
        speaker.UdpThread = std::thread(ReceiveDiscovery, std::ref(running), speaker.Udp, std::optional<std::size_t>(i));
        speaker.AcceptThread = std::thread(Accept, std::ref(running), i);
    }
    return sim;
}

SpeakerState State(const Simulator& sim, std::size_t speaker) {
    std::lock_guard<std::mutex> lock(sim.Lock);
    if (speaker >= sim.Speakers.size()) return {};
    const Speaker& found = sim.Speakers[speaker];
    return {found.Config.Model, found.Config.Serial, found.Lines, found.DiscoveryRequests};
}

void SetFaults(Simulator& sim, std::size_t speaker, const Faults& faults) {
    std::unique_lock<std::mutex> lock(sim.Lock);
    if (speaker >= sim.Speakers.size()) return;
    Speaker& found = sim.Speakers[speaker];
    found.Config.Faults = faults;
    sim.Changed.notify_all();
    // Returns once connecting is refused or accepted as asked, unless the listener can't reopen.
    sim.Changed.wait_for(lock, std::chrono::seconds(1),
                         [&] { return sim.Stopping || found.ListenerOpen != faults.RefuseConnect; });
}

void SetStored(Simulator& sim, std::size_t speaker, const std::string& model, const std::string& serial) {
    std::lock_guard<std::mutex> lock(sim.Lock);
    if (speaker >= sim.Speakers.size()) return;
    sim.Speakers[speaker].Config.Model = model;
    sim.Speakers[speaker].Config.Serial = serial;
}

// --- flood ---

namespace {

// A small generator of its own, so a seed gives the same flood on every platform.
unsigned NextRandom(unsigned& state) {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

std::string RandomBytes(std::size_t length, unsigned& random) {
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(NextRandom(random) & 0xFF);
    return bytes;
}

std::string ForgedReply(const std::string& family, const std::string& guid, const std::string& name,
                        const std::string& ip) {
    Json::Value body(Json::objectValue);
    body["family"] = family;
    body["guid"] = guid;
    body["ip"] = ip;
    body["location"] = "Bench";
    body["name"] = name;
    return Compact(body);
}

}  // namespace

std::string FloodDatagram(int index, const FloodOptions& options, unsigned& random) {
    const int round = index / JunkKinds;
    const std::string guid = "flood-" + std::to_string(index % std::max(options.Guids, 1));
    const std::string ip = "10.97.250." + std::to_string(index % 250 + 1);
    switch (static_cast<Junk>(index % JunkKinds)) {
    case Junk::Empty:
        return {};
    case Junk::RandomBytes:
        return RandomBytes(1 + NextRandom(random) % 1500, random);
    case Junk::ForgedReply:
        return ForgedReply(Family, guid, "Forged " + std::to_string(index), ip);
    case Junk::LongName:
        // Every other one still fits a 1024-byte read; the rest are cut there.
        return ForgedReply(Family, guid, std::string(round % 2 ? 3000 : 900, 'N'), ip);
    case Junk::DeepNesting:
        return R"({"family":"KMZ700","guid":")" + guid + R"(","deep":)" + std::string(20000, '[');
    case Junk::OtherFamily: {
        const char* const families[] = {"KMZ701", "kmz700", "KMZ700 ", ""};
        return ForgedReply(families[round % 4], guid, "Other family", ip);
    }
    case Junk::PercentText:
        return ForgedReply(Family, guid, "%s%s%n%d%%", "%d.%s");
    case Junk::Oversize:
        return "{" + RandomBytes(60000, random);
    }
    return {};
}

bool Flood(const FloodOptions& options, FloodResult& result, std::string& error) {
    result = {};
    Net::Endpoint from{0, 0};
    Net::Endpoint to{0, Net::PortToNet(options.Port)};
    if (!Net::ParseAddress(options.From, from.Address) || !Net::ParseAddress(options.To, to.Address)) {
        error = "flood addresses must be IPv4: \"" + options.From + "\", \"" + options.To + "\"";
        return false;
    }
    if (!Net::Startup()) {
        error = "socket start-up failed (error " + std::to_string(Net::LastError()) + ")";
        return false;
    }
    Net::Handle socket = Net::OpenUdp();
    if (socket == Net::NoSocket || !Net::EnableBroadcast(socket) || !Net::Bind(socket, from)) {
        error = SocketError("bind UDP", options.From, 0);
        Net::Close(socket);
        return false;
    }
    unsigned random = static_cast<unsigned>(options.Seed);
    const auto start = Clock::now();
    const auto duration = std::chrono::milliseconds(options.DurationMs);
    for (int i = 0; i < options.Count; ++i) {
        if (options.DurationMs > 0) {
            if (Clock::now() - start > duration) break;
            std::this_thread::sleep_until(start + duration * i / options.Count);
        }
        std::string datagram = FloodDatagram(i, options, random);
        if (Net::SendTo(socket, datagram.data(), static_cast<int>(datagram.size()), to) == static_cast<int>(datagram.size()))
            ++result.Sent;
        else
            ++result.Failed;
    }
    Net::Close(socket);
    return true;
}

// --- command line ---

namespace {

enum class Argument { None, Number, Text };

struct FaultName {
    const char* Name;
    Argument Takes;
    void (*Apply)(Faults&, int number, const std::string& text);
};

const FaultName SpeakerFaults[] = {
    {"refuse-connect", Argument::None, [](Faults& f, int, const std::string&) { f.RefuseConnect = true; }},
    {"disco-silent", Argument::None, [](Faults& f, int, const std::string&) { f.Discovery.Silent = true; }},
    {"disco-delay", Argument::Number, [](Faults& f, int ms, const std::string&) { f.Discovery.DelayMs = ms; }},
    {"disco-family", Argument::Text, [](Faults& f, int, const std::string& t) { f.Discovery.Family = t; }},
    {"disco-no-guid", Argument::None, [](Faults& f, int, const std::string&) { f.Discovery.OmitGuid = true; }},
    {"disco-garbage", Argument::None, [](Faults& f, int, const std::string&) { f.Discovery.Garbage = true; }},
    {"disco-prefix", Argument::Text, [](Faults& f, int, const std::string& t) { f.Discovery.Prefix = t; }},
};

struct AnswerFaultName {
    const char* Name;
    Argument Takes;
    void (*Apply)(AnswerFaults&, int number, const std::string& text);
};

const AnswerFaultName AnswerFaultNames[] = {
    {"silent", Argument::None, [](AnswerFaults& f, int, const std::string&) { f.Silent = true; }},
    {"close", Argument::None, [](AnswerFaults& f, int, const std::string&) { f.Close = true; }},
    {"delay", Argument::Number, [](AnswerFaults& f, int ms, const std::string&) { f.DelayMs = ms; }},
    {"split", Argument::Number, [](AnswerFaults& f, int ms, const std::string&) { f.SplitPauseMs = ms; }},
    {"long", Argument::None, [](AnswerFaults& f, int, const std::string&) { f.Oversize = true; }},
    {"prefix", Argument::Text, [](AnswerFaults& f, int, const std::string& t) { f.Prefix = t; }},
    {"refuse", Argument::None, [](AnswerFaults& f, int, const std::string&) { f.Refuse = true; }},
    {"value", Argument::Text, [](AnswerFaults& f, int, const std::string& t) { f.Value = t; }},
    {"alter", Argument::None, [](AnswerFaults& f, int, const std::string&) { f.AlterLastCharacter = true; }},
};

const char* const CommandNames[FaultableCommands] = {"read-model", "read-serial", "write-model", "write-serial",
                                                    "reset"};

bool CheckArgument(Argument takes, bool hasArgument, const std::string& text, int& number, std::string& error) {
    if (takes == Argument::None && hasArgument) error = "takes no argument";
    else if (takes != Argument::None && !hasArgument) error = "needs an argument after ':'";
    else if (takes == Argument::Number && (!ParseInteger(text, number) || number < 0))
        error = "needs a number of milliseconds";
    return error.empty();
}

bool ParseAddressArgument(const std::string& text, std::uint32_t& address, std::string& error) {
    if (Net::ParseAddress(text, address)) return true;
    error = "not an IPv4 address: \"" + text + "\"";
    return false;
}

bool ParseSpeaker(const std::string& text, SpeakerConfig& speaker, std::string& error) {
    bool named = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string item = text.substr(start, comma - start);
        start = comma + 1;
        auto equals = item.find('=');
        if (equals == std::string::npos) {
            error = "expected key=value in --speaker, got \"" + item + "\"";
            return false;
        }
        std::string key = item.substr(0, equals);
        std::string value = item.substr(equals + 1);
        std::uint32_t address = 0;
        if (key == "address") {
            if (!ParseAddressArgument(value, address, error)) return false;
            speaker.Address = value;
        } else if (key == "guid") {
            speaker.Guid = value;
        } else if (key == "name") {
            speaker.Name = value;
            named = true;
        } else if (key == "location") {
            speaker.Location = value;
        } else if (key == "model") {
            speaker.Model = value;
        } else if (key == "serial") {
            speaker.Serial = value;
        } else if (key == "fault") {
            if (!AddFault(speaker.Faults, value, error)) return false;
        } else {
            error = "unknown --speaker key \"" + key + "\"";
            return false;
        }
    }
    if (speaker.Address.empty() || speaker.Guid.empty()) {
        error = "--speaker needs address= and guid=";
        return false;
    }
    if (!named) speaker.Name = speaker.Guid;
    return true;
}

// Network byte order to a number that counts up through consecutive addresses, and back.
std::uint32_t AddressNumber(std::uint32_t address) {
    unsigned char bytes[4];
    std::memcpy(bytes, &address, sizeof bytes);
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

std::uint32_t NumberAddress(std::uint32_t number) {
    unsigned char bytes[4] = {static_cast<unsigned char>(number >> 24), static_cast<unsigned char>(number >> 16),
                              static_cast<unsigned char>(number >> 8), static_cast<unsigned char>(number)};
    std::uint32_t address;
    std::memcpy(&address, bytes, sizeof address);
    return address;
}

void AppendEscaped(std::string& out, const std::string& bytes) {
    for (unsigned char c : bytes) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02X", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
}

bool ParseFloodOption(const std::string& option, const std::string& value, std::optional<FloodOptions>& flood,
                      std::string& error) {
    if (!flood) flood.emplace();
    std::uint32_t address = 0;
    int number = 0;
    if (option == "--flood" || option == "--flood-from") {
        if (!ParseAddressArgument(value, address, error)) return false;
        (option == "--flood" ? flood->To : flood->From) = value;
        return true;
    }
    const std::pair<const char*, int*> numbers[] = {{"--flood-count", &flood->Count},
                                                    {"--flood-ms", &flood->DurationMs},
                                                    {"--flood-guids", &flood->Guids},
                                                    {"--flood-seed", &flood->Seed}};
    for (const auto& [name, target] : numbers) {
        if (option != name) continue;
        if (!ParseInteger(value, number) || number < 0) {
            error = option + " needs a number";
            return false;
        }
        *target = number;
        return true;
    }
    error = "unknown option \"" + option + "\"";
    return false;
}

}  // namespace

bool AddFault(Faults& faults, const std::string& text, std::string& error) {
    auto colon = text.find(':');
    bool hasArgument = colon != std::string::npos;
    std::string name = text.substr(0, colon);
    std::string argument = hasArgument ? text.substr(colon + 1) : std::string();
    int number = 0;
    for (const auto& fault : SpeakerFaults) {
        if (name != fault.Name) continue;
        if (!CheckArgument(fault.Takes, hasArgument, argument, number, error)) {
            error = "fault " + name + " " + error;
            return false;
        }
        fault.Apply(faults, number, argument);
        return true;
    }
    for (std::size_t kind = 0; kind < FaultableCommands; ++kind) {
        std::string prefix = std::string(CommandNames[kind]) + "-";
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        for (const auto& fault : AnswerFaultNames) {
            if (name.substr(prefix.size()) != fault.Name) continue;
            if (!CheckArgument(fault.Takes, hasArgument, argument, number, error)) {
                error = "fault " + name + " " + error;
                return false;
            }
            fault.Apply(faults.Answers[kind], number, argument);
            return true;
        }
    }
    error = "unknown fault \"" + name + "\"";
    return false;
}

bool ParseCommandLine(const std::vector<std::string>& arguments, CommandLine& result, std::string& error) {
    int many = 0;
    std::string base;
    std::string namePrefix = "Sim";
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (i + 1 >= arguments.size()) {
            error = option.rfind("--", 0) == 0 ? option + " needs a value" : "unexpected \"" + option + "\"";
            return false;
        }
        const std::string& value = arguments[++i];
        std::uint32_t address = 0;
        if (option == "--discovery-bind") {
            if (!ParseAddressArgument(value, address, error)) return false;
            result.Options.DiscoveryBind = value;
        } else if (option == "--speaker") {
            SpeakerConfig speaker;
            if (!ParseSpeaker(value, speaker, error)) return false;
            result.Options.Speakers.push_back(std::move(speaker));
        } else if (option == "--many") {
            if (!ParseInteger(value, many) || many < 1) {
                error = "--many needs a positive count";
                return false;
            }
        } else if (option == "--base") {
            if (!ParseAddressArgument(value, address, error)) return false;
            base = value;
        } else if (option == "--name-prefix") {
            namePrefix = value;
        } else if (option == "--record") {
            result.RecordPath = value;
        } else if (option.rfind("--flood", 0) == 0) {
            if (!ParseFloodOption(option, value, result.Flood, error)) return false;
        } else {
            error = "unknown option \"" + option + "\"";
            return false;
        }
    }
    if (many > 0) {
        std::uint32_t first = 0;
        if (base.empty()) {
            error = "--many needs --base";
            return false;
        }
        Net::ParseAddress(base, first);
        std::uint32_t number = AddressNumber(first);
        for (int k = 1; k <= many; ++k, ++number) {
            SpeakerConfig speaker;
            speaker.Address = Net::AddressText(NumberAddress(number));
            speaker.Guid = namePrefix + "-" + std::to_string(k);
            speaker.Name = namePrefix + std::to_string(k);
            speaker.Location = "Bench";
            result.Options.Speakers.push_back(std::move(speaker));
        }
    }
    if (result.Flood) {
        if (result.Flood->To.empty() || result.Flood->Count < 1) {
            error = "a flood needs --flood ADDR and --flood-count N";
            return false;
        }
        if (!result.Options.Speakers.empty()) {
            error = "--flood runs without loudspeakers";
            return false;
        }
        return true;
    }
    if (result.Options.Speakers.empty()) {
        error = "no loudspeakers: give --speaker or --many";
        return false;
    }
    return true;
}

std::string RecordLine(const std::string& guid, const std::string& bytes) {
    std::string line;
    AppendEscaped(line, guid);
    line += '\t';
    AppendEscaped(line, bytes);
    line += '\n';
    return line;
}

}  // namespace SpeakerSim
