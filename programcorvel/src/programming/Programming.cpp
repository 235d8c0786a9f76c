#include "programming/Programming.h"

#include "devicelink/CommandChannel.h"
#include "devicelink/Connection.h"
#include "devicelink/DeviceLink.h"
#include "devicelink/WaitHook.h"
#include "messagelog/DiagnosticLog.h"
#include "messagelog/LogWindow.h"
#include "programming/NewValues.h"


namespace {

const char* const AlreadySet = ". VALUE ALREADY SET.  CANNOT BE REPROGRAMMED";

void Wait(int milliseconds) { WaitMilliseconds(milliseconds); }

// One write: false when the run must stop; accepted set when "@set" came back. Once the line
// is out the loudspeaker may hold the value, whatever the answer taken for it says (a late
// answer to an earlier line can stand in for it): the value stays unknown, so it is never
// written again, until it is read back or read afresh at the next connection.
bool WriteValue(const std::string& line, ResponseBuffer& buffer, const char* sendFailure, bool& accepted,
                bool& unknown) {
    LOG_INFO_TEXT("Send message ::  " + line);
    if (SendCommand(line) < 0) {
        MessageLog->AddLog(sendFailure, "");
        return false;
    }
    unknown = true;
    if (ReceiveResponse(buffer, 250) < 0) return false;
    std::string response = TakeResponseText(buffer);
    LOG_INFO_TEXT("Response ::  " + response);
    if (IsAcknowledged(response)) accepted = true;
    return true;
}

// One read-back: false when the run must stop.
bool ReadBack(const char* logText, const std::string& line, ResponseBuffer& buffer, const char* sendFailure,
              std::string& value, bool& unknown, const std::string& written, std::string& status) {
    LOG_INFO_TEXT(std::string(logText));
    if (SendCommand(line) < 0) {
        MessageLog->AddLog(sendFailure, "");
        return false;
    }
    if (ReceiveResponse(buffer, 100) < 0) return false;
    LOG_INFO_TEXT("GET Response ::  " + ResponseText(buffer));
    if (ExtractValue(buffer, value)) unknown = false;
    status = value == written ? "Success" : "Fail";
    return true;
}

void Stop() { ClearSelection(); }

}  // namespace

bool ProgrammingPossible() {
    return (ModelStillOpen() || SerialStillOpen()) && (!NewValues.Model.empty() || !NewValues.Serial.empty());
}

std::string ComposeConfirmText() {
    std::string text = "MODEL: ";
    text += ModelStillOpen() ? NewValues.Model : DeviceIdentity.Model + AlreadySet;
    text += "\nSERIAL NUMBER: ";
    text += SerialStillOpen() ? NewValues.Serial : DeviceIdentity.Serial + AlreadySet;
    text += "\n\nWARNING: MODEL AND SERIAL NUMBER CANNOT BE CHANGED ONCE PROGRAMMED.\n\nIS THIS INFORMATION CORRECT ? ";
    return text;
}

void ProgramConnectedDevice() {
    DeviceIdentity.ModelStatus = "None";
    DeviceIdentity.SerialStatus = "None";
    bool modelAccepted = false;
    bool serialAccepted = false;

    if (!NewValues.Model.empty()) {
        if (ModelStillOpen()) {
            if (!WriteValue(WriteModelCommand(NewValues.Model), ResponseBuffers.ModelWrite,
                            "**FAILURE**:Could not set model number on the device. May be connection with device lost.",
                            modelAccepted, DeviceIdentity.ModelUnknown))
                return Stop();
        } else {
            MessageLog->AddLog("**INFO**:Model number cannot be changed as it is already programmed.", "");
        }
    }
    Wait(250);

    if (!NewValues.Serial.empty()) {
        if (SerialStillOpen()) {
            if (!WriteValue(WriteSerialCommand(NewValues.Serial), ResponseBuffers.SerialWrite,
                            "**FAILURE**:Could not set Serial Number on device. May be connection with device lost.",
                            serialAccepted, DeviceIdentity.SerialUnknown))
                return Stop();
        } else {
            MessageLog->AddLog("**INFO**:Serial number cannot be changed as it is already programmed.", "");
        }
    }
    Wait(250);

    if (modelAccepted || serialAccepted) {
        std::string reset = ResetCommand();
        LOG_INFO_TEXT("Send message ::  " + reset);
        if (SendCommand(reset) < 0) {
            MessageLog->AddLog(
                "**FAILURE**:Could not send reset command to device. May be connection with device lost.", "");
            return Stop();
        }
        if (ReceiveResponse(ResponseBuffers.Reset, 650) < 0) return Stop();
        LOG_INFO_TEXT("Response ::  " + TakeResponseText(ResponseBuffers.Reset));
        Wait(500);

        if (modelAccepted &&
            !ReadBack("Send message :: GET speaker Model ", ReadModelCommand(), ResponseBuffers.ModelRead,
                      "**FAILURE**:Could not get the Model number of the device", DeviceIdentity.Model,
                      DeviceIdentity.ModelUnknown, NewValues.Model, DeviceIdentity.ModelStatus))
            return Stop();
        Wait(250);

        if (serialAccepted &&
            !ReadBack("Send message :: GET device serial number ", ReadSerialCommand(), ResponseBuffers.SerialRead,
                      "**FAILURE**:Could not get the Serial number of the device", DeviceIdentity.Serial,
                      DeviceIdentity.SerialUnknown, NewValues.Serial, DeviceIdentity.SerialStatus))
            return Stop();
    }

    if (DeviceIdentity.ModelStatus == "Fail" || DeviceIdentity.SerialStatus == "Fail")
        MessageLog->AddLog(
            "**FAILURE**:Failed programming the device. Please reboot the device, refresh discovered devices, select "
            "the device and try again.",
            "");
}
