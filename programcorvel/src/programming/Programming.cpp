#include "programming/Programming.h"

#include "devicelink/CommandChannel.h"
#include "devicelink/Connection.h"
#include "devicelink/DeviceLink.h"
#include "devicelink/NewValues.h"
#include "messagelog/DiagnosticLog.h"
#include "messagelog/LogWindow.h"
#include "platform/Process.h"
#include "platform/SlicedWait.h"
#include "programming/RunLabels.h"
#include "record/ProductionRecord.h"
#include "mes/Mes.h"
#include "register/Register.h"

#include <functional>
#include <mutex>

std::recursive_mutex SharedRunLock;

namespace {

const char* const AlreadySet = ". VALUE ALREADY SET.  CANNOT BE REPROGRAMMED";
// For a value that may be programmed but is not known: writing it again is never safe.
const char* const NotRead = "COULD NOT BE READ. UNTICK AND TICK THE LOUDSPEAKER TO READ IT AGAIN";

// Holds SharedRunLock over a use of what runs share, for a session that is not the window's;
// lines that use adds to the message log (the record's, say) become the session's too.
class SharedUse {
public:
    explicit SharedUse(LinkSession& session) : Session(session) {
        if (Session.Window) return;
        Lock = std::unique_lock<std::recursive_mutex>(SharedRunLock);
        Before = MessageLog ? MessageLog->Entries.size() : 0;
    }
    ~SharedUse() {
        if (Session.Window || !MessageLog) return;
        for (std::size_t i = Before; i < MessageLog->Entries.size(); ++i)
            Session.Lines.push_back(MessageLog->Entries[i].Message);
    }
    SharedUse(const SharedUse&) = delete;
    SharedUse& operator=(const SharedUse&) = delete;

private:
    LinkSession& Session;
    std::unique_lock<std::recursive_mutex> Lock;
    std::size_t Before = 0;
};

// The newest line the session's run has seen: the message log's for the window's.
std::string LatestLine(const LinkSession& session) {
    if (session.Window) return MessageLog->Entries.empty() ? "" : MessageLog->Entries.back().Message;
    return session.Lines.empty() ? "" : session.Lines.back();
}

// One write: false when the run must stop; accepted set when "@set" came back. Once the line
// is out the loudspeaker may hold the value, whatever the answer taken for it says (a late
// answer to an earlier line can stand in for it): the value stays unknown, so it is never
// written again, until it is read back or read afresh at the next connection.
bool WriteValue(LinkSession& session, const std::string& line, ResponseBuffer& buffer, const char* sendFailure,
                bool& accepted, bool& unknown) {
    LOG_INFO_TEXT("Send message ::  " + line);
    if (SendCommand(session, line) < 0) {
        SessionLine(session, sendFailure);
        return false;
    }
    unknown = true;
    if (ReceiveResponse(session, buffer, 250) < 0) return false;
    std::string response = TakeResponseText(buffer);
    LOG_INFO_TEXT("Response ::  " + response);
    if (IsAcknowledged(response)) accepted = true;
    return true;
}

// One read-back: false when the run must stop. read: the answer carried a value. One without
// (null, an error report, an answer cut off) says nothing of what the loudspeaker holds, so the
// value written stays possibly stored; the status still shows the read-back did not confirm it.
bool ReadBack(LinkSession& session, const char* logText, const std::string& line, ResponseBuffer& buffer,
              const char* sendFailure, std::string& value, bool& unknown, const std::string& written,
              std::string& status, bool& read) {
    LOG_INFO_TEXT(std::string(logText));
    if (SendCommand(session, line) < 0) {
        SessionLine(session, sendFailure);
        return false;
    }
    if (ReceiveResponse(session, buffer, 100) < 0) return false;
    LOG_INFO_TEXT("GET Response ::  " + ResponseText(buffer));
    read = ExtractValue(buffer, value);
    if (read) unknown = false;
    status = read && value == written ? "Success" : "Fail";
    return true;
}

// What one value went through in a run, for the record.
struct ValueTrace {
    bool Written = false;
    bool Accepted = false;
    bool ReadBack = false;  // a read-back answered with a value
};

std::string ValueResult(const std::string& entered, const ValueTrace& trace, const std::string& status, bool stopped) {
    if (entered.empty()) return {};
    if (!trace.Written) return ResultNotWritten;
    if (!trace.Accepted && !stopped) return ResultRefused;
    if (!trace.ReadBack) return ResultNotReadBack;
    return status == "Success" ? ResultVerified : ResultFailedVerification;
}

// A finished run's value that its read-back did not confirm: it showed another value, or an
// answer that told nothing (the value stays "not read back", possibly stored).
bool Unconfirmed(const ValueTrace& trace, const std::string& result) {
    return result == ResultFailedVerification || (trace.Accepted && result == ResultNotReadBack);
}

// The Confirm dialog's line for a serial the line's register gives to another loudspeaker.
std::string RegisterWarning(const std::string& serial, const RegisterHolder& holder) {
    std::string unit = holder.Name + " (GUID " + holder.Guid + ")";
    if (holder.State == SerialVerified)
        return "WARNING: THE SERIAL REGISTER SAYS SERIAL NUMBER " + serial + " WAS PROGRAMMED INTO " + unit +
               " ON BENCH " + holder.Bench + " ON " + holder.Time;
    if (holder.State == SerialStopped)
        return "WARNING: SERIAL NUMBER " + serial + " MAY ALREADY BE IN " + unit + ": A RUN ON BENCH " + holder.Bench +
               " ON " + holder.Time + " SENT IT AND DID NOT READ IT BACK";
    return "WARNING: SERIAL NUMBER " + serial + " IS RESERVED IN THE SERIAL REGISTER FOR " + unit + " BY BENCH " +
           holder.Bench + " SINCE " + holder.Time;
}

std::string IdentityText(const std::string& value, bool unknown) { return unknown ? ValueNotRead : value; }

void NotWritable(LinkSession& session, const char* what, bool unknown) {
    if (unknown)
        SessionLine(session, std::string("**INFO**:") + what +
                                 " could not be read, so it is not written. Untick and tick the loudspeaker to "
                                 "read it again.");
    else
        SessionLine(session, std::string("**INFO**:") + what + " cannot be changed as it is already programmed.");
}

// The sequence itself; false when it stopped on a failure.
bool RunProgramming(LinkSession& session, ValueTrace& model, ValueTrace& serial) {
    DeviceIdentityRecord& identity = session.Identity;
    ResponseBuffersRecord& buffers = session.Buffers;
    auto step = [&session](RunStep reached) {
        if (session.Stepped) session.Stepped(reached);
    };
    step(RunStep::Write);
    identity.ModelStatus = "None";
    identity.SerialStatus = "None";

    if (!session.Model.empty()) {
        if (ModelStillOpen(identity)) {
            bool sent =
                WriteValue(session, WriteModelCommand(session.Model), buffers.ModelWrite,
                           "**FAILURE**:Could not set model number on the device. May be connection with device lost.",
                           model.Accepted, identity.ModelUnknown);
            // The value turns unknown once its line is out.
            model.Written = identity.ModelUnknown;
            if (!sent) return false;
        } else {
            NotWritable(session, "Model number", identity.ModelUnknown);
        }
    }
    SessionWait(session, 250);

    if (!session.Serial.empty()) {
        if (SerialStillOpen(identity)) {
            bool sent =
                WriteValue(session, WriteSerialCommand(session.Serial), buffers.SerialWrite,
                           "**FAILURE**:Could not set Serial Number on device. May be connection with device lost.",
                           serial.Accepted, identity.SerialUnknown);
            // The value turns unknown once its line is out.
            serial.Written = identity.SerialUnknown;
            if (!sent) return false;
        } else {
            NotWritable(session, "Serial number", identity.SerialUnknown);
        }
    }
    SessionWait(session, 250);

    if (model.Accepted || serial.Accepted) {
        std::string reset = ResetCommand();
        LOG_INFO_TEXT("Send message ::  " + reset);
        if (SendCommand(session, reset) < 0) {
            SessionLine(session,
                        "**FAILURE**:Could not send reset command to device. May be connection with device lost.");
            return false;
        }
        step(RunStep::ResetWait);
        if (ReceiveResponse(session, buffers.Reset, 650) < 0) return false;
        LOG_INFO_TEXT("Response ::  " + TakeResponseText(buffers.Reset));
        SessionWait(session, 500);
        step(RunStep::ReadBack);

        if (model.Accepted) {
            if (!ReadBack(session, "Send message :: GET speaker Model ", ReadModelCommand(), buffers.ModelRead,
                          "**FAILURE**:Could not get the Model number of the device", identity.Model,
                          identity.ModelUnknown, session.Model, identity.ModelStatus, model.ReadBack))
                return false;
        }
        SessionWait(session, 250);

        if (serial.Accepted) {
            if (!ReadBack(session, "Send message :: GET device serial number ", ReadSerialCommand(), buffers.SerialRead,
                          "**FAILURE**:Could not get the Serial number of the device", identity.Serial,
                          identity.SerialUnknown, session.Serial, identity.SerialStatus, serial.ReadBack))
                return false;
        }
    }

    if (identity.ModelStatus == "Fail" || identity.SerialStatus == "Fail")
        SessionLine(session,
                    "**FAILURE**:Failed programming the device. Please reboot the device, refresh discovered devices, "
                    "select the device and try again.");
    return true;
}

}  // namespace

