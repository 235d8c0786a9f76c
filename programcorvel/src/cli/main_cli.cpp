// Entry of KMZ700PRG-cli, the console program beside the window: one job per run, an exit
// code per kind of failure, text or one JSON document on standard output and every message
// on standard error.
#include "cli/CommandLine.h"
#include "cli/Jobs.h"
#include "cli/LineReport.h"
#include "dashboard/DashboardServer.h"
#include "cli/SetPassword.h"
#include "messagelog/DiagnosticLog.h"
#include "messagelog/LogWindow.h"
#include "platform/Console.h"
#include "platform/InstanceGuard.h"
#include "platform/Paths.h"
#include "platform/Secret.h"
#include "register/Register.h"
#include "settings/Settings.h"
#include "shell/App.h"
#include "shell/SingleInstance.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char* Name = "KMZ700PRG-cli";

// The text goes in as an argument of "%s", so a percent sign in a message is printed and not taken
// as a format. It is also the message log's Echo, and the flush makes each line appear while the
// job is still running.
void PrintMessage(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
}

// The length is passed on explicitly, so the output does not end at a zero byte.
void PrintDocument(const Json::Value& document) {
    std::string text = DocumentText(document);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Ends a run that fails outside a job's own report. The message goes to standard error in both
// modes, and with `json` a failure document follows on standard output. It only returns the code:
// the caller must return it in turn.
int Finish(const char* job, bool json, ExitCode code, const std::string& message) {
    PrintMessage(std::string(Name) + ": " + message);
    if (json) PrintDocument(FailureDocument(job, code, message));
    return static_cast<int>(code);
}

// Help, Version, SetPassword, Dashboard and Report have returned before main asks for this word.
const char* JobWord(Job job) {
    switch (job) {
        case Job::List: return "list";
        case Job::Read: return "read";
        case Job::Program: return "program";
        case Job::ProgramAll: return "program-all";
        case Job::Label: return "label";
        default: return "";
    }
}

// dashboard and report: read-only, so beside the window and other runs.
int RunLineJob(const CommandLineRequest& request) {
    // main sends just these two jobs here, so whatever is not the dashboard is the report.
    const char* job = request.Which == Job::Dashboard ? "dashboard" : "report";
    OpenDiagnosticLogAt(WritableFilePath("KMZ700PRG-cli.log"), false);
    const StationSettings settings = ReadSettingsInUse();
    // Settled before a source is opened, since the settings decide where the lines come from.
    if (!settings.Problem.empty()) return Finish(job, request.Json, ExitCode::RegisterSettings, settings.Problem);
    LineSource source;
    OpenLineSource(source, settings);
    // The report is finished within this block; everything after it is for the dashboard.
    if (request.Which == Job::Report) {
        JobReport report = RunLineReport(request, source);
        if (!report.Message.empty()) PrintMessage(std::string(Name) + ": " + report.Message);
        if (request.Json) {
            PrintDocument(report.Document);
        } else {
            std::fwrite(report.Text.data(), 1, report.Text.size(), stdout);
            std::fflush(stdout);
        }
        return static_cast<int>(report.Code);
    }
    DashboardOptions options;
    ParseListen(request.Listen, options.Address, options.Port);
    options.Token = settings.Dashboard.Token;
    options.Hosts = settings.Dashboard.Hosts;
    // A loopback address can be reached from this computer alone and needs no token. Any other
    // address is refused until the settings file gives one, and is then announced with a warning.
    if (!IsLoopbackAddress(options.Address)) {
        if (options.Token.empty())
            return Finish(job, false, ExitCode::RegisterSettings,
                          "listening on " + request.Listen +
                              " lets other computers in: set \"dashboard-token\" in the settings file " +
                              (settings.Path.empty() ? std::string("KMZ700PRG.ini") : settings.Path) + " first");
        PrintMessage(std::string(Name) + ": warning: the dashboard listens on " + request.Listen +
                     ", beyond this computer; other computers need the token: " +
                     DashboardLink(request.Listen, options.Token));
    }
    std::string problem;
    std::shared_ptr<DashboardServer> server = OpenDashboard(options, source, problem);
    if (!server) return Finish(job, false, ExitCode::SetupFailed, problem);
    // The port is asked of the server and not taken from the options, so the log and the message
    // below name the one it reports.
    LOG_INFO("Dashboard on {}:{} from {}", options.Address, DashboardPort(*server),
             source.Register ? "the register" : "the record " + source.RecordPath);
    PrintMessage(std::string(Name) + ": dashboard at http://" + options.Address + ":" +
                 std::to_string(DashboardPort(*server)) + "/ showing " +
                 (source.Register ? std::string("the line's register") : "this bench's record " + source.RecordPath) +
                 "; Ctrl+C ends it");
    // Holds the process here while the dashboard is served; the success code is returned once
    // serving ends.
    ServeDashboard(*server);
    return static_cast<int>(ExitCode::Success);
}

}  // namespace

