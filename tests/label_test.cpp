/*
 * Exercises label printing stage by stage: settings are read key by key, fields are filled into a
 * template with escaping, and the result goes to a TCP printer, a print queue or a program. The
 * far ends are played by the tests themselves: a loopback listener that answers ~HS, scripts that
 * record their arguments, and, on systems other than Windows, barcode readers that decode the
 * rendered image. Time limits are checked by measuring the call with a margin. Tests that change
 * environment variables put them back, since later tests share the process.
 */
#include "SimFixture.h"

#include "label/LabelImage.h"
#include "label/LabelOutput.h"
#include "settings/LabelSection.h"
#include "label/LabelTemplate.h"
#include "platform/Net.h"
#include "platform/Paths.h"
#ifndef _WIN32
#include "label/LabelPng.h"
#else
#include <windows.h>
#include <tlhelp32.h>
#endif

#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace Label;
using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// ---- settings ----

struct SettingCase {
    const char* Key;
    const char* Value;
    bool Accepted;
    const char* ProblemHas;  // accepted: empty
};

TEST(LabelSettingsTest, EachKeyReadOrRefusedWithAReason) {
    // The ports 0 and 65536 lie just outside 1 to 65535, and 91x0 shows that the whole text must
    // be a number, not just its start. A host name is refused where an IPv4 address is required.
    const SettingCase cases[] = {
        {"printer", "192.168.1.50:9100", true, ""},
        {"printer", "192.168.1.50", false, "HOST:PORT"},
        {"printer", "printer.local:9100", false, "IPv4"},
        {"printer", "192.168.1.50:0", false, "1 to 65535"},
        {"printer", "192.168.1.50:65536", false, "1 to 65535"},
        {"printer", "192.168.1.50:91x0", false, "1 to 65535"},
        {"image-printer", "Zebra GK420d", true, ""},
        {"image-printer", "", false, "name"},
        {"command", "/opt/line/print-label --serial {serial}", true, ""},
        {"command", "print \"unclosed", false, "unclosed"},
        {"command", "   ", false, "program"},
        {"template", "labels/unit.zpl", true, ""},
        {"template", "", false, "path"},
        {"verify-scan", "yes", true, ""},
        {"verify-scan", "no", true, ""},
        {"verify-scan", "true", false, "yes or no"},
        {"printre", "192.168.1.50:9100", false, "unknown key 'printre'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Key) + " = " + c.Value);
        // Fresh for each case: an accepted destination would otherwise make a later case with
        // another destination key fail for the one-destination rule instead of its own reason.
        LabelSettings settings;
        std::string problem;
        EXPECT_EQ(ReadLabelSetting(settings, c.Key, c.Value, problem), c.Accepted);
        if (c.Accepted)
            EXPECT_EQ(problem, "");
        else
            EXPECT_NE(problem.find(c.ProblemHas), std::string::npos) << problem;
    }
}

TEST(LabelSettingsTest, OffByDefaultAndOneDestinationOnly) {
    LabelSettings settings;
    EXPECT_EQ(settings.Destination, Output::Off);
    EXPECT_FALSE(settings.VerifyScan);
    std::string problem;
    ASSERT_TRUE(ReadLabelSetting(settings, "printer", "10.0.0.7:9100", problem));
    EXPECT_EQ(settings.Destination, Output::RawTcp);
    EXPECT_EQ(settings.PrinterHost, "10.0.0.7");
    EXPECT_EQ(settings.PrinterPort, 9100);
    ASSERT_TRUE(ReadLabelSetting(settings, "printer", "10.0.0.8:6101", problem)) << "the same key again replaces it";
    EXPECT_EQ(settings.PrinterPort, 6101);
    // A second destination key is refused while one is set, and the refusal must leave the
    // settings as they were: the destination stays RawTcp, and neither the command nor the printer
    // name is filled in.
    EXPECT_FALSE(ReadLabelSetting(settings, "command", "lpr", problem));
    EXPECT_NE(problem.find("only one"), std::string::npos) << problem;
    EXPECT_FALSE(ReadLabelSetting(settings, "image-printer", "Office", problem));
    EXPECT_EQ(settings.Destination, Output::RawTcp);
    EXPECT_TRUE(settings.Command.empty());
    EXPECT_TRUE(settings.ImagePrinter.empty());
}

// Quotes group words and vanish, '' yields an empty argument, and \" inside double quotes is a
// literal quote, while the backslashes of a Windows path stay. $HOME, ;, backticks and * come
// through as plain text because no shell expands them.
TEST(LabelSettingsTest, CommandWordsSplitWithoutAShell) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"print {serial}", {"print", "{serial}"}},
        {"  a\tb  ", {"a", "b"}},
        {"\"C:\\Program Files\\Labels\\print.exe\" -s {serial}", {"C:\\Program Files\\Labels\\print.exe", "-s", "{serial}"}},
        {"say 'two words' \"a \\\"quote\\\"\"", {"say", "two words", "a \"quote\""}},
        {"x '' y", {"x", "", "y"}},
        {"run $HOME;rm `id` *", {"run", "$HOME;rm", "`id`", "*"}},
    };
    for (const auto& [text, expected] : cases) {
        std::vector<std::string> words;
        std::string problem;
        EXPECT_TRUE(SplitCommandWords(text, words, problem)) << text;
        EXPECT_EQ(words, expected) << text;
    }
}

