/*
 * Dispatches one job and turns what it did into a report. The job's function fills the report it
 * is handed; RunJob then shuts the network down and builds the JSON document around the job's own
 * members. EndSerialRegister takes that same report afterwards: it stops the register and the MES
 * reporting, and a conflict found while doing so can still change the code, message and document
 * of a programming job.
 */
#include "cli/Jobs.h"

#include "cli/JobParts.h"

#include "mes/Mes.h"
#include "register/Register.h"
#include "shell/App.h"

#include <algorithm>
#include <chrono>

Json::Value LabelJson(const RecordRow& row) {
    return row.Label.empty() ? Json::Value(Json::nullValue) : Json::Value(row.Label);
}

bool StartRegisterForJob(const StationSettings& settings, JobReport& report) {
    StartSerialRegister(settings.Register, settings.Problem);
    StartMesReporting(settings.Mes, BenchName(settings));
    // The settings problem is read only after this wait, so a link refused for its settings shows
    // up in it and stops the job before it writes.
    AwaitSerialRegisterStart();
    ReportRecoveredRunsToMes();
    CompleteRecoveredRuns();
    const std::string settingsProblem = SerialRegisterSettingsProblem();
    // A settings problem outranks the on/off state, so "off" here means a register that is not in
    // use, not one that could not be used.
    report.Document["register"] = !settingsProblem.empty() ? "unusable" : SerialRegisterOn() ? "on" : "off";
    if (settingsProblem.empty()) return true;
    Fail(report, ExitCode::RegisterSettings,
         "the serial register's settings can't be used: " + settingsProblem + "; nothing was written");
    return false;
}

JobReport RunJob(const CommandLineRequest& request) {
    JobReport report;
    // The settings file is read once, here, for the jobs that use it.
    const bool usesSettings =
        request.Which == Job::Program || request.Which == Job::ProgramAll || request.Which == Job::Label;
    // The other jobs get default settings, so the contents of the settings file can't affect a
    // list or a read.
    const StationSettings settings = usesSettings ? ReadSettingsInUse() : StationSettings{};
    switch (request.Which) {
        case Job::List: RunList(request, report); break;
        case Job::Read: RunRead(request, report); break;
        case Job::Program: RunProgram(request, settings, report); break;
        case Job::ProgramAll: RunProgramAll(request, settings, report); break;
        case Job::Label: RunLabel(request, settings, report); break;
        // A job without a case above does no work here; it still gets the network shutdown and a
        // document.
        default: break;
    }
    // Closes the link and the discovery sockets, as at the window's close.
    ShutdownNetwork();

    Json::Value document = FailureDocument(JobName(request.Which), report.Code, report.Message);
    // The job's members are laid over the base document, so where both have a name the job's value
    // stands.
    for (const auto& name : report.Document.getMemberNames()) document[name] = report.Document[name];
    report.Document = document;
    return report;
}

void EndSerialRegister(const CommandLineRequest& request, JobReport& report) {
    SerialRegisterFrame();
    StopSerialRegister(std::chrono::seconds(5));
    SerialRegisterFrame();  // what the last deliveries found
    // What the broker has not accepted yet waits in the spool for the next start.
    const bool reporting = MesReportingOn();
    // Whether reporting was on is asked before this stop and used after it, because the waiting
    // count goes into the document only for a run that was reporting.
    StopMesReporting();
    MesFrame();
    if (reporting) report.Document["mesWaiting"] = static_cast<Json::UInt64>(MesWaitingCount());
    if (request.Which != Job::Program && request.Which != Job::ProgramAll) return;
    // Every conflict is named; only one of the job's own runs decides its exit code (an earlier
    // run's, found while this one delivered the journal, is that run's, not this one's).
    Json::Value conflicts(Json::arrayValue);
    std::vector<RegisterConflict> own;
    for (const auto& conflict : SerialRegisterConflicts()) {
        const bool ours =
            std::find(report.RunIds.begin(), report.RunIds.end(), conflict.RunId) != report.RunIds.end();
        Json::Value item(Json::objectValue);
        item["runId"] = conflict.RunId;
        item["guid"] = conflict.Guid;
        item["serial"] = conflict.Serial;
        item["message"] = conflict.Text;
        item["thisJob"] = ours;
        conflicts.append(item);
        if (ours) own.push_back(conflict);
    }
    report.Document["registerConflicts"] = conflicts;
    // Units are matched to conflicts by run id; one whose runId is null is passed over. This
    // marking happens even when the job's own code stays as it was.
    for (auto& unit : report.Document["units"])
        for (const auto& conflict : own)
            if (unit["runId"].isString() && unit["runId"].asString() == conflict.RunId) {
                unit["exitCode"] = static_cast<int>(ExitCode::SerialConflict);
                unit["outcome"] = ExitCodeName(ExitCode::SerialConflict);
                unit["message"] = conflict.Text;
            }
    if (own.empty()) return;
    const ExitCode code = WorseExitCode(report.Code, ExitCode::SerialConflict);
    // A job that already ended with a worse code than a conflict keeps its code and message; only
    // its units and the conflict list tell of the conflict.
    if (code != ExitCode::SerialConflict) return;
    report.Code = code;
    // With two conflicts this reads "gives 2 serial numbers to another loudspeaker", followed by
    // the text of the first only; the rest are in registerConflicts.
    report.Message = "written, but the serial register gives " +
                     std::string(own.size() == 1 ? "the serial number" : std::to_string(own.size()) + " serial numbers") +
                     " to another loudspeaker: " + own[0].Text;
    // RunJob built the document from the earlier code, so these three members are written again to
    // agree with the report.
    report.Document["exitCode"] = static_cast<int>(report.Code);
    report.Document["outcome"] = ExitCodeName(report.Code);
    report.Document["message"] = report.Message;
}