// Jobs that need no lock are answered first: help, version, set-password, dashboard and report.
// The rest take the instance guard and the record's claim, then open the log, run the job, end the
// register's work and only then print the result. That order keeps a run that is turned away from
// touching the log or the network.
int main(int argc, char** argv) {
    Platform::UseUtf8Console();
    std::vector<std::string> arguments = Platform::CommandLineArguments(argc, argv);
    ParseResult parsed = ParseCommandLine(arguments);
    if (!parsed.Error.empty()) {
        // The request can't be relied on after a parse error, so the wish for JSON is looked up in
        // the raw arguments. No job is known yet, hence the empty job word.
        int code = Finish("", AsksForJson(arguments), ExitCode::Usage, parsed.Error);
        return code;
    }
    const CommandLineRequest& request = parsed.Request;
    if (request.Which == Job::Help) {
        std::string text = ApplicationTitle() + ", command line\n\n" + UsageText();
        std::fwrite(text.data(), 1, text.size(), stdout);
        return static_cast<int>(ExitCode::Success);
    }
    // Answered ahead of the guard, so a script can ask for the version while the window is
    // running.
    if (request.Which == Job::Version) {
        if (request.Json) {
            PrintDocument(VersionDocument());
        } else {
            std::string text = VersionText();
            std::fwrite(text.data(), 1, text.size(), stdout);
        }
        return static_cast<int>(ExitCode::Success);
    }
    if (request.Which == Job::SetPassword) {
        // Stays empty where secrets can't be protected and after a failed read. SetPassword
        // refuses both before it opens the settings file: the first by its platform test, the
        // second at the latest by its test for an empty password.
        std::string password;
        // Linux needs nothing typed to be told where its password goes.
        if (Platform::SecretProtectionAvailable() &&
            !Platform::ReadSecretLine("The serial register's password: ", password))
            password.clear();
        // --machine: the computer's own file, whichever file this account would read first.
        SetPasswordResult result =
            SetPassword(request.Machine ? MachineSettingsPath() : SettingsFileInUse(), password, request.Machine);
        PrintMessage(std::string(Name) + ": " + result.Message);
        return static_cast<int>(result.Code);
    }
    if (request.Which == Job::Dashboard || request.Which == Job::Report) return RunLineJob(request);
    const char* job = JobWord(request.Which);

    // Before any broadcast, connection or file: the window may be at work, in this session or,
    // on the record's files, in any other.
    auto guard = Platform::TryAcquireInstanceGuard(Platform::InstanceKind::CommandLine);
    // The record is claimed only when no other instance holds the first guard. If the record turns
    // out to be held, its result replaces `guard`, so the one test below covers both cases. A
    // claim that can't be made is reported, and the run goes on.
    if (guard.Outcome != Platform::InstanceGuardOutcome::HeldElsewhere) {
        auto record = ClaimTheRecord(Platform::InstanceKind::CommandLine);
        if (record.Outcome == Platform::InstanceGuardOutcome::Unavailable)
            PrintMessage(std::string(Name) + ": cannot lock the production record's files (error " +
                         std::to_string(record.Error) + "); going on");
        else if (record.Outcome == Platform::InstanceGuardOutcome::HeldElsewhere)
            guard = record;
    }
    if (guard.Outcome == Platform::InstanceGuardOutcome::HeldElsewhere) {
        // A holder whose id is not known gives no bracket at all; process 4120 gives " (process id
        // 4120)".
        std::string pid = guard.HolderPid > 0 ? " (process id " + std::to_string(guard.HolderPid) + ")" : "";
        std::string holder = guard.HolderKind == Platform::InstanceKind::Window
                                 ? "the window of " + ApplicationTitle() + " is running" + pid +
                                       ": close it first; nothing was done"
                                 : "another command-line run is at work" + pid + ": nothing was done";
        // The exit code is the same for a window and for another command-line run; the message
        // tells which of them it is.
        return Finish(job, request.Json, ExitCode::WindowRunning, holder);
    }
    // Not being able to tell is not treated as held, so a system without a working guard can still
    // run jobs.
    if (guard.Outcome == Platform::InstanceGuardOutcome::Unavailable)
        PrintMessage(std::string(Name) + ": cannot tell whether the window runs (error " + std::to_string(guard.Error) +
                     "); going on");

    // A log of its own: a command-line run never empties the window's.
    OpenDiagnosticLogAt(WritableFilePath("KMZ700PRG-cli.log"), false);
    // Arguments are joined with plain spaces, so one that contains a space looks like two in the
    // log.
    std::string commandLine = Name;
    for (const auto& argument : arguments) commandLine += " " + argument;
    LOG_INFO_TEXT("Command line: " + commandLine);
    // The log has to exist before Echo can be set, and both come before RunJob so that messages
    // written during the job reach standard error as they happen. RunProgram also takes some of
    // its endings from the last line of this log.
    CreateMessageLog();
    MessageLog->Echo = PrintMessage;

    JobReport report = RunJob(request);
    // What the register's worker found, and a last chance for its waiting entries.
    EndSerialRegister(request, report);
    // Written after EndSerialRegister, which is handed the report too, so the code and message
    // logged here are the ones the run ends with.
    LOG_INFO_TEXT(std::string("Ended with exit code ") + std::to_string(static_cast<int>(report.Code)) + " (" +
                  ExitCodeName(report.Code) + "): " + report.Message);
    if (!report.Message.empty()) PrintMessage(std::string(Name) + ": " + report.Message);
    if (request.Json) {
        // A job that streamed has already written its lines, and a document after them would
        // repeat the result.
        if (!report.Streamed) PrintDocument(report.Document);
    } else {
        std::fwrite(report.Text.data(), 1, report.Text.size(), stdout);
        std::fflush(stdout);
    }
    // Closed after the last output, and the report's code becomes the exit code of the process.
    CloseDiagnosticLog();
    return static_cast<int>(report.Code);
}