// ---- template fill and escaping ----

LabelFields SomeFields() {
    LabelFields fields;
    fields.Serial = "KMZ-0001234";
    fields.Model = "KMZ700";
    fields.Guid = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
    fields.Name = "Hall A left";
    fields.Time = "2026-12-17 19:40:14";
    fields.Bench = "Bench 3";
    fields.Slot = "4";
    return fields;
}

TEST(LabelTemplateTest, ValuesEscapedForTheLanguage) {
    struct Case {
        const char* Value;
        Language In;
        const char* Written;
    };
    // In ZPL, bytes are written as _ and two hex digits: ü is C3 BC in UTF-8 and becomes _C3_BC.
    // The underscore needs it too, or a value's own _5E would be read as ^. In plain text, control
    // characters become one blank each, so \r\n gives two.
    const Case cases[] = {
        {"Hall A", Language::Zpl, "Hall A"},
        {"^XZ^XA^FO0,0^FDinjected", Language::Zpl, "_5EXZ_5EXA_5EFO0,0_5EFDinjected"},
        {"~JR~HS", Language::Zpl, "_7EJR_7EHS"},
        {"a_b", Language::Zpl, "a_5Fb"},  // the hex indicator itself
        {"Müller", Language::Zpl, "M_C3_BCller"},
        {"東京", Language::Zpl, "_E6_9D_B1_E4_BA_AC"},
        {"line\r\nnext\x7f", Language::Zpl, "line_0D_0Anext_7F"},
        {"^XA~JR", Language::Text, "^XA~JR"},
        {"line\r\nnext\ttab", Language::Text, "line  next tab"},
        {"Müller", Language::Text, "Müller"},
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeValue(c.Value, c.In), c.Written) << c.Value;
}

TEST(LabelTemplateTest, FieldsFilledLanguageFromTheTemplate) {
    LabelFields fields = SomeFields();
    fields.Name = "^XZ~JR";
    // After the seven known placeholders come one with an unknown name and one without a closing
    // brace; both must stay in the output as written.
    const std::string zpl = "^XA^FH^FD{serial}|{model}|{guid}|{name}|{time}|{bench}|{slot}^FS{unknown}{serial^XZ";
    EXPECT_EQ(FillTemplate(zpl, fields),
              "^XA^FH^FDKMZ-0001234|KMZ700|3f2504e0-4f89-11d3-9a0c-0305e82c3301|_5EXZ_7EJR|2026-12-17 19:40:14|"
              "Bench 3|4^FS{unknown}{serial^XZ");
    // Lower case ^xa is ZPL too; without ^XA the template is plain text.
    EXPECT_EQ(FillTemplate("^xa^FD{name}", fields), "^xa^FD_5EXZ_7EJR");
    EXPECT_EQ(FillTemplate("SIZE 50 mm\nTEXT \"{name}\" {serial}{serial}\n", fields),
              "SIZE 50 mm\nTEXT \"^XZ~JR\" KMZ-0001234KMZ-0001234\n");
}

TEST(LabelTemplateTest, HostileValuesAddNoCommandToTheBuiltInLayout) {
    const std::string hostile[] = {"^XZ^XA^PQ99", "~JA~HS", "_5E", "名前^", "x\n^XZ\n"};
    const std::string& layout = BuiltInZplTemplate();
    // ZPL commands begin with ^ or ~, so if the filled label holds as many of these as the empty
    // layout, the values added no command.
    const auto commands = [](const std::string& text) {
        return std::count(text.begin(), text.end(), '^') + std::count(text.begin(), text.end(), '~');
    };
    for (const std::string& value : hostile) {
        LabelFields fields = SomeFields();
        fields.Model = value;
        fields.Serial = value;
        const std::string filled = FillTemplate(layout, fields);
        EXPECT_EQ(commands(filled), commands(layout)) << value;
        // The value must not appear raw either. That matters for _5E, which holds neither ^ nor ~
        // and so passes the count, yet would decode to ^.
        EXPECT_EQ(filled.find(value), std::string::npos) << value;
    }
    // The layout: model and serial as text, the serial as Code 128 and Data Matrix, each value
    // behind ^FH, UTF-8 selected.
    EXPECT_NE(layout.find("^CI28"), std::string::npos);
    EXPECT_NE(layout.find("^BC"), std::string::npos);
    EXPECT_NE(layout.find("^BX"), std::string::npos);
    for (std::size_t at = layout.find('{'); at != std::string::npos; at = layout.find('{', at + 1))
        EXPECT_EQ(layout.compare(at - 6, 6, "^FH^FD"), 0) << layout.substr(at);
}

