/*
 * Runs the loudspeaker simulator inside the test process and talks to it over real UDP and TCP
 * sockets on loopback addresses. The helpers build requests, own the client sockets and time the
 * answers. The tests then compare what came over the wire with the state the simulator reports.
 * Faults are set either in the options before the start or through SetFaults while it runs, and
 * destroying the handle that Start returns stops it. The flood and command-line tests start no
 * simulator. Each test with a simulator uses loopback addresses of its own, such as 127.66.3.x,
 * while ClientAddress is shared.
 */
#include "SpeakerSim.h"
#include "WaitUntil.h"

#include "platform/Net.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;
using SpeakerSim::Command;

// Every address here is loopback, apart from the other test programs' ones.
const std::string ClientAddress = "127.66.0.1";

// The blanks before the line feed differ: none in the reads, one in the writes, two in Reset. The
// commands test compares recorded lines byte for byte, so the simulator has to keep them.
const std::string ReadModel = "get {\"path\":\"/Speaker/Model\",\"format\":\"string\"}\n";
const std::string ReadSerial = "get {\"path\":\"/configuration/device/serialnumber\",\"format\":\"string\"}\n";
const std::string Reset = "exec {\"arguments\":[\"\"],\"command\":\"reset\",\"path\":\"/\"}  \n";

// The value goes in as raw JSON, so callers pass the quotes and escapes themselves: R"("SN123")"
// ends up as "value":"SN123".
std::string WriteModel(const std::string& jsonValue) {
    return "set {\"format\":\"string\",\"path\":\"/Speaker/Model\",\"value\":" + jsonValue + "} \n";
}

std::string WriteSerial(const std::string& jsonValue) {
    return "set {\"format\":\"string\",\"path\":\"/configuration/device/serialnumber\",\"value\":" + jsonValue +
           "} \n";
}

// Without a reply port the member is left out altogether, and the answer is then expected at
// DefaultPort. The port is written as a JSON number, because the same port in quotes is one of the
// requests the simulator has to ignore.
std::string DiscoveryRequest(std::optional<std::uint16_t> replyPort) {
    std::string port = replyPort ? ",\"replyport\":" + std::to_string(*replyPort) : "";
    return "disco {\"params\":[\"ip\",\"name\",\"location\",\"guid\",\"family\"]" + port + "} \n";
}

// Name and location derive from the guid, so "G1" gives "Name of G1" and "Hall G1", and an answer
// from the wrong speaker shows in each of these fields.
SpeakerSim::SpeakerConfig Speaker(const std::string& address, const std::string& guid) {
    SpeakerSim::SpeakerConfig speaker;
    speaker.Address = address;
    speaker.Guid = guid;
    speaker.Name = "Name of " + guid;
    speaker.Location = "Hall " + guid;
    return speaker;
}

// Owns one handle and closes it at the end of the scope, also when an ASSERT leaves the test
// early. Copying is deleted because two owners would close the same handle twice.
struct Socket {
    Net::Handle Handle = Net::NoSocket;
    Socket() = default;
    explicit Socket(Net::Handle handle) : Handle(handle) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { Net::Close(Handle); }
};

// The caller owns the returned handle. Port 0 lets the system choose a free port, which LocalPort
// then reads back; a failed bind closes the socket here and gives NoSocket.
Net::Handle BoundUdp(const std::string& address, std::uint16_t port) {
    Net::Handle socket = Net::OpenUdp();
    if (socket != Net::NoSocket && Net::Bind(socket, Net::MakeEndpoint(address, port))) return socket;
    Net::Close(socket);
    return Net::NoSocket;
}

// The endpoint holds its port in network byte order, hence the conversion before the number goes
// into a request's text.
std::uint16_t LocalPort(Net::Handle socket) {
    Net::Endpoint local;
    Net::LocalEndpoint(socket, local);
    return Net::PortFromNet(local.Port);
}

// The port is fixed to DefaultPort, so a test picks the speaker it asks by address alone.
void SendDatagram(Net::Handle socket, const std::string& text, const std::string& address) {
    Net::SendTo(socket, text.data(), static_cast<int>(text.size()), Net::MakeEndpoint(address, SpeakerSim::DefaultPort));
}

