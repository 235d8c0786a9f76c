// The register's password at rest: the file rule (Linux), the protected form (Windows DPAPI,
// under Wine for the Windows test executable), the set-password job and the warning of a
// password kept in clear; and which settings file, the user's or the computer's, holds it.
#include "AppState.h"

#include "cli/CommandLine.h"
#include "cli/SetPassword.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/Secret.h"
#include "register/Register.h"
#include "settings/Settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// A constant instead of a macro lets both platforms' expectations compile everywhere and be picked
// with a plain if or ?:. Only calls that exist on one platform still need #ifdef.
constexpr bool Windows = true;
#else
constexpr bool Windows = false;
#endif

// The file gets exactly this mode whatever the umask, because fs::permissions replaces the bits by
// default. It throws if the file was not created, which ends the test there.
std::string Write(const std::string& path, const std::string& text, fs::perms mode) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the mode changes. Binary mode keeps CR LF and LF as the test wrote them.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, mode);
    return path;
}

// A missing file reads as an empty string, the same as an empty one, so a test that looks only for
// absent text should also show that the file is there.
std::string ReadAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Octal 0600; Readable below is 0644. The two differ only in the read bits of group and others,
// which is what the Linux rows turn on.
const fs::perms Private = fs::perms::owner_read | fs::perms::owner_write;
const fs::perms Readable = Private | fs::perms::group_read | fs::perms::others_read;

// Each test gets a folder of its own, so nothing written by one is seen by another. SetUp creates
// only the folder: a test that writes no settings or password file runs with that file missing.
class PasswordSettings : public testing::Test {
protected:
    void SetUp() override {
        Folder = MakeTemporaryDirectory();
        Settings = Folder + "/KMZ700PRG.ini";
        PasswordFile = Folder + "/register.pw";
    }
    void TearDown() override {
        // The overload with an error code does not throw, so a file still held open leaves the
        // folder behind rather than failing the test.
        std::error_code ignored;
        fs::remove_all(Folder, ignored);
    }
    std::string Folder, Settings, PasswordFile;
};

// One run of ReadStationSettings. The same row type serves accepted and refused settings: Read
// decides whether Connection and ClearIn or only Problem are compared.
struct PasswordCase {
    const char* Title;
    std::string Text;        // the settings; $PW stands for the password file's path
    fs::perms SettingsMode;
    // Because empty means no file, a row cannot describe a password file that exists but is empty.
    std::string Secret;      // the password file's contents; none when empty
    fs::perms SecretMode;
    bool Read;
    std::string Connection;  // when read
    std::string ClearIn;     // when read: "settings", "secret" or "" (where the password lies in clear)
    std::string Problem;     // when bad: part of the message; $S and $PW stand for the files
};

