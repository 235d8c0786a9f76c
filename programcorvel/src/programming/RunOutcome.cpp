/*
 * Turns the result of a programming run into the one exit code a script sees, gives each code a
 * stable name, and picks the worse of two codes when several runs are summed up. ExitCodeForRun
 * tests causes in a fixed order, so the first match decides when a run has several problems.
 */
#include "programming/RunOutcome.h"

#include "record/ProductionRecord.h"
#include "record/RecordCsv.h"

// The four ranked codes are lifted above the plain numbers, which keep their own value.
// RecordFailed (11) against LabelFailed (16) compares 997 with 16 and gives RecordFailed, while
// SerialUsed (7) against SerialConflict (13) gives SerialConflict.
ExitCode WorseExitCode(ExitCode a, ExitCode b) {
    auto rank = [](ExitCode code) {
        switch (code) {
            case ExitCode::CommunicationLost: return 1000;
            case ExitCode::VerificationFailed: return 999;
            case ExitCode::Refused: return 998;
            case ExitCode::RecordFailed: return 997;
            default: return static_cast<int>(code);
        }
    };
    return rank(b) > rank(a) ? b : a;
}

const char* ExitCodeName(ExitCode code) {
    switch (code) {
        case ExitCode::Success: return "ok";
        case ExitCode::SetupFailed: return "setup-failed";
        case ExitCode::Usage: return "usage";
        case ExitCode::WindowRunning: return "tool-running";
        case ExitCode::NotFound: return "not-found";
        case ExitCode::ConnectionFailed: return "connection-failed";
        case ExitCode::NothingToWrite: return "nothing-to-write";
        case ExitCode::SerialUsed: return "serial-used";
        case ExitCode::Refused: return "refused";
        case ExitCode::VerificationFailed: return "verification-failed";
        case ExitCode::CommunicationLost: return "communication-lost";
        case ExitCode::RecordFailed: return "record-failed";
        case ExitCode::RegisterSettings: return "register-settings";
        case ExitCode::SerialConflict: return "serial-conflict";
        case ExitCode::RegisterTimeout: return "register-timeout";
        case ExitCode::SerialsShort: return "serials-short";
        case ExitCode::LabelFailed: return "label-failed";
    }
    // Reached only by a number outside the enum. The switch has no default, so compilers can warn
    // when a new code lacks a name.
    return "unknown";
}

// The causes that sent nothing come first, because they leave Row empty and would otherwise end as
// NothingToWrite. RowStored must be settled before the call, so FinishRecordWrite has to have
// returned.
ExitCode ExitCodeForRun(const ProgrammingRun& run) {
    if (run.HeldInRegister) return ExitCode::SerialUsed;
    if (run.Reservation == RegisterReply::Late || run.Reservation == RegisterReply::Offline ||
        run.Reservation == RegisterReply::Rejected)
        return ExitCode::RegisterTimeout;
    if (!run.WriteAheadStored) return ExitCode::RecordFailed;
    const RecordRow& row = run.Row;
    if (row.Outcome == OutcomeStopped || row.Outcome == OutcomeDidNotFinish) return ExitCode::CommunicationLost;
    if (row.Outcome == OutcomeFailedVerification) return ExitCode::VerificationFailed;
    // Both results are searched for a refusal before the next loop runs, so a refused serial wins
    // even if the model has some other unverified result.
    for (const std::string* result : {&row.ModelResult, &row.SerialResult})
        if (*result == ResultRefused) return ExitCode::Refused;
    // An empty result means that value was not part of the run and is skipped; when both are
    // empty, the check after the loop catches it.
    for (const std::string* result : {&row.ModelResult, &row.SerialResult})
        if (!result->empty() && *result != ResultVerified) return ExitCode::NothingToWrite;
    if (row.ModelResult.empty() && row.SerialResult.empty()) return ExitCode::NothingToWrite;
    if (!run.RowStored) return ExitCode::RecordFailed;
    return ExitCode::Success;
}