struct Datagram {
    std::string Bytes;
    Net::Endpoint From;
};

// Waits at most timeoutMs for one datagram and keeps its sender, which the discovery tests check.
// Both a time-out and a failed read give nullopt.
std::optional<Datagram> ReceiveDatagram(Net::Handle socket, int timeoutMs) {
    if (!Net::WaitReadable(socket, timeoutMs)) return std::nullopt;
    char buffer[4096];
    Datagram datagram;
    int received = Net::ReceiveFrom(socket, buffer, sizeof buffer, &datagram.From);
    // Zero bytes is a valid, empty datagram in UDP, so only a negative result counts as failure.
    // In ReadAnswer, over TCP, zero means the end of the connection.
    if (received < 0) return std::nullopt;
    datagram.Bytes.assign(buffer, static_cast<std::size_t>(received));
    return datagram;
}

// Skips whatever precedes the first brace, such as "@disco ", so that answers with and without a
// prefix are read alike. Text without a brace gives a null value. The parser's verdict is not
// passed on, so callers notice bad JSON only by the members they check.
Json::Value JsonAfterBrace(const std::string& text) {
    Json::Value value;
    auto brace = text.find('{');
    if (brace == std::string::npos) return value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    reader->parse(text.data() + brace, text.data() + text.size(), &value, nullptr);
    return value;
}

// Wine binds UDP sockets meant for loopback addresses other than 127.0.0.1 to 0.0.0.0, so
// there loudspeakers can neither tell their discovery requests apart nor answer from their
// own addresses.
bool UdpBindsToEachLoopbackAddress() {
    Socket first(BoundUdp("127.66.0.7", 0));
    Socket second(BoundUdp("127.66.0.8", LocalPort(first.Handle)));
    return first.Handle != Net::NoSocket && second.Handle != Net::NoSocket;
}

// NoSocket is the result for a refused connect too, which the lifecycle test relies on. Otherwise
// the caller owns the handle.
Net::Handle ConnectTo(const std::string& address) {
    Net::Handle socket = Net::OpenTcp();
    if (socket != Net::NoSocket && Net::Connect(socket, Net::MakeEndpoint(address, SpeakerSim::DefaultPort), 1000))
        return socket;
    Net::Close(socket);
    return Net::NoSocket;
}

struct Answer {
    std::string Bytes;
    // Counts successful reads, not the sender's writes: TCP may join or split what was sent, so
    // tests compare it as a minimum.
    int Pieces = 0;
    bool Closed = false;
    // Measured from the moment the caller passes as since, not from the first read.
    milliseconds Elapsed{};
};

// Reads until a line feed, the end of the connection or the time-out.
Answer ReadAnswer(Net::Handle socket, steady_clock::time_point since, int timeoutMs = 2000) {
    Answer answer;
    // Time already spent since that moment counts against the limit. In the commands test 100 ms
    // pass between the first piece and the read, so about 1900 of the 2000 ms are left.
    auto deadline = since + milliseconds(timeoutMs);
    while (answer.Bytes.find('\n') == std::string::npos) {
        auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        // The remaining time is worked out anew for each read, so an answer in many pieces can't
        // stretch the total. A time-out leaves Closed false and keeps the bytes read so far.
        if (left <= 0 || !Net::WaitReadable(socket, static_cast<int>(left))) break;
        char buffer[4096];
        int received = Net::Receive(socket, buffer, sizeof buffer);
        // An orderly end gives zero and a broken connection a negative result; both count as
        // closed.
        if (received <= 0) {
            answer.Closed = true;
            break;
        }
        answer.Bytes.append(buffer, static_cast<std::size_t>(received));
        ++answer.Pieces;
    }
    answer.Elapsed = duration_cast<milliseconds>(steady_clock::now() - since);
    return answer;
}