// Each row writes its files, reads the settings and compares either the finished connection string
// or the message. Rows shared by both platforms come first, and those that depend on the file mode
// or on encryption are added per platform.
TEST_F(PasswordSettings, ThePasswordKeysAndWhoMayReadTheirFiles) {
    // Ends in a space because the path to run chmod on follows it directly in each row's message.
    const std::string keptFromOthers = Windows ? "" : "group or others may read it: run chmod 600 ";
    // The third row shows three rules at once: the settings may be readable by others when the
    // password is elsewhere, a bare register.pw is looked for in the settings file's folder, and
    // only the first line counts, without its CR. So "Hunter2!\r\nsecond line\n" gives
    // PWD=Hunter2!. More than one of the three password keys is refused even when each alone would
    // be acceptable.
    std::vector<PasswordCase> cases = {
        {"plain password, file private", "dsn = line\npassword = Hunter2!\n", Private, "", Private, true,
         "DSN=line;PWD=Hunter2!;", "settings", ""},
        {"no password: anyone may read the file", "dsn = line\nuser = bench\n", Readable, "", Private, true,
         "DSN=line;UID=bench;", "", ""},
        {"password file, private; the settings readable", "dsn = line\npassword-file = register.pw\n", Readable,
         "Hunter2!\r\nsecond line\n", Private, true, "DSN=line;PWD=Hunter2!;", "secret", ""},
        {"password file by its full path", "dsn = line\npassword-file = $PW\n", Private, "Hunter2!", Private, true,
         "DSN=line;PWD=Hunter2!;", "secret", ""},
        {"password file missing", "dsn = line\npassword-file = none.pw\n", Private, "", Private, false, "", "",
         "none.pw can't be read"},
        {"password and password file", "dsn = line\npassword = a\npassword-file = register.pw\n", Private, "b",
         Private, false, "", "",
         "$S: give only one of \"password\", \"password-file\" and \"password-protected\""},
        {"password and protected password", "dsn = line\npassword-protected = AAAA\npassword = a\n", Private, "",
         Private, false, "", "", "give only one of"},
    };
    // The mode matters only for a file that holds a password: the shared rows above accept a
    // readable settings file with none in it, and these refuse the same mode once one is present.
    if (!Windows) {
        cases.push_back({"plain password, readable by others", "dsn = line\npassword = Hunter2!\n", Readable, "",
                         Private, false, "", "", "The settings file $S holds the register's password but " +
                                                     keptFromOthers + "$S"});
        // Mode 0640: the group's read bit alone is enough for a refusal. The braces around the
        // value must not hide the password from the check.
        cases.push_back({"password in the connection string, readable by the group",
                         "connection = DSN=line;PWD={Hunter2!}\n", Private | fs::perms::group_read, "", Private,
                         false, "", "", keptFromOthers + "$S"});
        // The key is found in lower case and between other parts, not just at the end of the
        // string.
        cases.push_back({"pwd in the middle of the connection string, readable by others",
                         "connection = Server=db;pwd=Hunter2!;Database=line\n", Readable, "", Private, false, "", "",
                         keptFromOthers + "$S"});
        // The private password file does not excuse the settings file, since the connection string
        // there still carries a password of its own.
        cases.push_back({"a PWD in the connection beside a password file, the settings readable",
                         "connection = DSN=line;Pwd=Hunter2!\npassword-file = register.pw\n", Readable, "Hunter2!\n",
                         Private, false, "", "", keptFromOthers + "$S"});
        // Here the settings are private and the password file is not. The message opens with the
        // settings file, which names the other, but the chmod advice must point at the password
        // file.
        cases.push_back({"password file readable by others", "dsn = line\npassword-file = register.pw\n", Private,
                         "Hunter2!\n", Readable, false, "", "",
                         "$S: the password file $PW holds the register's password but " + keptFromOthers + "$PW"});
        // Refused for its key, not its value: AAAA is well-formed base64.
        cases.push_back({"protected password", "dsn = line\npassword-protected = AAAA\n", Private, "", Private,
                         false, "", "", "\"password-protected\" is for Windows"});
    } else {
        std::string blob, error;
        // The blob has to be made while the test runs, because DPAPI ties it to this account and
        // computer; a stored one would not decrypt elsewhere. The assertion stops here, as the
        // next row is built from it.
        ASSERT_TRUE(Platform::ProtectSecret("Hunter2!", false, blob, error)) << error;
        // What set-password of before left behind: the clear one in the connection still counts.
        cases.push_back({"a PWD in the connection beside a protected password",
                         "connection = Server=db;pWd={Hunter2!};Database=line\npassword-protected = " +
                             Platform::Base64Encode(blob) + "\n",
                         Private, "", Private, true, "Server=db;pWd={Hunter2!};Database=line;PWD=Hunter2!;", "settings", ""});
        // A character after the padding makes this fail in decoding, before any decryption is
        // tried.
        cases.push_back({"protected password, not base64", "dsn = line\npassword-protected = AA=A\n", Private, "",
                         Private, false, "", "",
                         "the protected password (\"password-protected\") is unusable: it is not base64"});
        // Sixty-four x bytes encode to valid base64, so decoding succeeds and the failure comes
        // from the decryption step, with its own message.
        cases.push_back({"protected password that does not decrypt", "dsn = line\npassword-protected = " +
                                                                         Platform::Base64Encode(std::string(64, 'x')) +
                                                                         "\n",
                         Private, "", Private, false, "", "",
                         "the protected password (\"password-protected\") is unusable: it does not decrypt"});
    }
    // Takes its text by value, so the row stays unchanged. Each search restarts at the beginning
    // after a replacement, so the loops end only because the inserted paths contain no placeholder
    // themselves.
    auto filled = [&](std::string text) {
        for (auto at = text.find("$PW"); at != std::string::npos; at = text.find("$PW")) text.replace(at, 3, PasswordFile);
        for (auto at = text.find("$S"); at != std::string::npos; at = text.find("$S")) text.replace(at, 2, Settings);
        return text;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Title);
        // Clears what the previous row left; otherwise a row without a password file would find an
        // old one. Removing a file that is not there is no error.
        fs::remove(PasswordFile);
        if (!c.Secret.empty()) Write(PasswordFile, c.Secret, c.SecretMode);
        Write(Settings, filled(c.Text), c.SettingsMode);
        // New for each row, so a value read for an earlier row cannot satisfy a later one.
        StationSettings settings;
        std::string problem;
        // A wrong result ends the whole test, not just this row, because the checks after it would
        // look at settings that were never filled.
        ASSERT_EQ(ReadStationSettings(Settings, settings, problem), c.Read ? SettingsResult::Read : SettingsResult::Bad)
            << problem;
        if (!c.Read) {
            EXPECT_NE(problem.find(filled(c.Problem)), std::string::npos) << problem;
            // A refusal must not repeat the password. The search leaves out the final "!" so that
            // a partly copied one is caught too.
            EXPECT_EQ(problem.find("Hunter2"), std::string::npos) << problem;
            continue;
        }
        EXPECT_EQ(settings.Register.ConnectionString, c.Connection);
        const std::string clearIn = c.ClearIn == "settings" ? Settings : c.ClearIn == "secret" ? PasswordFile : "";
        // Compared as paths because the fixture joins with "/" and Windows may hand back the other
        // separator; as strings, equal files could differ.
        EXPECT_EQ(fs::path(settings.Register.ClearPasswordFile), fs::path(clearIn));
        // The notice is expected on Windows only. On Linux a password in clear that gets this far
        // lies in a file closed to others, and the expected notice is empty.
        EXPECT_EQ(ClearPasswordNotice(settings.Register),
                  Windows && !clearIn.empty() ? "the register's password is stored in clear in " + settings.Register.ClearPasswordFile
                                              : "");
    }
}