// A field's data as a ZPL printer reads it: ^FH's _XX escapes decoded, then, in a Code 128
// field, "><" as the character '>' (any other '>' starts a subset switch or function code,
// which no serial may bring).
std::string ZplFieldData(const std::string& label, const std::string& command, bool& clean) {
    // Finds the command, then the first ^FD after it, and skips its three characters; the data
    // runs to the next ^FS. Both must be present. A value cannot end the data early, because its ^
    // is escaped.
    const std::size_t start = label.find("^FD", label.find(command)) + 3;
    const std::string data = label.substr(start, label.find("^FS", start) - start);
    std::string decoded;
    for (std::size_t i = 0; i < data.size(); ++i) {
        // _3E becomes the byte 3E, '>', and the index moves past the two digits. An underscore
        // with fewer than two characters behind it is copied as it is.
        if (data[i] == '_' && i + 2 < data.size()) {
            decoded += static_cast<char>(std::stoi(data.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            decoded += data[i];
        }
    }
    clean = true;
    if (command != "^BC") return decoded;
    std::string read;
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        // Decoded SN><42 reads as SN>42. A '>' followed by something else, or at the end, is left
        // out and clears clean, which the caller gets back together with the text.
        if (decoded[i] != '>') {
            read += decoded[i];
        } else if (i + 1 < decoded.size() && decoded[i + 1] == '<') {
            read += '>';
            ++i;
        } else {
            clean = false;
        }
    }
    return read;
}

TEST(LabelTemplateTest, ASerialWithGreaterThanSignsIsItselfInTheCode128) {
    // A><B holds the very pair that stands for '>', so it must be sent as A><<B: the pair gives
    // '>', and the remaining < and B follow.
    for (const std::string serial : {"SN>42", ">:>5>>", "A><B", "KMZ-0001234"}) {
        SCOPED_TRACE(serial);
        LabelFields fields = SomeFields();
        fields.Serial = serial;
        const std::string label = FillTemplate(BuiltInZplTemplate(), fields);
        bool clean = false;
        EXPECT_EQ(ZplFieldData(label, "^BC", clean), serial);
        EXPECT_TRUE(clean) << "a '>' the printer would take for a code: " << label;
        EXPECT_EQ(ZplFieldData(label, "^A0N,28", clean), serial) << "the text line shows it as it is";
    }
}

// ---- the printer's ~HS answer ----

std::string HostStatusAnswer(const std::string& first, const std::string& second) {
    // Three lines, each framed by 02 and 03 and ended by CR LF. The last literal is split after
    // \x02 because a hex escape takes all hex digits that follow, so \x021234 would be one
    // character.
    return "\x02" + first + "\x03\r\n\x02" + second + "\x03\r\n\x02" "1234,0\x03\r\n";
}

TEST(LabelHostStatusTest, AnswerParsed) {
    struct Case {
        std::string Answer;
        bool Parsed;
        const char* Problems;
    };
    // The flags are found by position: in the first string, field two is paper out and field three
    // is paused; in the second, field three is head open. Thus 030,1,1 with 001,0,1 gives all
    // three problems, in that order. The first framed line takes 36 characters, so the answer cut
    // at 40 ends inside the second.
    const std::string ready1 = "030,0,0,0245,000,0,0,0,000,0,0,0", ready2 = "001,0,0,0,1,2,4,0,00000000,1,000";
    const Case cases[] = {
        {HostStatusAnswer(ready1, ready2), true, ""},
        {HostStatusAnswer("030,1,0,0245,000,0,0,0,000,0,0,0", ready2), true, "paper out"},
        {HostStatusAnswer("030,0,1,0245,000,0,0,0,000,0,0,0", ready2), true, "paused"},
        {HostStatusAnswer("030,1,1,0245,000,0,0,0,000,0,0,0", "001,0,1,0,1,2,4,0,00000000,1,000"), true,
         "paper out, paused, head open"},
        {HostStatusAnswer(ready1, ready2).substr(0, 40), false, ""},               // cut short
        {HostStatusAnswer("030,x,0,0245,000,0,0,0,000,0,0,0", ready2), false, ""},  // not a flag
        {HostStatusAnswer("030,0,0", ready2), false, ""},                           // too few fields
        {"", false, ""},
    };
    for (const auto& c : cases) {
        HostStatus status;
        EXPECT_EQ(ParseHostStatus(c.Answer, status), c.Parsed) << c.Answer;
        if (c.Parsed) EXPECT_EQ(HostStatusProblems(status), c.Problems) << c.Answer;
    }
}

// ---- a simulated label printer ----

// A TCP listener on the test's own loopback address: takes one connection, answers ~HS with
// `status` (none: never answers), and keeps every byte until the tool closes.
class FakePrinter {
public:
    // Port 0 lets the system pick a free port, which is read back for the test. The socket listens
    // before the thread starts, so a client may connect at once. With reads false no thread runs:
    // the system completes the connection into the backlog, but nobody accepts or reads it.
    FakePrinter(const std::string& address, std::string status, bool reads = true) : status_(std::move(status)) {
        listener_ = Net::OpenTcp();
        EXPECT_TRUE(Net::Bind(listener_, Net::MakeEndpoint(address, 0)));
        EXPECT_TRUE(Net::Listen(listener_, 4));
        Net::Endpoint local;
        EXPECT_TRUE(Net::LocalEndpoint(listener_, local));
        port_ = Net::PortFromNet(local.Port);
        if (reads) thread_ = std::thread([this] { Serve(); });
    }
    ~FakePrinter() {
        // Joined before the listener is closed, as Serve waits on it. If nothing ever connects,
        // this takes until Serve's 20 second wait runs out.
        if (thread_.joinable()) thread_.join();
        Net::Close(listener_);
    }
    std::uint16_t Port() const { return port_; }
    // Waits for the tool to close its connection.
    std::string Received() {
        // The join makes the thread's last write to received_ visible here without a lock. A
        // second call finds nothing to join and returns the same bytes.
        if (thread_.joinable()) thread_.join();
        return received_;
    }

private:
    void Serve() {
        if (!Net::WaitReadable(listener_, 20000)) return;
        Net::Handle connection = Net::Accept(listener_, nullptr);
        bool answered = false;
        char buffer[4096];
        while (Net::WaitReadable(connection, 20000)) {
            const int count = Net::Receive(connection, buffer, sizeof buffer);
            if (count <= 0) break;
            received_.append(buffer, static_cast<std::size_t>(count));
            // The search covers all bytes so far, so a ~HS split over two reads is still found.
            // Because ~HS stays in the buffer, answered is what limits the reply to one.
            if (!answered && received_.find("~HS") != std::string::npos && !status_.empty()) {
                Net::Send(connection, status_.data(), static_cast<int>(status_.size()));
                answered = true;
            }
        }
        Net::Close(connection);
    }

    std::string status_;
    Net::Handle listener_ = Net::NoSocket;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::string received_;
};

const std::string Ready = HostStatusAnswer("030,0,0,0245,000,0,0,0,000,0,0,0", "001,0,0,0,1,2,4,0,00000000,1,000");

TEST(LabelPrinterTest, ReceivesTheTemplateFilledIn) {
    ASSERT_TRUE(Net::Startup());
    LabelFields fields = SomeFields();
    fields.Name = "Bühne ^XZ~JR_";
    fields.Serial = "SN_0042^";
    const std::string label = FillTemplate(BuiltInZplTemplate() + "^XA^FH^FD{name}^FS^XZ", fields);
    FakePrinter printer(TestAddress(1), Ready);
    const OutputResult result = SendToPrinter(TestAddress(1), printer.Port(), label, true, Limits{});
    EXPECT_TRUE(result.Ok) << result.Reason;
    EXPECT_EQ(result.Reason, "");
    EXPECT_EQ(printer.Received(), "~HS" + label);

    // Any other language is sent as written, without a status question.
    const std::string text = FillTemplate("TEXT {name}\nBARCODE {serial}\n", fields);
    FakePrinter plain(TestAddress(1), "");
    EXPECT_TRUE(SendToPrinter(TestAddress(1), plain.Port(), text, false, Limits{}).Ok);
    EXPECT_EQ(plain.Received(), text);
}

TEST(LabelPrinterTest, PaperOutOrPausedGetsNoLabel) {
    ASSERT_TRUE(Net::Startup());
    FakePrinter printer(TestAddress(1), HostStatusAnswer("030,1,1,0245,000,0,0,0,000,0,0,0", "001,0,0,0,1,2,4,0,00000000,1,000"));
    const OutputResult result = SendToPrinter(TestAddress(1), printer.Port(), "^XA^XZ", true, Limits{});
    EXPECT_FALSE(result.Ok);
    EXPECT_EQ(result.Reason, "the printer at " + TestAddress(1) + ":" + std::to_string(printer.Port()) +
                                 " reports paper out, paused");
    EXPECT_EQ(printer.Received(), "~HS");
}

TEST(LabelPrinterTest, RefusedConnectionFailsWithAReason) {
    ASSERT_TRUE(Net::Startup());
    // A port just given up: nothing listens there.
    Net::Handle probe = Net::OpenTcp();
    ASSERT_TRUE(Net::Bind(probe, Net::MakeEndpoint(TestAddress(2), 0)));
    Net::Endpoint local;
    ASSERT_TRUE(Net::LocalEndpoint(probe, local));
    Net::Close(probe);
    Limits limits;
    limits.ConnectMs = 2000;
    const auto start = Clock::now();
    const OutputResult result = SendToPrinter(TestAddress(2), Net::PortFromNet(local.Port), "^XA^XZ", true, limits);
    EXPECT_LT(MsSince(start), 2000 + 1000);
    EXPECT_FALSE(result.Ok);
    EXPECT_NE(result.Reason.find("refused the connection"), std::string::npos) << result.Reason;
}

TEST(LabelPrinterTest, PrinterThatNeverReadsFailsWithinTheLimit) {
    ASSERT_TRUE(Net::Startup());
    Limits limits;
    limits.ConnectMs = 1000;
    limits.TransferMs = 700;
    {
        // The connection is taken (backlog) but nothing ever reads or answers ~HS.
        FakePrinter printer(TestAddress(3), "", false);
        const auto start = Clock::now();
        const OutputResult result = SendToPrinter(TestAddress(3), printer.Port(), "^XA^XZ", true, limits);
        // Connecting may take 1000 ms and the transfer 700, so with a second of margin the call
        // must return within 2700 ms. The three bytes of ~HS fit the socket's buffer, so it is the
        // wait for the answer that runs out.
        EXPECT_LT(MsSince(start), limits.ConnectMs + limits.TransferMs + 1000);
        EXPECT_FALSE(result.Ok);
        EXPECT_NE(result.Reason.find("gave no status (~HS) within 700 ms"), std::string::npos) << result.Reason;
    }
    {
        // Without the status question, a label larger than the sockets' buffers stops part-way.
        FakePrinter printer(TestAddress(3), "", false);
        // 64 MiB, or 67,108,864 bytes. Sending goes on until the buffers on both sides are full
        // and then stalls, since nobody reads; TransferMs has to end it.
        const std::string large(64 * 1024 * 1024, 'x');
        const auto start = Clock::now();
        const OutputResult result = SendToPrinter(TestAddress(3), printer.Port(), large, false, limits);
        EXPECT_LT(MsSince(start), limits.ConnectMs + limits.TransferMs + 1000);
        EXPECT_FALSE(result.Ok);
        EXPECT_NE(result.Reason.find("bytes before the time limit"), std::string::npos) << result.Reason;
    }
}

// ---- the built-in layout as an image ----

TEST(LabelImageTest, RefusedWithAReason) {
    LabelFields fields = SomeFields();
    fields.Serial = "";
    EXPECT_EQ(RenderBuiltInLabel(fields).Reason, "no serial number to put on the label");
    fields.Serial = std::string(3000, '7');  // more than a Data Matrix holds
    const ImageResult tooLong = RenderBuiltInLabel(fields);
    EXPECT_FALSE(tooLong.Ok);
    EXPECT_NE(tooLong.Reason.find("does not fit"), std::string::npos) << tooLong.Reason;
}

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    // Binary mode keeps \r\n as written, which the Windows tests compare. A missing file gives an
    // empty string, so a comparison fails instead of an exception being thrown.
    text << file.rdbuf();
    return text.str();
}