// The clock starts before the send, so Elapsed covers the simulator's whole delay and a lower
// bound on it holds.
Answer Exchange(Net::Handle socket, const std::string& line) {
    auto sent = steady_clock::now();
    Net::Send(socket, line.data(), static_cast<int>(line.size()));
    return ReadAnswer(socket, sent);
}

TEST(SpeakerSimDiscovery, AnswersRequestsOnlyAtTheSourceAddressAndReplyPort) {
    if (!UdpBindsToEachLoopbackAddress()) GTEST_SKIP() << "UDP sockets can't be bound to single loopback addresses here";
    SpeakerSim::Options options;
    // Only the first speaker is asked. The second is there to show that a request to one address
    // doesn't reach its neighbour.
    options.Speakers = {Speaker("127.66.1.2", "G1"), Speaker("127.66.1.3", "G2")};
    std::string error;
    auto sim = SpeakerSim::Start(options, error);
    ASSERT_TRUE(sim) << error;

    Socket client(BoundUdp(ClientAddress, 0));
    // Holds the simulator's own port number, at the client's address. This needs sockets that
    // occupy a port at one address only, which the check at the top makes sure of.
    Socket defaultPortClient(BoundUdp(ClientAddress, SpeakerSim::DefaultPort));
    ASSERT_NE(client.Handle, Net::NoSocket);
    ASSERT_NE(defaultPortClient.Handle, Net::NoSocket);
    std::uint16_t replyPort = LocalPort(client.Handle);

    // Were any of these answered, that answer would come in ahead of the real one.
    const std::string ignored[] = {
        "disco {\"replyport\":" + std::to_string(replyPort) + "} \n",
        "dir {\"params\":[\"ip\"],\"replyport\":" + std::to_string(replyPort) + "} \n",
        "disco params replyport",
        "disco {\"params\":[\"ip\"],\"replyport\":\"" + std::to_string(replyPort) + "\"} \n",
    };
    // In order: a request without params, another command, text that isn't JSON, and a reply port
    // given as a string.
    for (const auto& datagram : ignored) SendDatagram(client.Handle, datagram, "127.66.1.2");
    SendDatagram(client.Handle, DiscoveryRequest(replyPort), "127.66.1.2");
    SendDatagram(defaultPortClient.Handle, DiscoveryRequest(std::nullopt), "127.66.1.2");

    struct Case {
        Net::Handle Receiver;
        const char* What;
    };
    for (const Case& check : {Case{client.Handle, "replyport"}, Case{defaultPortClient.Handle, "default port"}}) {
        SCOPED_TRACE(check.What);
        auto reply = ReceiveDatagram(check.Receiver, 2000);
        ASSERT_TRUE(reply);
        EXPECT_EQ(Net::AddressText(reply->From.Address), "127.66.1.2");
        EXPECT_EQ(Net::PortFromNet(reply->From.Port), SpeakerSim::DefaultPort);
        Json::Value body = JsonAfterBrace(reply->Bytes);
        EXPECT_EQ(body["family"].asString(), "KMZ700");
        EXPECT_EQ(body["guid"].asString(), "G1");
        EXPECT_EQ(body["name"].asString(), "Name of G1");
        EXPECT_EQ(body["location"].asString(), "Hall G1");
        EXPECT_EQ(body["ip"].asString(), "127.66.1.2");
    }
    // Six datagrams went to the first speaker, but only the two well-formed requests count.
    EXPECT_EQ(SpeakerSim::State(*sim, 0).DiscoveryRequests, 2);
    EXPECT_EQ(SpeakerSim::State(*sim, 1).DiscoveryRequests, 0);
}