#ifndef _WIN32
// Root may read its own files, but not a file another account could have put there.
TEST_F(PasswordSettings, AFileOfAnotherAccountIsRefused) {
    // Only root may give a file to another account, so an ordinary run skips this test rather than
    // failing it.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
    Write(Settings, "dsn = line\npassword = Hunter2!\n", Private);
    // The mode stays 0600 and root can open the file anyway, so the refusal can come only from the
    // owner.
    ASSERT_EQ(chown(Settings.c_str(), 65534, 65534), 0);
    StationSettings settings;
    std::string problem;
    ASSERT_EQ(ReadStationSettings(Settings, settings, problem), SettingsResult::Bad);
    EXPECT_NE(problem.find("it belongs to another user (uid 65534, the tool runs as uid 0): make this account its "
                           "owner (chown) and run chmod 600 " + Settings),
              std::string::npos)
        << problem;
}
#endif

// WithPasswordLine turns text into text without touching a file or encrypting anything, so this
// runs on both platforms. The whole result is compared, which also catches a changed line end or a
// lost blank line.
TEST(PasswordLine, ReplacesThePasswordLineAndKeepsEveryOtherLine) {
    const std::string line = "password-protected = QUJD";
    // With several password keys the first is replaced where it stands and later ones go:
    // "password-protected = OLD, dsn = a, password = b" becomes the new line and then dsn = a. The
    // new line takes the file's own line end, so a CR LF file gets CR LF. When there was no
    // password line, it goes after the last line of the register's part and before the blank line
    // that separates it from a section.
    const struct {
        const char* Title;
        // Where "dsn" follows the byte-order mark the literal is split in two: a hex escape takes
        // in every hex digit after it, so \xBF directly before d would be read as one number too
        // large for a char.
        std::string Before, After;
    } cases[] = {
        {"clear password, CR LF", "# bench 3\r\ndsn = line\r\npassword = old\r\nbench = B 3\r\n",
         "# bench 3\r\ndsn = line\r\n" + line + "\r\nbench = B 3\r\n"},
        {"password file, last line unended", "dsn = line\n  password-file=x.pw", "dsn = line\n" + line + "\n"},
        {"an older protected one and a clear one", "password-protected = OLD\ndsn = a\npassword = b\n",
         line + "\ndsn = a\n"},
        {"none yet, last line unended", "dsn = line", "dsn = line\n" + line + "\n"},
        {"none yet, byte-order mark", "\xEF\xBB\xBF" "dsn = line\r\n", "\xEF\xBB\xBF" "dsn = line\r\n" + line + "\r\n"},
        {"first line after a byte-order mark", "\xEF\xBB\xBFpassword = x\ndsn = a\n", "\xEF\xBB\xBF" + line + "\ndsn = a\n"},
        {"a comment naming the key stays", "# password = kept elsewhere\ndsn = a\n",
         "# password = kept elsewhere\ndsn = a\n" + line + "\n"},
        // None yet and a section last: the line goes among the register's, never into the section.
        {"a [label] section last", "dsn = a\n\n[label]\nprinter = 10.0.0.7:9100\n",
         "dsn = a\n" + line + "\n\n[label]\nprinter = 10.0.0.7:9100\n"},
        {"a pool and slots last, CR LF", "dsn = a\r\nbench = B\r\n[pool a]\r\npattern = SN-{0}\r\n[slots]\r\n10.0.0.11 = 1",
         "dsn = a\r\nbench = B\r\n" + line + "\r\n[pool a]\r\npattern = SN-{0}\r\n[slots]\r\n10.0.0.11 = 1"},
        {"a [register] section after another", "[label]\nprinter = p\n[register]\ndsn = a\n[slots]\n10.0.0.11 = 1\n",
         "[label]\nprinter = p\n[register]\ndsn = a\n" + line + "\n[slots]\n10.0.0.11 = 1\n"},
        {"no register line: before the first section", "\xEF\xBB\xBF# bench 3\n[label]\nprinter = p\n",
         "\xEF\xBB\xBF# bench 3\n" + line + "\n[label]\nprinter = p\n"},
        {"only a section, byte-order mark", "\xEF\xBB\xBF[label]\nprinter = p\n",
         "\xEF\xBB\xBF" + line + "\n[label]\nprinter = p\n"},
        {"a password key in another section is not the register's", "dsn = a\n[label]\npassword = x\n",
         "dsn = a\n" + line + "\n[label]\npassword = x\n"},
        // A PWD in the connection string goes: the protected line is the only password.
        {"PWD last in the connection", "connection = Driver={PostgreSQL Unicode};Server=db;PWD=old\n",
         "connection = Driver={PostgreSQL Unicode};Server=db;\n" + line + "\n"},
        {"pwd in the middle, braced, CR LF", "connection =  Server=db; pwd ={o;l}}d} ;Database=line;  \r\npassword = x\r\n",
         "connection =  Server=db;Database=line;  \r\n" + line + "\r\n"},
        {"Password first, and a second PWD", "connection = Password=a;Server=db;PWD=b;\n[label]\nprinter = p\n",
         "connection = Server=db;\n" + line + "\n[label]\nprinter = p\n"},
        {"a connection with no password stays", "connection = Server=db;PWDX=1;Database={a;PWD=b}\n",
         "connection = Server=db;PWDX=1;Database={a;PWD=b}\n" + line + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Title);
        // In the connection rows a braced value is skipped as a unit: in {o;l}}d} the semicolon is
        // data and }} stands for one brace, so the cut ends at the last brace and its semicolon.
        // For the same reason PWD=b inside Database={a;PWD=b} stays, and PWDX stays because the
        // whole key must match.
        EXPECT_EQ(WithPasswordLine(c.Before, line), c.After);
    }
}