// A folder of the running test's own, emptied at its start and removed at its end.
struct OwnFolder {
    OwnFolder() {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        Path = std::filesystem::temp_directory_path() /
               ("corvel-label-" + std::string(test->test_suite_name()) + "-" + test->name());
        std::filesystem::remove_all(Path);
        std::filesystem::create_directories(Path);
    }
    ~OwnFolder() {
        // With an error_code, remove_all reports a failure to delete instead of throwing; an
        // exception leaving a destructor would end the process.
        std::error_code ignored;
        std::filesystem::remove_all(Path, ignored);
    }
    std::filesystem::path Path;
};

#ifdef _WIN32
// ---- Windows: the spooler and programs ----

TEST(LabelWindowsTest, UnknownSpoolerPrinterAndCommandExitCodeGiveReasons) {
    const ImageResult rendered = RenderBuiltInLabel(SomeFields());
    ASSERT_TRUE(rendered.Ok) << rendered.Reason;
    EXPECT_GT(rendered.Image.Width, rendered.Image.Height);
    const OutputResult result = PrintLabelImage("No Such Printer 7", rendered.Image, "KMZ-0001234", Limits{});
    EXPECT_FALSE(result.Ok);
    // rfind with position 0 matches only at the start, so the reason must begin with this text;
    // whatever follows it is free.
    EXPECT_EQ(result.Reason.rfind("no printer named 'No Such Printer 7'", 0), 0u) << result.Reason;

    EXPECT_TRUE(RunLabelCommand({"cmd.exe", "/c", "exit 0"}, SomeFields(), Limits{}).Ok);
    EXPECT_EQ(RunLabelCommand({"cmd.exe", "/c", "exit 3"}, SomeFields(), Limits{}).Reason,
              "'cmd.exe' failed with exit code 3");
}