TEST(SpeakerSimDiscovery, SharedSocketHasEverySpeakerAnswerFromItsOwnAddressWithItsFaults) {
    if (!UdpBindsToEachLoopbackAddress()) GTEST_SKIP() << "UDP sockets can't be bound to single loopback addresses here";
    SpeakerSim::Options options;
    // This address belongs to neither speaker, so a single request sent to it has to make both of
    // them answer.
    options.DiscoveryBind = "127.66.2.1";
    options.Speakers = {Speaker("127.66.2.2", "G1"), Speaker("127.66.2.3", "G2")};
    options.Speakers[0].Faults.Discovery.Family = "kmz700";
    options.Speakers[0].Faults.Discovery.Prefix = "@disco ";
    // The delay also fixes the order of arrival: G1 answers at once and G2 150 ms later, so the
    // checks below can take first as G1 and second as G2.
    options.Speakers[1].Faults.Discovery.DelayMs = 150;
    options.Speakers[1].Faults.Discovery.OmitGuid = true;
    std::string error;
    auto sim = SpeakerSim::Start(options, error);
    ASSERT_TRUE(sim) << error;

    Socket client(BoundUdp(ClientAddress, 0));
    auto sent = steady_clock::now();
    SendDatagram(client.Handle, DiscoveryRequest(LocalPort(client.Handle)), "127.66.2.1");

    auto first = ReceiveDatagram(client.Handle, 2000);
    auto second = ReceiveDatagram(client.Handle, 2000);
    ASSERT_TRUE(first && second);
    // Taken after both answers are in, so it proves the delay of the later one.
    EXPECT_GE(steady_clock::now() - sent, milliseconds(150));

    EXPECT_EQ(Net::AddressText(first->From.Address), "127.66.2.2");
    // With a start position of 0, rfind looks only at the beginning, which makes this a "starts
    // with" test.
    EXPECT_EQ(first->Bytes.rfind("@disco {", 0), 0u) << first->Bytes;
    Json::Value firstBody = JsonAfterBrace(first->Bytes);
    EXPECT_EQ(firstBody["family"].asString(), "kmz700");
    EXPECT_EQ(firstBody["ip"].asString(), "127.66.2.2");

    EXPECT_EQ(Net::AddressText(second->From.Address), "127.66.2.3");
    Json::Value secondBody = JsonAfterBrace(second->Bytes);
    EXPECT_EQ(secondBody["family"].asString(), "KMZ700");
    EXPECT_FALSE(secondBody.isMember("guid"));
    EXPECT_EQ(secondBody["ip"].asString(), "127.66.2.3");
}