bool ProgrammingPossible() {
    return (ModelStillOpen() || SerialStillOpen()) && (!NewValues.Model.empty() || !NewValues.Serial.empty());
}

std::string ComposeConfirmText() {
    std::string text = "MODEL: ";
    if (ModelStillOpen())
        text += NewValues.Model;
    else
        text += DeviceIdentity.ModelUnknown ? NotRead : DeviceIdentity.Model + AlreadySet;
    text += "\nSERIAL NUMBER: ";
    if (SerialStillOpen())
        text += NewValues.Serial;
    else
        text += DeviceIdentity.SerialUnknown ? NotRead : DeviceIdentity.Serial + AlreadySet;
    text += "\n\nWARNING: MODEL AND SERIAL NUMBER CANNOT BE CHANGED ONCE PROGRAMMED.\n\nIS THIS INFORMATION CORRECT ? ";
    return text;
}

std::string ComposeDuplicateSerialWarning() {
    if (!SerialStillOpen() || NewValues.Serial.empty()) return {};
    std::string warning;
    const std::optional<KnownUnit> other = SerialUsedElsewhere(NewValues.Serial, WindowSession.Guid);
    if (other && other->Verified)
        warning = "WARNING: SERIAL NUMBER " + NewValues.Serial + " WAS ALREADY PROGRAMMED INTO " + other->Name +
                  " (GUID " + other->Guid + ") ON " + other->Time;
    else if (other)
        warning = "WARNING: SERIAL NUMBER " + NewValues.Serial + " MAY ALREADY BE IN " + other->Name + " (GUID " +
                  other->Guid + "): A RUN ON " + other->Time + " SENT IT AND DID NOT READ IT BACK";
    if (!SerialRegisterOn()) return warning;
    RegisterAnswer line = CheckSerialOnce(NewValues.Serial, WindowSession.Guid);
    std::string registerLine;
    if (line.Reply == RegisterReply::Held)
        registerLine = RegisterWarning(NewValues.Serial, line.Holder);
    else if (line.Reply == RegisterReply::Unreachable)
        registerLine = "WARNING: THE SERIAL REGISTER CAN'T BE REACHED: ONLY THIS BENCH'S RECORD WAS CHECKED";
    else if (line.Reply != RegisterReply::Free)
        registerLine = "WARNING: THE SERIAL REGISTER DID NOT ANSWER IN TIME: ONLY THIS BENCH'S RECORD WAS CHECKED";
    if (registerLine.empty()) return warning;
    return warning.empty() ? registerLine : warning + "\n" + registerLine;
}