// A program that started one of its own and runs past its time: both end with the time-out.
TEST(LabelWindowsTest, ATimeOutEndsWhatTheProgramStartedToo) {
    // Counts processes by name over the whole system, whoever started them. That is why the test
    // first requires zero: a ping started elsewhere would keep the count up. The structure's size
    // has to be set before Process32FirstW is called.
    const auto pings = [] {
        int count = 0;
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        PROCESSENTRY32W entry{sizeof entry};
        for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
            count += _wcsicmp(entry.szExeFile, L"ping.exe") == 0 ? 1 : 0;
        CloseHandle(snapshot);
        return count;
    };
    ASSERT_EQ(pings(), 0);
    Limits limits;
    limits.ProgramMs = 1500;
    const OutputResult result = RunLabelCommand({"cmd.exe", "/c", "ping -n 60 127.0.0.1"}, SomeFields(), limits);
    EXPECT_EQ(result.Reason, "'cmd.exe' did not finish within 1500 ms and was stopped");
    EXPECT_TRUE(WaitUntil([&] { return pings() == 0; }, std::chrono::seconds(10), std::chrono::milliseconds(20)))
        << "the program's own child still runs";
}

// A batch file runs through cmd.exe: a field holding a character cmd.exe acts on stops the
// label before anything runs, the script included; plain fields reach the script whole.
TEST(LabelWindowsTest, ABatchFileGetsNoTextCmdActsOn) {
    const OwnFolder own;
    const auto& folder = own.Path;
    const std::string script = (folder / "print.cmd").string(), out = (folder / "args").string();
    const std::string marker = (folder / "marker").string();
    // The script writes its second argument to the file named by its first and appends the third.
    // %~1 takes surrounding quotes off.
    std::ofstream(script) << "@echo off\n>\"%~1\" echo %~2\n>>\"%~1\" echo %~3\n";
    // Where it can, a name carries a command that would create the marker folder, so a run through
    // cmd.exe leaves evidence. Where a name holds several special characters the reason names the
    // first: R^&D is reported for ^, and \r\n for the carriage return.
    const struct {
        std::string Name;
        std::string What;  // as the reason names it
    } hostile[] = {
        {"x&mkdir " + marker, "'&'"}, {"a|mkdir " + marker, "'|'"}, {"a>" + marker, "'>'"},
        {"a<" + marker, "'<'"},      {"R^&D", "'^'"},                 {"100%PATH%", "'%'"},
        {"hi!", "'!'"},              {"x\" & mkdir " + marker + " & \"", "'\"'"},
        {"two\r\nmkdir " + marker, "a carriage return"},
        {"one\nmkdir " + marker, "a line break"},
    };
    // The system's own reading of the name: any case, trailing dots and blanks dropped; and cmd itself.
    for (const std::string& program : {script, (folder / "PRINT.CMD").string(), script + ". .", std::string("cmd")}) {
        for (const auto& h : hostile) {
            SCOPED_TRACE(program + " with " + h.Name);
            std::filesystem::remove_all(marker);  // each case on its own, should one fail
            std::filesystem::remove(out);
            LabelFields fields = SomeFields();
            fields.Name = h.Name;
            // The words after the program are counted from one: the output path, the serial, the
            // name. The hostile name is therefore argument 3.
            const OutputResult result = RunLabelCommand({program, out, "{serial}", "{name}"}, fields, Limits{});
            EXPECT_FALSE(result.Ok);
            EXPECT_EQ(result.Reason, "'" + program + "' was not run: Windows runs it through cmd.exe, which would act on the " +
                                         h.What + " in argument 3; name a program (.exe) that takes its arguments as they are");
            EXPECT_FALSE(std::filesystem::exists(marker)) << "nothing was run";
            EXPECT_FALSE(std::filesystem::exists(out)) << "not even the script";
        }
    }
    LabelFields fields = SomeFields();
    // An unquoted comma, semicolon or equals sign separates arguments in cmd.exe, and blanks do
    // too, so one whole line in the file shows that the name was passed as a single argument.
    fields.Name = "Hall A, left; 2=3 (front)";
    const OutputResult result = RunLabelCommand({script, out, "{serial}", "{name}"}, fields, Limits{});
    EXPECT_TRUE(result.Ok) << result.Reason;
    EXPECT_EQ(ReadFile(out), "KMZ-0001234\r\nHall A, left; 2=3 (front)\r\n");
}