TEST(SpeakerSimCommands, AnswersStoresWriteOnceAndRecordsEveryByte) {
    SpeakerSim::Options options;
    options.Speakers = {Speaker("127.66.3.2", "G1")};
    std::vector<std::string> recorded;
    // The callback holds a reference to recorded, which is declared before sim and therefore
    // destroyed after it.
    options.OnLine = [&recorded](std::size_t, const SpeakerSim::ReceivedLine& line) { recorded.push_back(line.Bytes); };
    std::string error;
    auto sim = SpeakerSim::Start(options, error);
    ASSERT_TRUE(sim) << error;
    Socket connection(ConnectTo("127.66.3.2"));
    ASSERT_NE(connection.Handle, Net::NoSocket);

    // The first line comes in two pieces and is answered only once whole.
    auto sent = steady_clock::now();
    // The first ten bytes are get {"path, which ends inside the JSON and has no line feed. For the
    // next 100 ms nothing may come back.
    Net::Send(connection.Handle, ReadModel.data(), 10);
    EXPECT_FALSE(Net::WaitReadable(connection.Handle, 100));
    Net::Send(connection.Handle, ReadModel.data() + 10, static_cast<int>(ReadModel.size() - 10));
    Answer first = ReadAnswer(connection.Handle, sent);
    EXPECT_EQ(JsonAfterBrace(first.Bytes)["value"], "None");

    struct Step {
        std::string Line;
        Command Kind;
        bool Stored;                        // answer carries "@set"
        std::optional<std::string> Value;  // the answer's "value"
    };
    // The order matters. The first write of each value is stored, the second gets no "@set", and
    // the reads after Reset have to show the first values still. The model's JSON text
    // KMZ7\"31\\TE stands for KMZ7"31\TE, so escapes have to survive both storing and answering.
    const Step steps[] = {
        {ReadSerial, Command::ReadSerial, false, ""},
        {WriteModel(R"("KMZ7\"31\\TE")"), Command::WriteModel, true, "KMZ7\"31\\TE"},
        {WriteSerial(R"("SN123")"), Command::WriteSerial, true, "SN123"},
        {WriteModel(R"("KMZ999")"), Command::WriteModel, false, std::nullopt},
        {WriteSerial(R"("SN999")"), Command::WriteSerial, false, std::nullopt},
        {Reset, Command::Reset, false, std::nullopt},
        {ReadModel, Command::ReadModel, false, "KMZ7\"31\\TE"},
        {ReadSerial, Command::ReadSerial, false, "SN123"},
        {"get {\"path\":\"/Speaker/Volume\"}\n", Command::Other, false, std::nullopt},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.Line);
        Answer answer = Exchange(connection.Handle, step.Line);
        ASSERT_FALSE(answer.Closed);
        ASSERT_EQ(answer.Bytes.back(), '\n');
        EXPECT_EQ(answer.Bytes.find("@set") != std::string::npos, step.Stored) << answer.Bytes;
        // Steps without a Value check only the line feed and whether "@set" is there.
        if (step.Value) {
            EXPECT_EQ(JsonAfterBrace(answer.Bytes)["value"], *step.Value) << answer.Bytes;
        }
    }

    SpeakerSim::SpeakerState state = SpeakerSim::State(*sim, 0);
    EXPECT_EQ(state.Model, "KMZ7\"31\\TE");
    EXPECT_EQ(state.Serial, "SN123");
    // The model read sent in two pieces came before the steps, so nine steps make ten lines, and
    // step i is found at Lines[i + 1].
    ASSERT_EQ(state.Lines.size(), std::size(steps) + 1);
    EXPECT_EQ(state.Lines[0].Bytes, ReadModel);
    EXPECT_EQ(state.Lines[0].Kind, Command::ReadModel);
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        EXPECT_EQ(state.Lines[i + 1].Bytes, steps[i].Line);
        EXPECT_EQ(state.Lines[i + 1].Kind, steps[i].Kind);
    }
    ASSERT_EQ(recorded.size(), state.Lines.size());
    for (std::size_t i = 0; i < recorded.size(); ++i) EXPECT_EQ(recorded[i], state.Lines[i].Bytes);
}

TEST(SpeakerSimCommands, AnswerFaultsSetWhileRunning) {
    SpeakerSim::Options options;
    options.Speakers = {Speaker("127.66.4.2", "G1")};
    std::string error;
    auto sim = SpeakerSim::Start(options, error);
    ASSERT_TRUE(sim) << error;

    struct Case {
        const char* Fault;
        std::string Line;
        const char* Expected;  // in the answer
        int AtLeastMs;
        // The least number of reads the answer takes; only the split case needs two.
        int Pieces;
        bool Closed;
    };
    const Case cases[] = {
        {"read-model-delay:200", ReadModel, R"("value":"None")", 200, 1, false},
        {"read-model-split:150", ReadModel, R"("value":"None")", 150, 2, false},
        {"read-model-close", ReadModel, "", 0, 0, true},
        {"read-model-alter", ReadModel, R"("value":"Non0")", 0, 1, false},
        {"read-serial-value:", ReadSerial, R"("value":"")", 0, 1, false},
        {"read-serial-prefix:xx @get ", ReadSerial, "xx @get {", 0, 1, false},
        {"write-model-refuse", WriteModel(R"("KMZ731")"), "@denied", 0, 1, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.Fault);
        // Starting from fresh faults keeps the previous case's fault out of this one.
        SpeakerSim::Faults faults;
        ASSERT_TRUE(SpeakerSim::AddFault(faults, test.Fault, error)) << error;
        SpeakerSim::SetFaults(*sim, 0, faults);
        // Each case opens its own connection, since read-model-close ends the one it is used on.
        Socket connection(ConnectTo("127.66.4.2"));
        ASSERT_NE(connection.Handle, Net::NoSocket);
        Answer answer = Exchange(connection.Handle, test.Line);
        EXPECT_NE(answer.Bytes.find(test.Expected), std::string::npos) << answer.Bytes;
        EXPECT_GE(answer.Elapsed.count(), test.AtLeastMs);
        EXPECT_GE(answer.Pieces, test.Pieces);
        // Two pieces alone could still be a cut answer; the line feed shows that the rest arrived
        // after the pause.
        if (test.Pieces == 2) {
            EXPECT_NE(answer.Bytes.find('\n'), std::string::npos);
        }
        EXPECT_EQ(answer.Closed, test.Closed);
    }
    // The refused write was the only write in the cases, so the model has to be what it was at the
    // start.
    EXPECT_EQ(SpeakerSim::State(*sim, 0).Model, "None");

    SpeakerSim::Faults oversize;
    // Answer faults are kept per command, with the Command value as the index.
    oversize.Answers[static_cast<std::size_t>(Command::ReadModel)].Oversize = true;
    SpeakerSim::SetFaults(*sim, 0, oversize);
    Socket connection(ConnectTo("127.66.4.2"));
    Answer answer = Exchange(connection.Handle, ReadModel);
    // ReadAnswer appends one buffer after another, so an answer of any length is collected.
    // Despite its size it has to stay valid JSON with the right value.
    EXPECT_GT(answer.Bytes.size(), 1024u);
    EXPECT_EQ(JsonAfterBrace(answer.Bytes)["value"], "None");
}