// The protected password is stored in the settings as base64, so the decoder has to return exact
// bytes and refuse damaged text instead of returning part of it.
TEST(Base64, EncodesAndRefusesWhatIsNotBase64) {
    // The lengths from none to four bytes cover two, one and no padding characters. The last row
    // needs an explicit length, since a literal starting with a zero byte would make an empty
    // string; its bytes 00 FF FE also bring out both "/" and "+".
    const struct {
        std::string Bytes, Text;
    } known[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                 {std::string("\0\xFF\xFE", 3), "AP/+"}};
    for (const auto& k : known) {
        EXPECT_EQ(Platform::Base64Encode(k.Bytes), k.Text);
        std::string bytes;
        EXPECT_TRUE(Platform::Base64Decode(k.Text, bytes)) << k.Text;
        EXPECT_EQ(bytes, k.Bytes);
    }
    // Only "Zg=" has a wrong length. The others are multiples of four and fail by content: too
    // much padding, a character after padding, one outside the alphabet, padding in front, and a
    // space.
    for (const char* bad : {"Zg=", "Z===", "Zg=a", "Zm9v!A==", "=Zm9", "Zm 9"}) {
        std::string bytes;
        EXPECT_FALSE(Platform::Base64Decode(bad, bytes)) << bad;
    }
}

