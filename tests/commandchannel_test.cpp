/*
 * Checks the one-line text commands exchanged with a loudspeaker, from the bytes sent to the value
 * read back. The first tests call text functions without a socket: command builders, JSON
 * escaping, value extraction and the acknowledgement check. The rest run the receive and send code
 * over loopback, where LinkPair puts one end into the global WindowSession.Socket and keeps the
 * other as peer. ReceiveResponse and SendCommand take no socket argument, so that global has to be
 * set before either is called.
 */
#include "AppState.h"
#include "WaitUntil.h"

#include "devicelink/CommandChannel.h"
#include "devicelink/DeviceLink.h"
#include "messagelog/LogWindow.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct LineCase {
    const char* Title;
    std::string Line;
    std::string Expected;
};

class CommandLines : public testing::TestWithParam<LineCase> {};

TEST_P(CommandLines, AreSentByteForByte) { EXPECT_EQ(GetParam().Line, GetParam().Expected); }

// Whole strings are compared, so member order and trailing blanks count. Read lines put path
// before format and end without a blank, write lines go format, path, value and end in one blank,
// and reset ends in two. A JSON writer that keeps the meaning but moves a member fails here.
INSTANTIATE_TEST_SUITE_P(
    Lines, CommandLines,
    testing::Values(
        LineCase{"read model", ReadModelCommand(), "get {\"path\":\"/Speaker/Model\",\"format\":\"string\"}\n"},
        LineCase{"read serial", ReadSerialCommand(),
                 "get {\"path\":\"/configuration/device/serialnumber\",\"format\":\"string\"}\n"},
        LineCase{"write model", WriteModelCommand("KMZ731TE"),
                 "set {\"format\":\"string\",\"path\":\"/Speaker/Model\",\"value\":\"KMZ731TE\"} \n"},
        LineCase{"write serial", WriteSerialCommand("SN-0042"),
                 "set {\"format\":\"string\",\"path\":\"/configuration/device/serialnumber\",\"value\":\"SN-0042\"} \n"},
        LineCase{"write serial escaped", WriteSerialCommand("\",\"path\":\"/x"),
                 "set {\"format\":\"string\",\"path\":\"/configuration/device/serialnumber\",\"value\":\"\\\",\\\"path\\\":\\\"/x\"} \n"},
        LineCase{"reset", ResetCommand(), "exec {\"arguments\":[\"\"],\"command\":\"reset\",\"path\":\"/\"}  \n"}),
    TitleName());

// Each write length is a fixed part plus the value: 60 bytes for an empty model and 8 for KMZ731TE
// give 68. The serial path is 20 characters longer than the model path, hence 80 against 60 and,
// for the reads, 68 against 48.
TEST(CommandLineSizes, MatchTheProtocol) {
    EXPECT_EQ(ReadModelCommand().size(), 48u);
    EXPECT_EQ(ReadSerialCommand().size(), 68u);
    EXPECT_EQ(WriteModelCommand("KMZ731TE").size(), 68u);
    EXPECT_EQ(WriteModelCommand("").size(), 60u);
    EXPECT_EQ(WriteSerialCommand("").size(), 80u);
    EXPECT_EQ(ResetCommand().size(), 55u);
}

// Whatever the serial number holds, the write line stays one object with exactly its three
// members, and the value read back from it is the text as typed.
TEST(CommandLineEscaping, KeepsTheWriteLineOneObjectWithThreeMembers) {
    // Unescaped, the first text would close the value and add a second path. The others cover a
    // backslash, control characters, which a JSON string may not hold raw, UTF-8 bytes, and a
    // percent sign that printf-style formatting would take for a conversion.
    for (std::string serial : {std::string("\",\"path\":\"/x"), std::string("back\\slash"), std::string("tab\there"),
                               std::string("line\nfeed\r"), std::string("bell\x07"), std::string("Gr\xC3\xBC\xC3\x9F"),
                               std::string("100%d")}) {
        std::string line = WriteSerialCommand(serial);
        ASSERT_EQ(line.compare(0, 4, "set "), 0);
        ASSERT_EQ(line.substr(line.size() - 4), "\"} \n");
        Json::Value body;
        std::string errors;
        std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
        ASSERT_TRUE(reader->parse(line.data() + 4, line.data() + line.size(), &body, &errors)) << serial;
        EXPECT_EQ(body.getMemberNames(), (std::vector<std::string>{"format", "path", "value"}));
        EXPECT_EQ(body["path"].asString(), "/configuration/device/serialnumber");
        EXPECT_EQ(body["value"].asString(), serial);
    }
    EXPECT_EQ(JsonStringContents("Gr\xC3\xBC\xC3\x9F KMZ752W"), "Gr\xC3\xBC\xC3\x9F KMZ752W") << "UTF-8 unchanged";
}