TEST(SpeakerSimLifecycle, RefusedConnectsFollowTheFaultAndStopIsPrompt) {
    SpeakerSim::Options options;
    options.Speakers = {Speaker("127.66.5.2", "G1")};
    options.Speakers[0].Faults.RefuseConnect = true;
    std::string error;
    auto sim = SpeakerSim::Start(options, error);
    ASSERT_TRUE(sim) << error;
    EXPECT_EQ(Socket(ConnectTo("127.66.5.2")).Handle, Net::NoSocket);

    SpeakerSim::Faults faults;
    // Far longer than the 200 ms allowed for stopping below, so the test passes only if stopping
    // interrupts the delay. The fresh faults also drop RefuseConnect, which the next connect
    // needs.
    faults.Answers[static_cast<std::size_t>(Command::ReadModel)].DelayMs = 10000;
    SpeakerSim::SetFaults(*sim, 0, faults);
    Socket connection(ConnectTo("127.66.5.2"));
    ASSERT_NE(connection.Handle, Net::NoSocket);
    // Sent without Exchange, which would wait for an answer that isn't due for ten seconds.
    Net::Send(connection.Handle, ReadModel.data(), static_cast<int>(ReadModel.size()));
    // Received, so the simulator is in the answer's long delay.
    ASSERT_TRUE(WaitUntil([&] { return SpeakerSim::State(*sim, 0).Lines.size() == 1; }, seconds(5)));

    auto stopping = steady_clock::now();
    // Destroys the simulator while the answer is still pending. The client then has to see its
    // connection closed, not merely silent.
    sim.reset();
    EXPECT_LT(steady_clock::now() - stopping, milliseconds(200));
    EXPECT_TRUE(ReadAnswer(connection.Handle, steady_clock::now(), 1000).Closed);
}