// Checks the parsing alone; no job is run and no settings file is needed.
TEST(SetPasswordCommand, TakesOnlyMachine) {
    ParseResult plain = ParseCommandLine({"set-password"});
    EXPECT_EQ(plain.Error, "");
    EXPECT_EQ(plain.Request.Which, Job::SetPassword);
    EXPECT_FALSE(plain.Request.Machine);
    EXPECT_TRUE(ParseCommandLine({"set-password", "--machine"}).Request.Machine);
    // The first --machine is taken and the second is refused as if it were an unknown word, so the
    // message names the repeated one.
    EXPECT_EQ(ParseCommandLine({"set-password", "--machine", "--machine"}).Error,
              "set-password takes only --machine, not '--machine'");
    EXPECT_EQ(ParseCommandLine({"set-password", "secret"}).Error, "set-password takes only --machine, not 'secret'");
}

// On Linux the test ends after checking the refusal and the untouched file; everything below that
// needs DPAPI.
TEST_F(PasswordSettings, SetPasswordProtectsThePasswordInPlace) {
    Write(Settings, "# bench\r\ndsn = line\r\nuser = bench\r\npassword = old-one\r\nbench = B 3\r\n", Private);
    // The password holds a two-byte UTF-8 letter and a semicolon, so it must survive encryption
    // byte for byte and needs braces in a connection string.
    SetPasswordResult result = SetPassword(Settings, "Hunter2-\xC3\x9C;x", false);
    if (!Windows) {
        EXPECT_EQ(result.Code, ExitCode::Usage);
        EXPECT_EQ(result.Message, "set-password is for Windows; on Linux keep the password in KMZ700PRG.ini or in a "
                                  "password-file that only this account can read (chmod 600)");
        EXPECT_NE(ReadAll(Settings).find("password = old-one"), std::string::npos) << "left as it was";
        return;
    }
    ASSERT_EQ(result.Code, ExitCode::Success) << result.Message;
    EXPECT_EQ(result.Message, "the register's password is kept encrypted in " + Settings + " for this account only");
    const std::string text = ReadAll(Settings);
    EXPECT_EQ(text.find("old-one"), std::string::npos) << text;
    EXPECT_EQ(text.find("Hunter2"), std::string::npos) << text;
    // A reverse search limited to position 0 can match only at the start, so this means "begins
    // with". The value itself cannot be compared, because DPAPI gives a different blob each time.
    EXPECT_EQ(text.rfind("# bench\r\ndsn = line\r\nuser = bench\r\npassword-protected = ", 0), 0u) << text;
    EXPECT_NE(text.find("\r\nbench = B 3\r\n"), std::string::npos) << text;
    // The settings file is the one file expected, so a backup or half-written copy, which could
    // hold the old password, would make it two.
    int files = 0;
    for (const auto& entry : fs::directory_iterator(Folder)) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1) << "no copy or temporary file is left beside it";

    StationSettings settings;
    std::string problem;
    ASSERT_EQ(ReadStationSettings(Settings, settings, problem), SettingsResult::Read) << problem;
    // The semicolon in the password would end the PWD part early, so the value is braced here,
    // while Password below holds it bare.
    EXPECT_EQ(settings.Register.ConnectionString, "DSN=line;UID=bench;PWD={Hunter2-\xC3\x9C;x};");
    EXPECT_EQ(settings.Register.Password, "Hunter2-\xC3\x9C;x");
    EXPECT_EQ(ClearPasswordNotice(settings.Register), "");

    // An empty password is a mistake in use; a settings file that does not exist is a settings
    // error. The caller can tell them apart by the exit code.
    EXPECT_EQ(SetPassword(Settings, "", false).Code, ExitCode::Usage) << "nothing typed";
    EXPECT_EQ(SetPassword(Folder + "/none.ini", "x", false).Code, ExitCode::RegisterSettings);
}