struct ValueCase {
    const char* Title;
    std::string Answer;
    bool Read;
    std::string Target;
};

class AnswerValue : public testing::TestWithParam<ValueCase> {};

TEST_P(AnswerValue, FollowsTheValueRule) {
    ResponseBuffer buffer{};
    std::memcpy(buffer.data(), GetParam().Answer.data(), std::min(GetParam().Answer.size(), buffer.size()));
    // The starting text tells a target that was emptied from one that was left alone.
    std::string target = "before";
    EXPECT_EQ(ExtractValue(buffer, target), GetParam().Read);
    EXPECT_EQ(target, GetParam().Target);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](char c) { return c == 0; })) << "buffer zeroed";
}

// A string, number or boolean is read as text. A missing or null value returns false and empties
// the target. An answer with no object, or with an array or object as value, returns false and
// leaves the target alone. In the last case 10 characters precede the 1100 x, so the 1024-byte
// copy keeps 1014 of them and the string is never closed.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerValue,
    testing::Values(ValueCase{"string", R"({"value":"KMZ735TE"})", true, "KMZ735TE"},
                    ValueCase{"text before the brace", R"(@get {"path":"/x","value":"None"})", true, "None"},
                    ValueCase{"no value member", R"({"path":"/x"})", false, ""},
                    ValueCase{"null", R"({"value":null})", false, ""},
                    ValueCase{"number", R"({"value":1234})", true, "1234"},
                    ValueCase{"boolean", R"({"value":false})", true, "false"},
                    ValueCase{"empty answer", "", false, "before"},
                    ValueCase{"no brace", "@get value None", false, "before"},
                    ValueCase{"array value", R"({"value":["a"]})", false, "before"},
                    ValueCase{"object value", R"({"value":{"a":1}})", false, "before"},
                    ValueCase{"members before a syntax error count", R"({"value":"SN9", broken)", true, "SN9"},
                    ValueCase{"text after the object ignored", R"({"value":"SN9"} {"value":"other"})", true, "SN9"},
                    ValueCase{"deep nesting", "{\"value\":" + std::string(5000, '['), false, "before"},
                    ValueCase{"all 1024 bytes, no zero", "{\"value\":\"" + std::string(1100, 'x'), false, "before"}),
    TitleName());

TEST(WriteAcknowledgement, NeedsTheFourCharactersAtSign) {
    EXPECT_TRUE(IsAcknowledged("@set {\"value\":\"x\"}"));
    EXPECT_TRUE(IsAcknowledged("{\"result\":\"@set\"}"));
    EXPECT_FALSE(IsAcknowledged("@denied {\"value\":\"x\"}"));
    EXPECT_FALSE(IsAcknowledged("set"));
    EXPECT_FALSE(IsAcknowledged(""));
}