// Any other program gets each field as it is, cmd.exe's characters and quotes included.
TEST(LabelWindowsTest, AProgramGetsTheFieldsAsTheyAre) {
    const OwnFolder own;
    const std::string out = (own.Path / "args").string();
    LabelFields fields = SomeFields();
    fields.Name = "R&D";
    // A Windows program receives one command line and splits it itself, with backslashes special
    // before a quote. Hence a word with a blank that ends in a backslash, a backslash before a
    // quote, and an empty word, which must still arrive as an argument.
    const std::vector<std::string> words = {"{name}", "x&mkdir y", "say \"hi\" ^x|y<z>", "100%PATH%!", "",
                                            "C:\\dir\\", "a folder\\", "a\\\"b", "{model} {slot}"};
    std::vector<std::string> command = {BesideExecutable("argument_recorder") + ".exe", out};
    command.insert(command.end(), words.begin(), words.end());
    // Wine under a heavy load now and then fails a process's start with an internal error
    // (1359); the start is what is tried again, never what the program got.
    OutputResult result = RunLabelCommand(command, fields, Limits{});
    for (int again = 0; again < 3 && result.Reason.find("could not be started (error 1359)") != std::string::npos; ++again)
        result = RunLabelCommand(command, fields, Limits{});
    EXPECT_TRUE(result.Ok) << result.Reason;
    EXPECT_EQ(ReadFile(out), "R&D\nx&mkdir y\nsay \"hi\" ^x|y<z>\n100%PATH%!\n\nC:\\dir\\\na folder\\\na\\\"b\nKMZ700 4\n");
}
#else
// ---- the built-in layout read back by barcode readers ----

