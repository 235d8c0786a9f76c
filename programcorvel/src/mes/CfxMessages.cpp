/*
 * Turns one production record row into the CFX messages that tell the run. RunMessages builds the
 * bodies in delivery order, with the same transaction id in all of them, and Envelope wraps each
 * body and writes it out as JSON text. A run gives two messages, or three when its serial number
 * was verified. Nothing is sent or stored here; the caller gets the finished texts.
 */
#include "mes/CfxMessages.h"

#include "shared/Text.h"

#include <json/json.h>

const char* const CfxWorkStarted = "CFX.Production.WorkStarted";
const char* const CfxWorkCompleted = "CFX.Production.WorkCompleted";
const char* const CfxUnitsPersonalized = "CFX.Production.Assembly.UnitsPersonalized";
const char* const CfxVersion = "1.7";

namespace {

// Record and settings text passes through here because JSON must be valid UTF-8, and Envelope has
// such bytes written out unescaped.
Json::Value Text(const std::string& value) { return Json::Value(ValidUtf8(value)); }

// A single run is position 1; a rack's unit its slot's number.
int PositionOf(const RecordRow& row) {
    int position = 0;
    for (char c : row.Slot) {
        // The limit is tested before the multiplication, so position stays at or below 1000009 and
        // can't overflow. Slot "12" gives 1, then 12; "A3", an empty slot and "0" all give 1.
        if (c < '0' || c > '9' || position > 100000) return 1;
        position = position * 10 + (c - '0');
    }
    return position > 0 ? position : 1;
}

// CFX's word for how the work ended.
const char* WorkResultOf(const RecordRow& row) {
    if (row.Outcome == OutcomeProgrammed || row.Outcome == OutcomeNothingToWrite) return "Completed";
    if (row.Outcome == OutcomeStopped || row.Outcome == OutcomeDidNotFinish) return "Aborted";
    // The fallback: an outcome not named above counts as failed, so a newly added outcome is
    // reported as "Failed" until it gets a line here.
    return "Failed";
}

Json::Value Units(const RecordRow& row) {
    Json::Value unit(Json::objectValue);
    // Here the unit goes by its GUID; in UnitsPersonalized it goes by the serial number read back.
    unit["UnitIdentifier"] = Text(row.Guid);
    unit["PositionNumber"] = PositionOf(row);
    unit["PositionName"] = row.Slot.empty() ? Json::Value() : Text(row.Slot);
    Json::Value units(Json::arrayValue);
    units.append(unit);
    return units;
}

CfxMessage Envelope(const char* name, const std::string& time, const CfxStation& station, Json::Value body) {
    CfxMessage message;
    message.Name = name;
    // A fresh id for each call, kept both in the message and in its JSON, so the sender can use it
    // without parsing the text.
    message.UniqueId = GuidOfRunId(NewRunId());
    Json::Value envelope(Json::objectValue);
    envelope["MessageName"] = name;
    envelope["Version"] = CfxVersion;
    envelope["TimeStamp"] = time;
    envelope["UniqueID"] = message.UniqueId;
    envelope["Source"] = Text(station.Handle);
    envelope["Target"] = Json::Value();
    envelope["RequestID"] = Json::Value();
    envelope["MessageBody"] = std::move(body);
    Json::StreamWriterBuilder builder;
    // Empty indentation keeps the whole envelope on one line.
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    message.Json = Json::writeString(builder, envelope);
    return message;
}

Json::Value Characteristic(const char* name, const std::string& value) {
    Json::Value pair(Json::objectValue);
    pair["Name"] = name;
    pair["Value"] = Text(value);
    return pair;
}

}  // namespace

std::string GuidOfRunId(const std::string& runId) {
    // An id of another length is passed on unchanged, which also keeps the substr calls below
    // within range. The pieces start at 0, 8, 12, 16 and 20, and the last one takes the remaining
    // 12 digits.
    if (runId.size() != 32) return runId;
    return runId.substr(0, 8) + "-" + runId.substr(8, 4) + "-" + runId.substr(12, 4) + "-" + runId.substr(16, 4) + "-" +
           runId.substr(20);
}

std::vector<CfxMessage> RunMessages(const RecordRow& row, const std::string& started, const CfxStation& station) {
    const std::string transaction = GuidOfRunId(row.RunId);
    std::vector<CfxMessage> messages;

    Json::Value begun(Json::objectValue);
    begun["TransactionID"] = transaction;
    begun["PrimaryIdentifier"] = Text(row.Guid);
    begun["HermesIdentifier"] = Json::Value();
    begun["Lane"] = Json::Value();
    begun["Stage"] = Json::Value();
    begun["Units"] = Units(row);
    // Without a known start the message carries the row's own time, so start and end are then the
    // same.
    messages.push_back(Envelope(CfxWorkStarted, started.empty() ? row.Time : started, station, begun));

    // Depends on the serial's result alone and not on the outcome: a run that ended as "Failed" or
    // "Aborted" still reports the unit as personalized if its serial was verified.
    const bool personalized = row.SerialResult == ResultVerified;
    if (personalized) {
        Json::Value characteristics(Json::arrayValue);
        // A model written and verified in this run is told by its read-back; otherwise by what was
        // read from the unit.
        const std::string& model = row.ModelResult == ResultVerified ? row.ModelReadBack : row.ModelRead;
        characteristics.append(Characteristic("Model", model));
        characteristics.append(Characteristic("SerialNumber", row.SerialReadBack));
        characteristics.append(Characteristic("Guid", row.Guid));
        characteristics.append(Characteristic("Bench", station.Bench));
        characteristics.append(Characteristic("User", row.User));
        characteristics.append(Characteristic("Label", row.Label));
        characteristics.append(Characteristic("RunId", row.RunId));
        Json::Value unit(Json::objectValue);
        unit["UnitIdentifier"] = Text(row.SerialReadBack);
        unit["UnitPositionNumber"] = PositionOf(row);
        unit["Characteristics"] = characteristics;
        Json::Value body(Json::objectValue);
        body["TransactionID"] = transaction;
        body["PersonalizedUnits"] = Json::Value(Json::arrayValue);
        body["PersonalizedUnits"].append(unit);
        messages.push_back(Envelope(CfxUnitsPersonalized, row.Time, station, body));
    }

    Json::Value ended(Json::objectValue);
    ended["TransactionID"] = transaction;
    ended["PrimaryIdentifier"] = Text(row.Guid);
    ended["HermesIdentifier"] = Json::Value();
    ended["UnitCount"] = 1;
    ended["Units"] = Units(row);
    Json::Value result(Json::objectValue);
    result["UnitIdentifier"] = Text(row.Guid);
    result["PositionNumber"] = PositionOf(row);
    result["Result"] = WorkResultOf(row);
    ended["PerUnitResults"] = Json::Value(Json::arrayValue);
    ended["PerUnitResults"].append(result);
    ended["Result"] = WorkResultOf(row);
    messages.push_back(Envelope(CfxWorkCompleted, row.Time, station, ended));
    return messages;
}