TEST(SpeakerSimFlood, SendsEveryKindOfJunkInTurnWithinItsCountAndTime) {
    SpeakerSim::FloodOptions options;
    options.Guids = 3;
    // Has to equal the Seed given to Flood further down: the datagrams built here are compared
    // byte for byte with the ones Flood sends. For the same reason they are built from index 0
    // upwards, without gaps.
    unsigned random = 7;
    std::set<std::string> acceptable;
    std::vector<std::string> datagrams;
    // Two rounds through the kinds, because a kind may vary by round: LongName fits into 1024
    // bytes in the first and exceeds them in the second.
    for (int i = 0; i < 2 * SpeakerSim::JunkKinds; ++i) {
        datagrams.push_back(SpeakerSim::FloodDatagram(i, options, random));
        if (datagrams.back().size() > 1024) continue;  // cut by a tool's read; deep nesting among them
        Json::Value body = JsonAfterBrace(datagrams.back());
        if (body.isObject() && body["family"] == "KMZ700") acceptable.insert(body["guid"].asString());
    }
    // Finds a kind's datagram in a given round: the kind's own number in round 0, and JunkKinds
    // more in round 1.
    auto kind = [](SpeakerSim::Junk junk, int round = 0) {
        return static_cast<std::size_t>(round * SpeakerSim::JunkKinds + static_cast<int>(junk));
    };
    EXPECT_TRUE(datagrams[kind(SpeakerSim::Junk::Empty)].empty());
    EXPECT_EQ(JsonAfterBrace(datagrams[kind(SpeakerSim::Junk::ForgedReply)])["guid"], "flood-2");
    EXPECT_LE(datagrams[kind(SpeakerSim::Junk::LongName)].size(), 1024u);
    EXPECT_GT(datagrams[kind(SpeakerSim::Junk::LongName, 1)].size(), 1024u);
    EXPECT_GT(datagrams[kind(SpeakerSim::Junk::DeepNesting)].size(), 10000u);
    EXPECT_NE(JsonAfterBrace(datagrams[kind(SpeakerSim::Junk::OtherFamily)])["family"], "KMZ700");
    EXPECT_NE(datagrams[kind(SpeakerSim::Junk::PercentText)].find("%s%n"), std::string::npos);
    EXPECT_GT(datagrams[kind(SpeakerSim::Junk::Oversize)].size(), 50000u);
    EXPECT_LE(acceptable.size(), 3u) << "guids stay within Guids";
    EXPECT_GE(acceptable.size(), 2u);

    // Over loopback: every datagram arrives, as sent, spread over the time given.
    Socket receiver(BoundUdp(ClientAddress, 0));
    options.To = ClientAddress;
    options.Port = LocalPort(receiver.Handle);
    // Exactly as many as were built above, so each expected datagram has one counterpart.
    options.Count = 2 * SpeakerSim::JunkKinds;
    options.DurationMs = 300;
    options.Seed = 7;
    SpeakerSim::FloodResult result;
    std::string error;
    auto start = steady_clock::now();
    ASSERT_TRUE(SpeakerSim::Flood(options, result, error)) << error;
    // The lower bound is a tenth below DurationMs, so the flood need not fill its time to the last
    // millisecond.
    EXPECT_GE(steady_clock::now() - start, milliseconds(270));
    EXPECT_EQ(result.Sent, options.Count);
    // Room for the largest UDP datagram; a smaller buffer would cut the Oversize kind, which
    // exceeds 50000 bytes.
    std::vector<char> buffer(65536);
    for (const std::string& expected : datagrams) {
        ASSERT_TRUE(Net::WaitReadable(receiver.Handle, 1000));
        int received = Net::ReceiveFrom(receiver.Handle, buffer.data(), static_cast<int>(buffer.size()), nullptr);
        // A failed read gives a negative count, which would become a huge length when cast; as
        // zero it yields an empty string and an ordinary mismatch.
        EXPECT_EQ(std::string(buffer.data(), static_cast<std::size_t>(std::max(received, 0))), expected);
    }

    // The time bounds a flood whose count could not be sent in it.
    options.Count = 1000000;
    options.DurationMs = 100;
    ASSERT_TRUE(SpeakerSim::Flood(options, result, error)) << error;
    // Failed sends count as attempts too, so the flood must have stopped because of the time and
    // not because it ran through its count.
    EXPECT_LT(result.Sent + result.Failed, options.Count);
}