ProgrammingRun ProgramConnectedDevice() {
    WindowSession.Model = NewValues.Model;
    WindowSession.Serial = NewValues.Serial;
    WindowSession.Dropped = ClearSelection;
    return ProgramSession(WindowSession);
}

ProgrammingRun ProgramSession(LinkSession& session) {
    const DeviceIdentityRecord& identity = session.Identity;
    ProgrammingRun run;
    RecordRow& row = run.Row;
    row.Host = Platform::HostName();
    row.User = Platform::UserName();
    row.Guid = session.Guid;
    row.Name = session.Name;
    row.Ip = session.Ip;
    row.Slot = session.Slot;
    row.ModelRead = IdentityText(identity.Model, identity.ModelUnknown);
    row.SerialRead = IdentityText(identity.Serial, identity.SerialUnknown);
    // A stop clears the entered values, so they are kept for the row here.
    const std::string model = session.Model;
    const std::string serial = session.Serial;

    // Before anything goes out, the record says what the loudspeaker is about to get: a tool
    // that ends mid-run leaves this as the run's row.
    bool writesModel = !model.empty() && ModelStillOpen(identity);
    bool writesSerial = !serial.empty() && SerialStillOpen(identity);
    // The line's register: the serial is this loudspeaker's before anything goes out, or
    // nothing is written at all.
    const bool registered = SerialRegisterOn();
    const std::string runId = NewRunId();
    const std::string started = LocalTimestamp();
    row.RunId = runId;
    const std::string reservedSerial = registered && writesSerial ? serial : std::string();
    if (session.Window) ForgetSerialCheck();
    if (!reservedSerial.empty()) {
        // The wait for the answer holds nothing the frame or other runs use (the register lets
        // its askers take turns); a session not the window's tells its waiting line after it.
        std::vector<std::string> waited;
        std::function<void(const std::string&)> tell;
        if (!session.Window) tell = [&waited](const std::string& line) { waited.push_back(line); };
        RegisterAnswer reserved = ReserveSerial(runId, serial, row.Guid, row.Name, model, tell);
        if (!waited.empty()) {
            SharedUse shared(session);
            for (const auto& line : waited) MessageLog->AddLog(line, "");
        }
        run.Reservation = reserved.Reply;
        if (reserved.Reply == RegisterReply::Late || reserved.Reply == RegisterReply::Offline ||
            reserved.Reply == RegisterReply::Rejected) {
            std::string why =
                reserved.Reply == RegisterReply::Late
                    ? "the serial register did not answer within " + std::to_string(SerialReserveTimeoutSeconds()) + " s"
                : reserved.Reply == RegisterReply::Offline
                    ? std::string("the serial register can't be reached and this line's settings allow no run "
                                  "without it")
                    : "the serial register refused the reservation of serial number " + serial + " (" +
                          reserved.Problem + ")";
            LOG_ERROR("Serial {} not reserved, nothing written: {}", serial, why);
            SessionLine(session, "**FAILURE**:Nothing was written: " + why);
            if (reserved.Reply == RegisterReply::Late) {  // a reservation that came in after all is given up
                RecordRow given = row;
                given.Time = LocalTimestamp();
                given.ModelResult = model.empty() ? "" : ResultNotWritten;
                given.SerialResult = ResultNotWritten;
                given.Outcome = OutcomeStopped;
                given.FailureLine = LatestLine(session);
                SharedUse shared(session);
                CompleteReservation(runId, reservedSerial, given);
            }
            run.Row = RecordRow{};
            return run;
        }
        if (reserved.Reply == RegisterReply::Held) {
            const RegisterHolder& holder = reserved.Holder;
            LOG_ERROR("Serial {} refused: the serial register gives it to {} (GUID {}) on bench {}, {} since {}", serial,
                      holder.Name, holder.Guid, holder.Bench, holder.State, holder.Time);
            SessionLine(session, "**FAILURE**:Nothing was written: serial number " + serial +
                                     " is held in the serial register by bench " + holder.Bench + " for " +
                                     holder.Name + " (GUID " + holder.Guid + ") since " + holder.Time + ".");
            run.HeldInRegister = true;
            run.Row = RecordRow{};
            return run;
        }
        if (reserved.Reply == RegisterReply::Unreachable)
            SessionLine(session, "**WARNING**:The serial register can't be reached: serial number " + serial +
                                     " was checked against this bench's record only; its reservation waits in the "
                                     "journal for the register.");
    }
    if (writesModel || writesSerial) {
        RecordRow started = row;
        started.Time = LocalTimestamp();
        auto intent = [](const std::string& entered, bool writes) {
            return entered.empty() ? "" : writes ? ResultNotReadBack : ResultNotWritten;
        };
        if (writesModel) started.ModelSent = model;
        if (writesSerial) started.SerialSent = serial;
        started.ModelResult = intent(model, writesModel);
        started.SerialResult = intent(serial, writesSerial);
        started.Outcome = OutcomeDidNotFinish;
        bool begun;
        WriteAhead entry;
        {
            SharedUse shared(session);
            entry = PrepareRecordedRun();
        }
        StoreWriteAhead(entry, started);
        {
            SharedUse shared(session);
            begun = NoteRecordedRun(entry);
        }
        run.EntryBegun = begun;
        if (!begun) {
            if (registered) {  // nothing went out: the reservation is given up
                RecordRow refused = row;
                refused.Time = LocalTimestamp();
                refused.ModelResult = model.empty() ? "" : ResultNotWritten;
                refused.SerialResult = serial.empty() ? "" : ResultNotWritten;
                refused.Outcome = OutcomeStopped;
                refused.FailureLine = LatestLine(session);
                SharedUse shared(session);
                CompleteReservation(runId, reservedSerial, refused);
            }
            run.WriteAheadStored = false;
            run.Row = RecordRow{};
            return run;
        }
    }

    std::size_t linesBefore = session.Lines.size();
    ValueTrace modelTrace, serialTrace;
    bool finished = RunProgramming(session, modelTrace, serialTrace);
    if (!finished && session.Dropped) session.Dropped();

    row.Time = LocalTimestamp();
    if (modelTrace.Written) row.ModelSent = model;
    if (serialTrace.Written) row.SerialSent = serial;
    if (modelTrace.ReadBack) row.ModelReadBack = identity.Model;
    if (serialTrace.ReadBack) row.SerialReadBack = identity.Serial;
    row.ModelResult = ValueResult(model, modelTrace, identity.ModelStatus, !finished);
    row.SerialResult = ValueResult(serial, serialTrace, identity.SerialStatus, !finished);
    if (!finished) {
        row.Outcome = OutcomeStopped;
        if (session.Lines.size() > linesBefore) row.FailureLine = session.Lines.back();
    } else if (Unconfirmed(modelTrace, row.ModelResult) || Unconfirmed(serialTrace, row.SerialResult)) {
        row.Outcome = OutcomeFailedVerification;
    } else if (modelTrace.Accepted || serialTrace.Accepted) {
        row.Outcome = OutcomeProgrammed;
    } else if (modelTrace.Written || serialTrace.Written) {
        row.Outcome = OutcomeRefused;
    } else {
        row.Outcome = OutcomeNothingToWrite;
    }
    // The row goes to the record's writer and the register once its label's outcome is known.
    const bool endsEntry = run.EntryBegun;
    auto hand = [endsEntry, registered, runId, reservedSerial, started](const RecordRow& done, bool remembered) {
        AppendRecordRow(done, endsEntry, remembered);
        if (registered) CompleteReservation(runId, reservedSerial, done);
        ReportRunToMes(done, started);
    };
    if (!LabelDue(row)) {
        SharedUse shared(session);
        hand(row, false);
        return run;
    }
    // Printing never holds the runs' shared lock: only handing the row over does.
    LabelRunRow(row, session.Window, [&session, hand](const RecordRow& done, bool remembered) {
        SharedUse shared(session);
        hand(done, remembered);
        NoteLabelOutcome(done);
    });
    return run;
}
