// The command service: one listener per loudspeaker, one thread per connection; each line is
// recorded, answered and, for writes, stored, with the answer faults applied.
#include "SimulatorRecord.h"

#include <atomic>
#include <list>

namespace SpeakerSim {
namespace {

constexpr int ListenBacklog = 16;
// Length of the padding member that the oversize fault adds, which makes the answer longer than
// 1100 bytes whatever else it holds.
constexpr std::size_t OversizePadding = 1100;

// Lives in Accept's std::list, whose elements stay at their address while others come and go,
// because the connection's thread keeps a reference to it. Done tells Accept that the thread can
// be joined.
struct Connection {
    Net::Handle Socket = Net::NoSocket;
    std::thread Thread;
    std::atomic<bool> Done{false};
};

std::size_t CommandIndex(Command kind) { return static_cast<std::size_t>(kind); }

struct ParsedLine {
    Command Kind = Command::Other;
    std::string Value;  // writes only
};

// Whatever is not exactly a known request becomes Other, which is answered with an error and does
// not end the connection. A "set" of the serial path whose value is a number, for example, is
// Other and stores nothing.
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

// The result always differs from what came in: "SN17" becomes "SN10", "SN10" becomes "SN11" and an
// empty value becomes "?".
std::string AlterLastCharacter(std::string value) {
    if (value.empty()) return "?";
    value.back() = value.back() == '0' ? '1' : '0';
    return value;
}

// Stores a write when allowed and returns the answer. Called with the lock held.
std::string Respond(SpeakerConfig& config, const ParsedLine& line, const AnswerFaults& faults) {
    std::string word;
    Json::Value body(Json::objectValue);
    // `stored` refers to the loudspeaker's own configuration, so an accepted write is what later
    // reads return. A denied write leaves it unchanged and answers without a value.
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
        // Each value can be written until it is programmed: the model while it equals
        // Unprogrammed, the serial while it is empty. A second write is then denied as read-only.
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
    // These faults change only the answer, never the stored value. The first that is set wins: a
    // fixed value, then an altered last character, then null.
    if (body.isMember("value")) {
        if (faults.Value) body["value"] = *faults.Value;
        else if (faults.AlterLastCharacter) body["value"] = AlterLastCharacter(body["value"].asString());
        // An empty value (a fresh unit's serial) is answered as it is, so the unit connects.
        else if (faults.NullValue && !body["value"].asString().empty()) body["value"] = Json::Value(Json::nullValue);
    }
    if (faults.Oversize) body["padding"] = std::string(OversizePadding, 'x');
    // A fault's prefix replaces the word and the space after it, so it must bring its own
    // separator.
    return faults.Prefix.value_or(word + " ") + Compact(body) + "\n";
}

// False once stopping.
bool Pause(Simulator& sim, int ms) {
    // Waits on Changed instead of sleeping so that stopping cuts the pause short; other
    // notifications do not end it. The caller must not hold the lock.
    std::unique_lock<std::mutex> lock(sim.Lock);
    return !sim.Changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return sim.Stopping; });
}

bool SendAll(Net::Handle socket, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // Send may take only part of the bytes, so the rest is offered again from where it
        // stopped.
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
        // The faults are copied under the lock, because the pauses and sends below run without it.
        // Faults changed meanwhile count from the next line.
        if (line.Kind != Command::Other) faults = speaker.Config.Faults.Answers[CommandIndex(line.Kind)];
        ReceivedLine received{line.Kind, bytes, Clock::now()};
        // Runs with the lock held, so the callback must not take it again. It sees the line before
        // a write is stored.
        if (sim.OnLine) sim.OnLine(index, received);
        speaker.Lines.push_back(std::move(received));
        answer = Respond(speaker.Config, line, faults);
    }
    // The line is already recorded and a write already stored here, so a closed or silent answer
    // can still leave the loudspeaker programmed.
    if (faults.Close) return false;
    if (faults.Silent) return true;
    if (faults.DelayMs > 0 && !Pause(sim, faults.DelayMs)) return false;
    // Both halves together are the whole answer: 21 bytes go out as 10, then 11 after the pause.
    if (faults.SplitPauseMs) {
        std::size_t half = answer.size() / 2;
        return SendAll(socket, answer.substr(0, half)) && Pause(sim, *faults.SplitPauseMs) &&
               SendAll(socket, answer.substr(half));
    }
    return SendAll(socket, answer);
}

// A receive may bring part of a line or several lines, so `pending` keeps the bytes until their
// newline arrives. The wait ends every PollMs to look at Stopping.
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
    // Must come last: once it is set, Accept may join this thread and destroy the connection.
    connection.Done = true;
}

}  // namespace

// Returns NoSocket when any step fails, with the socket closed; Accept tries again on a later
// round.
Net::Handle OpenListener(const Net::Endpoint& endpoint) {
    Net::Handle socket = Net::OpenTcp();
    if (socket == Net::NoSocket) return socket;
    // Lets a listener come back at once although earlier connections linger in TIME_WAIT.
    if (Net::EnableAddressReuse(socket) && Net::Bind(socket, endpoint) && Net::Listen(socket, ListenBacklog))
        return socket;
    Net::Close(socket);
    return Net::NoSocket;
}

void Accept(Simulator& sim, std::size_t index) {
    Speaker& speaker = sim.Speakers[index];
    std::list<Connection> connections;
    for (;;) {
        // Finished threads are joined before their entry goes, since destroying a joinable
        // std::thread ends the program.
        connections.remove_if([](Connection& connection) {
            if (!connection.Done) return false;
            connection.Thread.join();
            return true;
        });
        {
            std::unique_lock<std::mutex> lock(sim.Lock);
            if (sim.Stopping) break;
            bool refuse = speaker.Config.Faults.RefuseConnect;
            // True when the listener is not as the fault wants it: open while refusing, or missing
            // while accepting. A failed open therefore comes back here. Closing the listener
            // leaves connections already accepted running.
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
    // Each thread sees Stopping by itself; they must end before the list they refer to is
    // destroyed.
    for (auto& connection : connections) connection.Thread.join();
}

}  // namespace SpeakerSim