TEST(SpeakerSimCommandLine, BuildsOptionsOrSaysWhatIsWrong) {
    SpeakerSim::CommandLine parsed;
    std::string error;
    ASSERT_TRUE(SpeakerSim::ParseCommandLine(
        {"--discovery-bind", "0.0.0.0", "--record", "lines.txt", "--speaker",
         "address=10.9.1.2,guid=G1,name=Spk1,serial=SN1,fault=write-model-refuse,fault=disco-delay:300", "--many", "3",
         "--base", "10.9.1.254", "--name-prefix", "Bench"},
        parsed, error))
        << error;
    EXPECT_EQ(parsed.Options.DiscoveryBind, "0.0.0.0");
    EXPECT_EQ(parsed.RecordPath, "lines.txt");
    // One speaker from --speaker and three from --many, in that order.
    ASSERT_EQ(parsed.Options.Speakers.size(), 4u);
    const auto& first = parsed.Options.Speakers[0];
    EXPECT_EQ(first.Name, "Spk1");
    EXPECT_EQ(first.Model, "None");
    EXPECT_EQ(first.Serial, "SN1");
    EXPECT_TRUE(first.Faults.Answers[static_cast<std::size_t>(Command::WriteModel)].Refuse);
    EXPECT_EQ(first.Faults.Discovery.DelayMs, 300);
    const char* const manyAddresses[] = {"10.9.1.254", "10.9.1.255", "10.9.2.0"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(parsed.Options.Speakers[i + 1].Address, manyAddresses[i]);
        EXPECT_EQ(parsed.Options.Speakers[i + 1].Name, "Bench" + std::to_string(i + 1));
    }
    std::set<std::string> guids;
    for (const auto& speaker : parsed.Options.Speakers) guids.insert(speaker.Guid);
    // Generated speakers need guids that differ from each other and from the "G1" given by hand.
    EXPECT_EQ(guids.size(), parsed.Options.Speakers.size());

    SpeakerSim::CommandLine flood;
    ASSERT_TRUE(SpeakerSim::ParseCommandLine({"--flood", "10.9.1.1", "--flood-count", "500", "--flood-ms", "2000",
                                              "--flood-from", "10.9.1.2", "--flood-guids", "6000", "--flood-seed", "4"},
                                             flood, error))
        << error;
    ASSERT_TRUE(flood.Flood);
    EXPECT_EQ(flood.Flood->To, "10.9.1.1");
    EXPECT_EQ(flood.Flood->From, "10.9.1.2");
    EXPECT_EQ(flood.Flood->Count, 500);
    EXPECT_EQ(flood.Flood->DurationMs, 2000);
    EXPECT_EQ(flood.Flood->Guids, 6000);
    EXPECT_EQ(flood.Flood->Seed, 4);

    // Each entry is rejected for a reason of its own, among them a missing count, a malformed
    // address, a flood mixed with speakers, an octet above 255, a delay without its number, a
    // number on a fault that takes none, and --many without --base.
    const std::vector<std::vector<std::string>> wrong = {
        {"--flood", "10.9.1.1"},
        {"--flood", "10.9.1.x", "--flood-count", "5"},
        {"--flood", "10.9.1.1", "--flood-count", "-5"},
        {"--flood", "10.9.1.1", "--flood-count", "5", "--speaker", "address=10.9.1.2,guid=G1"},
        {"--flood-speed", "5"},
        {},
        {"--speaker", "guid=G1"},
        {"--speaker", "address=10.9.1.300,guid=G1"},
        {"--speaker", "address=10.9.1.2,guid=G1,fault=read-model-delay"},
        {"--speaker", "address=10.9.1.2,guid=G1,fault=read-model-close:5"},
        {"--speaker", "address=10.9.1.2,guid=G1,fault=read-volume-close"},
        {"--many", "2"},
        {"--speaker"},
    };
    for (const auto& arguments : wrong) {
        SpeakerSim::CommandLine result;
        // Emptied each time, so that a message left by the previous entry can't pass for this
        // one's.
        error.clear();
        EXPECT_FALSE(SpeakerSim::ParseCommandLine(arguments, result, error));
        EXPECT_FALSE(error.empty());
    }

    // A record is the guid, a tab, the escaped line and a real line feed. Backslashes are doubled,
    // and tab, carriage return and line feed become \t, \r and \n, while quotes stay as they are.
    // A received line thus takes up exactly one line of the file, and its trailing blanks stay
    // visible.
    EXPECT_EQ(SpeakerSim::RecordLine("G1", "set {\"value\":\"a\\\"b\"}\t\r \n"),
              "G1\tset {\"value\":\"a\\\\\"b\"}\\t\\r \\n\n");
}

}  // namespace