// A connected loopback pair: the link's socket on one end, the test's peer on the other.
class LinkPair : public testing::Test {
protected:
    // Port 0 lets the system pick a free port, which LocalEndpoint reads back for the connect. The
    // connect can finish before Accept is called because the listening socket queues it, so one
    // thread sets up both ends.
    void SetUp() override {
        ResetApplicationState();
        Net::Startup();
        listener = Net::OpenTcp();
        ASSERT_TRUE(Net::Bind(listener, Net::MakeEndpoint("127.0.0.1", 0)));
        ASSERT_TRUE(Net::Listen(listener, 1));
        Net::Endpoint local;
        ASSERT_TRUE(Net::LocalEndpoint(listener, local));
        WindowSession.Socket = Net::OpenTcp();
        ASSERT_TRUE(Net::Connect(WindowSession.Socket, local, 2000));
        peer = Net::Accept(listener, nullptr);
        ASSERT_NE(peer, Net::NoSocket);
    }
    void TearDown() override {
        Net::Close(peer);
        Net::Close(listener);
        ResetApplicationState();
    }
    void PeerSends(const std::string& text) { Net::Send(peer, text.data(), static_cast<int>(text.size())); }
    // Waits until the peer's bytes have all crossed loopback, so the next query sees them.
    void Arrived(std::size_t bytes) {
        ASSERT_TRUE(WaitUntil([&] {
            std::uint32_t pending = 0;
            return Net::PendingBytes(WindowSession.Socket, pending) && pending >= bytes;
        }, std::chrono::seconds(5))) << bytes << " bytes never arrived";
    }

    Net::Handle listener = Net::NoSocket;
    Net::Handle peer = Net::NoSocket;
};

using Clock = std::chrono::steady_clock;
long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// One sleep would cost the whole interval of 1000 ms, so staying under 500 shows that the socket
// is checked before any sleep.
TEST_F(LinkPair, AnAnswerAlreadyWaitingIsReadWithoutSleeping) {
    const std::string answer = "@get {\"value\":\"None\"}\n";
    PeerSends(answer);
    Arrived(answer.size());
    ResponseBuffer buffer{};
    auto start = Clock::now();
    EXPECT_EQ(ReceiveResponse(buffer, 1000), 0);
    EXPECT_LT(MillisecondsSince(start), 500);
    EXPECT_EQ(TakeResponseText(buffer), "@get {\"value\":\"None\"}\n");
    EXPECT_TRUE(MessageLog->Entries.empty());
}

// Five intervals of 60 ms give the lower bound of 300 ms; the upper bound adds 2000 ms for a
// loaded machine. The window and the log file get different texts.
TEST_F(LinkPair, NoAnswerGivesUpAfterFiveIntervalsWithOneLineEach) {
    TemporaryLogFile log;
    ResponseBuffer buffer{};
    auto start = Clock::now();
    EXPECT_EQ(ReceiveResponse(buffer, 60), -1);
    auto elapsed = MillisecondsSince(start);
    EXPECT_GE(elapsed, 5 * 60);
    EXPECT_LT(elapsed, 5 * 60 + 2000);
    EXPECT_EQ(MessageLogLines(), std::vector<std::string>{"**FAILURE**:COMMUNICATION ERROR"});
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].Level, "ERROR");
    EXPECT_EQ(log.Lines()[0].Message.rfind("Failed to receive response with error ", 0), 0u);
    EXPECT_EQ(log.Lines()[0].Message.find(" : "), std::string::npos) << "the time-out line has no colon";
}

TEST_F(LinkPair, IntervalZeroChecksFiveTimesWithoutSleeping) {
    ResponseBuffer buffer{};
    auto start = Clock::now();
    EXPECT_EQ(ReceiveResponse(buffer, 0), -1);
    EXPECT_LT(MillisecondsSince(start), 200);
    EXPECT_EQ(MessageLogLines(), std::vector<std::string>{"**FAILURE**:COMMUNICATION ERROR"});
}

// A wait that timed out leaves the connection usable, so bytes arriving afterwards go to the next
// ReceiveResponse, whichever command that call was meant for.
TEST_F(LinkPair, ALateAnswerIsTakenByTheNextRead) {
    ResponseBuffer first{}, second{};
    EXPECT_EQ(ReceiveResponse(first, 10), -1);
    const std::string late = "@set {\"value\":\"late\"}\n";
    PeerSends(late);
    Arrived(late.size());
    EXPECT_EQ(ReceiveResponse(second, 10), 0);
    EXPECT_EQ(TakeResponseText(second), "@set {\"value\":\"late\"}\n");
}