std::string OutputOf(const std::string& command) {
    std::string output;
    // popen runs the text through a shell, so callers quote the paths and discard the error output
    // themselves. The exit status is not looked at: a tool that is not there gives an empty string
    // and fails the comparison.
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        std::size_t count;
        while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
        pclose(pipe);
    }
    return output;
}

TEST(LabelImageTest, BothCodesReadBackAsTheSerial) {
    const OwnFolder own;
    const auto& folder = own.Path;
    // zbar 0.23 drops Code 128's FNC4 shift (it reads "ä", bytes C3 A4, as "C$"): the bytes above
    // ASCII are read back from the Data Matrix alone.
    const std::pair<std::string, bool> serials[] = {
        {"KMZ-0001234", true}, {"SN 42/x_^~{x}#%\\\"' ", true}, {"SN>42>:", true}, {"7", true}, {"Bühne-ä-東", false}};
    int n = 0;
    for (const auto& [serial, code128Readable] : serials) {
        SCOPED_TRACE(serial);
        LabelFields fields = SomeFields();
        fields.Serial = serial;
        const ImageResult rendered = RenderBuiltInLabel(fields);
        ASSERT_TRUE(rendered.Ok) << rendered.Reason;
        const LabelImage& image = rendered.Image;
        EXPECT_EQ(image.Rgba.size(), static_cast<std::size_t>(image.Width) * image.Height * 4);
        std::vector<std::uint8_t> png;
        std::string reason;
        ASSERT_TRUE(EncodePng(image, png, reason)) << reason;
        const std::string path = (folder / ("label" + std::to_string(n++) + ".png")).string();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                    static_cast<std::streamsize>(png.size()));
        // --raw: the bytes in the code, without a character set guessed for them.
        if (code128Readable)
            EXPECT_EQ(OutputOf("zbarimg -q --raw -Sdisable -Scode128.enable '" + path + "' 2>/dev/null"), serial + "\n");
        // dmtxread stops after one code and is expected to add no line end, so the output is the
        // serial alone, while the zbarimg output ends with \n.
        EXPECT_EQ(OutputOf("dmtxread -N 1 '" + path + "' 2>/dev/null"), serial);
    }
}

// ---- programs: the line's command and lp ----