// With no password line yet the protected one goes among the register's lines, whatever
// section ends the file, and a PWD in the connection string goes. The file is read back as the
// tool reads it; one the tool would refuse is put back as it was, and the job fails.
TEST_F(PasswordSettings, SetPasswordLeavesAFileTheToolReads) {
    if (!Windows) GTEST_SKIP() << "set-password is for Windows (refused on Linux above)";
    // Both blocks are appended to register lines below, to show that a line simply added at the
    // end of the file would land in the wrong section.
    const std::string label = "[label]\nprinter = 10.0.0.7:9100\n";
    const std::string pool = "[pool line-a]\npattern = SN-{0000}\nfirst = 1\nlast = 9999\n";
    const struct {
        const char* Title;
        std::string Text;
        std::string Connection;  // read back after it; empty: refused, the file left as it was
        std::string Problem;     // part of the message when refused
    } cases[] = {
        {"a [label] section last", "dsn = line\n" + label, "DSN=line;PWD={Hunter2;x};", ""},
        {"a pool last", "dsn = line\nbench = B 3\n" + pool, "DSN=line;PWD={Hunter2;x};", ""},
        {"slots last, CR LF, unended", "dsn = line\r\nuser = bench\r\n[slots]\r\n10.0.0.11 = 1",
         "DSN=line;UID=bench;PWD={Hunter2;x};", ""},
        {"[register] after a section, slots last", label + "[register]\ndsn = line\n[slots]\n10.0.0.11 = 1\n",
         "DSN=line;PWD={Hunter2;x};", ""},
        {"a PWD in the connection, a label last",
         "connection = Driver={PostgreSQL Unicode};Server=db;PWD=old-one;Database=line\n" + label,
         "Driver={PostgreSQL Unicode};Server=db;Database=line;PWD={Hunter2;x};", ""},
        {"a clear password and a PWD in the connection", "connection = Server=db;pwd={old-one}\npassword = old-one\n",
         "Server=db;PWD={Hunter2;x};", ""},
        {"the connection was only its PWD", "connection = PWD=old-one\n", "",
         "line 1: \"connection\" has no value"},
        {"no register named", "# labels only\n" + label, "", ": give either \"dsn\" or \"connection\", one of them is missing"},
        {"a bad line already", "dsn = line\npasword = old-one\n" + label, "", "line 2: unknown key \"pasword\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Title);
        Write(Settings, c.Text, Private);
        const SetPasswordResult result = SetPassword(Settings, "Hunter2;x", false);
        const std::string text = ReadAll(Settings);
        // Checked before the two outcomes part, since the new password may not stand in clear
        // after a success or after a refusal.
        EXPECT_EQ(text.find("Hunter2"), std::string::npos) << text;
        if (c.Connection.empty()) {
            EXPECT_EQ(result.Code, ExitCode::RegisterSettings);
            EXPECT_NE(result.Message.find(c.Problem), std::string::npos) << result.Message;
            EXPECT_NE(result.Message.find(": the password was not set, and the file is left as it was"), std::string::npos) << result.Message;
            // Byte for byte, so the old password is also still in place. That is why the check
            // that "old-one" is gone comes only after this branch.
            EXPECT_EQ(text, c.Text);
            continue;
        }
        ASSERT_EQ(result.Code, ExitCode::Success) << result.Message;
        EXPECT_EQ(text.find("old-one"), std::string::npos) << text;
        StationSettings settings;
        std::string problem;
        ASSERT_EQ(ReadStationSettings(Settings, settings, problem), SettingsResult::Read) << problem;
        EXPECT_EQ(settings.Register.ConnectionString, c.Connection);
        EXPECT_EQ(settings.Register.Password, "Hunter2;x");
        EXPECT_EQ(ClearPasswordNotice(settings.Register), "");
    }
}

// An environment variable set for one test and given back its value afterwards (the Windows
// test executable runs every test in one process).
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : Name(name) {
        const char* before = std::getenv(name);
        Had = before != nullptr;
        // Copied because setting the variable may make the pointer from getenv invalid.
        if (Had) Before = before;
        Set(value.c_str());
    }
    ~ScopedVariable() { Set(Had ? Before.c_str() : nullptr); }

private:
    // A null value means remove the variable, which is how one that was not set before is given
    // back.
    void Set(const char* value) {
#ifdef _WIN32
        // On Windows an empty value removes the variable, so null and "" come to the same there.
        _putenv_s(Name, value ? value : "");
#else
        value ? setenv(Name, value, 1) : unsetenv(Name);
#endif
    }
    // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
    const char* Name;
    bool Had = false;
    std::string Before;
};