// A loudspeaker answering on its own schedule while the wait runs: pieces sent at the given
// milliseconds after the wait began.
struct ScheduleCase {
    const char* Title;
    int PollIntervalMs;
    std::vector<std::pair<int, std::string>> Pieces;
    std::string Expected;
};

class AnswerSchedules : public LinkPair, public testing::WithParamInterface<ScheduleCase> {};

TEST_P(AnswerSchedules, AreReadWhole) {
    const ScheduleCase& schedule = GetParam();
    auto start = Clock::now();
    std::thread speaker([&] {
        for (const auto& [atMs, piece] : schedule.Pieces) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(atMs));
            PeerSends(piece);
        }
    });
    ResponseBuffer buffer{};
    int result = ReceiveResponse(buffer, schedule.PollIntervalMs);
    // The thread holds this test's locals by reference and sends through the fixture's peer, so it
    // must end before either goes away.
    speaker.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(TakeResponseText(buffer), schedule.Expected);
    EXPECT_TRUE(MessageLog->Entries.empty());
}

// In the first case, returning at the first bytes would give only the half sent at 20 ms. In the
// second, the answer at 250 ms falls into the third of five 100 ms intervals, before the wait
// gives up. The third shows that a line feed is not required.
INSTANTIATE_TEST_SUITE_P(
    Schedules, AnswerSchedules,
    testing::Values(
        ScheduleCase{"two pieces 30 ms apart", 250, {{20, "@set {\"value\":"}, {50, "\"KMZ731TE\"}\n"}},
                     "@set {\"value\":\"KMZ731TE\"}\n"},
        ScheduleCase{"late within the schedule", 100, {{250, "@get {\"value\":\"SN9\"}\n"}},
                     "@get {\"value\":\"SN9\"}\n"},
        ScheduleCase{"no line feed: read at the next poll moment", 60, {{20, "@set"}}, "@set"}),
    TitleName());

// The answer has 10 + 1500 + 3 = 1513 bytes, so the first read takes 1024 and the second the
// remaining 489. Both use the same buffer, and text left from the first would show up behind the
// second.
TEST_F(LinkPair, OneReadTakesAtMost1024BytesAndLeavesTheRest) {
    std::string longAnswer = "{\"value\":\"" + std::string(1500, 'x') + "\"}\n";
    PeerSends(longAnswer);
    Arrived(longAnswer.size());
    ResponseBuffer buffer{};
    ASSERT_EQ(ReceiveResponse(buffer, 10), 0);
    EXPECT_EQ(TakeResponseText(buffer), longAnswer.substr(0, 1024));
    ASSERT_EQ(ReceiveResponse(buffer, 10), 0);
    EXPECT_EQ(TakeResponseText(buffer), longAnswer.substr(1024));
}

TEST_F(LinkPair, AFailingQueryStillEndsTheWaitInBoundedTime) {
    Net::Close(WindowSession.Socket);
    WindowSession.Socket = Net::NoSocket;
    ResponseBuffer buffer{};
    auto start = Clock::now();
    EXPECT_EQ(ReceiveResponse(buffer, 20), -1);
    EXPECT_LT(MillisecondsSince(start), 2000);
    EXPECT_EQ(MessageLogLines(), std::vector<std::string>{"**FAILURE**:COMMUNICATION ERROR"});
}

// On POSIX systems, writing to a connection the peer has reset raises SIGPIPE, which by default
// ends the process. SendCommand has to report a negative result instead.
TEST_F(LinkPair, SendingToAClosedPeerFailsWithoutEndingTheProcess) {
    Net::Close(peer);
    peer = Net::NoSocket;
    // The first send may still be accepted locally; the peer's reset makes a later one fail.
    EXPECT_TRUE(WaitUntil([] { return SendCommand(ReadModelCommand()) < 0; }, std::chrono::seconds(5)));
}

}  // namespace