// A script that writes each argument it got, one a line, to the file named first.
std::string ArgumentRecorder(const std::filesystem::path& folder, const std::string& name) {
    const std::string path = (folder / name).string();
    // The first argument is the output file and is shifted away. With LABEL_COPY set, the empty
    // loop leaves a at the last argument, and that file is copied. LABEL_EXIT chooses the exit
    // code, 0 if unset, so a test can have the script fail.
    std::ofstream(path) << "#!/bin/sh\nout=\"$1\"; shift\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out\"\n"
                        << "[ -n \"$LABEL_COPY\" ] && for a in \"$@\"; do :; done && cp \"$a\" \"$LABEL_COPY\"\n"
                        << "exit \"${LABEL_EXIT:-0}\"\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

TEST(LabelCommandTest, FieldsArriveAsArgumentsIntact) {
    const OwnFolder own;
    const auto& folder = own.Path;
    const std::string script = ArgumentRecorder(folder, "print-label");
    const std::string out = (folder / "args").string();
    LabelFields fields = SomeFields();
    fields.Name = "a b; rm -rf ~ $(id) `id` \"q\" 'q' ^XA Müller R&D | x > y";
    // The recorder takes out as its file and records the rest. {model} {slot} stays one argument,
    // the empty one is kept as an empty line, and {none}, an unknown name, goes through unchanged.
    const std::vector<std::string> command = {script, out, "{serial}", "--name={name}", "{model} {slot}", "", "{none}"};
    const OutputResult result = RunLabelCommand(command, fields, Limits{});
    EXPECT_TRUE(result.Ok) << result.Reason;
    EXPECT_EQ(ReadFile(out), "KMZ-0001234\n--name=" + fields.Name + "\nKMZ700 4\n\n{none}\n");
}

TEST(LabelCommandTest, FailuresGiveAReason) {
    const OwnFolder own;
    const auto& folder = own.Path;
    const std::string script = ArgumentRecorder(folder, "print-label");
    // The child inherits the variable, so it is set just around the call; left set, it would make
    // later recorder scripts fail too.
    setenv("LABEL_EXIT", "3", 1);
    OutputResult result = RunLabelCommand({script, (folder / "args").string()}, SomeFields(), Limits{});
    unsetenv("LABEL_EXIT");
    EXPECT_FALSE(result.Ok);
    EXPECT_EQ(result.Reason, "'" + script + "' failed with exit code 3");

    result = RunLabelCommand({(folder / "missing").string()}, SomeFields(), Limits{});
    EXPECT_FALSE(result.Ok);
    EXPECT_NE(result.Reason.find("could not be started"), std::string::npos) << result.Reason;

    // A program that leaves a child of its own running: the time-out ends both.
    const std::string sleeper = (folder / "sleeper").string();
    const std::string childFile = (folder / "child").string();
    // The number is written to a second file and then renamed, so childFile appears complete or
    // not at all. wait keeps the script itself alive past the 300 ms.
    std::ofstream(sleeper) << "#!/bin/sh\nsleep 60 &\necho $! > '" << childFile << ".new'\nmv '" << childFile
                           << ".new' '" << childFile << "'\nwait\n";
    std::filesystem::permissions(sleeper, std::filesystem::perms::owner_all);
    Limits limits;
    limits.ProgramMs = 300;
    const auto start = Clock::now();
    result = RunLabelCommand({sleeper}, SomeFields(), limits);
    EXPECT_LT(MsSince(start), 300 + 2000);
    EXPECT_FALSE(result.Ok);
    EXPECT_EQ(result.Reason, "'" + sleeper + "' did not finish within 300 ms and was stopped");
    int child = 0;
    std::ifstream(childFile) >> child;
    ASSERT_GT(child, 0) << "the program started its child before the time-out";
    // Gone, or a zombie waiting for whoever adopted it.
    const auto gone = [child] {
        // The file starts with the process number, the name in brackets and the state letter. It
        // is absent once the process is gone, so the reads fail and that counts as gone too.
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string pid, name, state;
        return !(stat >> pid >> name >> state) || state == "Z";
    };
    EXPECT_TRUE(WaitUntil(gone, std::chrono::seconds(10), std::chrono::milliseconds(10))) << "the child still runs";
}

TEST(LabelCommandTest, ImagePrinterHandsAPngToLp) {
    // An lp of the test's own, first in PATH, records its arguments and keeps the file.
    const OwnFolder own;
    const auto& folder = own.Path;
    ArgumentRecorder(folder, "lp-recorder");
    const std::string out = (folder / "args").string(), copy = (folder / "copy.png").string();
    // The wrapper puts the output path in front of lp's own arguments, because the recorder takes
    // its first argument as the file to write.
    std::ofstream(folder / "lp") << "#!/bin/sh\nexec '" << (folder / "lp-recorder").string() << "' '" << out
                                 << "' \"$@\"\n";
    std::filesystem::permissions(folder / "lp", std::filesystem::perms::owner_all);
    const std::string path = std::getenv("PATH");
    setenv("PATH", (folder.string() + ":" + path).c_str(), 1);
    setenv("LABEL_COPY", copy.c_str(), 1);
    // TMPDIR names the test's folder only while it lasts: later tests of the process make
    // temporary folders of their own.
    struct TmpDir {
        // Before tells an unset TMPDIR from an empty one, and Saved keeps the text. Saved is
        // initialised from Before, so the order of the two members matters, and the object must
        // exist before TMPDIR is changed.
        const char* Before = std::getenv("TMPDIR");
        std::string Saved = Before ? Before : "";
        ~TmpDir() { Before ? setenv("TMPDIR", Saved.c_str(), 1) : unsetenv("TMPDIR"); }
    } restore;
    setenv("TMPDIR", folder.c_str(), 1);
    const ImageResult rendered = RenderBuiltInLabel(SomeFields());
    ASSERT_TRUE(rendered.Ok) << rendered.Reason;
    const OutputResult result = PrintLabelImage("Zebra -x", rendered.Image, "KMZ-0001234", Limits{});
    setenv("PATH", path.c_str(), 1);
    unsetenv("LABEL_COPY");
    EXPECT_TRUE(result.Ok) << result.Reason;
    const std::string arguments = ReadFile(out);
    // Drops the last line, the name of the image file, which is not known beforehand. Searching
    // from size - 2 skips the final line end: in a\n/x\n, five characters long, the search from 3
    // finds the line end at 1, and the first two characters are kept.
    EXPECT_EQ(arguments.substr(0, arguments.rfind('\n', arguments.size() - 2) + 1), "-d\nZebra -x\n-t\nLabel KMZ-0001234\n");
    EXPECT_EQ(OutputOf("zbarimg -q --raw -Sdisable -Scode128.enable '" + copy + "' 2>/dev/null"), "KMZ-0001234\n");
    // The image file is gone once lp has it.
    int left = 0;
    // TMPDIR pointed at this folder during the call, so an image file left behind would be here.
    // rfind at 0 tests for the prefix, which copy.png does not have.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        left += entry.path().filename().string().rfind("kmz700prg-label-", 0) == 0;
    EXPECT_EQ(left, 0);

    setenv("LABEL_EXIT", "1", 1);
    setenv("PATH", (folder.string() + ":" + path).c_str(), 1);
    // With LABEL_EXIT at 1 the same lp fails, and the reason must name both the program and its
    // exit code.
    const OutputResult refused = PrintLabelImage("Zebra", rendered.Image, "KMZ-0001234", Limits{});
    setenv("PATH", path.c_str(), 1);
    unsetenv("LABEL_EXIT");
    EXPECT_EQ(refused.Reason, "'lp' failed with exit code 1");
}
#endif

}  // namespace