// Beside the program first (a copied-out folder), then the user's own file, then the computer's,
// which IT keeps for every account: the first that exists is read.
TEST_F(PasswordSettings, SettingsAreLookedForBesideTheProgramThenTheUsersThenTheComputers) {
    // The expected paths are compared as strings further down, so they must use the platform's own
    // separator, not the "/" of the fixture.
    const char sep = Platform::PathSeparator;
    const std::string user = Folder + sep + "user", machine = Folder + sep + "machine";
    ScopedVariable userVariable(Windows ? "APPDATA" : "XDG_CONFIG_HOME", user);
    // Set on Linux too, where the expected folder stays /etc: the variable must have no effect
    // there.
    ScopedVariable machineVariable("ProgramData", machine);
    const std::string userFile = user + sep + "KMZ700PRG" + sep + "KMZ700PRG.ini";
    const std::string machineFile =
        Windows ? machine + sep + "KMZ700PRG" + sep + "KMZ700PRG.ini" : "/etc/kmz700prg/KMZ700PRG.ini";
    EXPECT_EQ(Platform::MachineConfigDirectory(), Windows ? machine : "/etc");
    EXPECT_EQ(MachineSettingsPath(), machineFile);
    EXPECT_EQ(SettingsCandidates(), (std::vector<std::string>{BesideExecutable("KMZ700PRG.ini"), userFile, machineFile}));
    if (!Windows) return;  // the computer's folder is /etc: not one a test writes

    // A settings file beside the test executable would win over both others and spoil each check
    // that follows.
    ASSERT_FALSE(fs::exists(BesideExecutable("KMZ700PRG.ini")));
    EXPECT_EQ(SettingsFileInUse(), "") << "none of them exists";
    fs::create_directories(fs::path(machineFile).parent_path());
    // Written from the lowest rank up: the computer's file is found while it is alone, then the
    // user's must win although the other still exists. In the opposite order the computer's file
    // would never be the answer.
    Write(machineFile, "dsn = line\r\nbench = B 1\r\n", Readable);
    EXPECT_EQ(SettingsFileInUse(), machineFile);
    fs::create_directories(fs::path(userFile).parent_path());
    Write(userFile, "dsn = mine\r\nbench = B 2\r\n", Readable);
    EXPECT_EQ(SettingsFileInUse(), userFile) << "the user's own file comes before the computer's";
}

// set-password --machine: a blob any account of the computer decrypts, read back like the
// user's own.
TEST_F(PasswordSettings, SetPasswordForTheComputerIsReadBack) {
    if (!Windows) GTEST_SKIP() << "set-password is for Windows";
    Write(Settings, "dsn = line\r\nuser = bench\r\nbench = B 3\r\n", Readable);
    SetPasswordResult result = SetPassword(Settings, "for-all", true);
    ASSERT_EQ(result.Code, ExitCode::Success) << result.Message;
    EXPECT_EQ(result.Message, "the register's password is kept encrypted in " + Settings + " for any account of this computer");
    StationSettings settings;
    std::string problem;
    ASSERT_EQ(ReadStationSettings(Settings, settings, problem), SettingsResult::Read) << problem;
    // Reading needs no word on the scope: the same key and the same call serve both kinds of blob.
    EXPECT_EQ(settings.Register.Password, "for-all");
    EXPECT_EQ(ReadAll(Settings).find("for-all"), std::string::npos);
}

}  // namespace
