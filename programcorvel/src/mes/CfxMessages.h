#pragma once
// A run told as IPC-CFX messages, each a JSON text in the CFX envelope (MessageName, Version,
// TimeStamp, UniqueID, Source, Target, RequestID, MessageBody): CFX.Production.WorkStarted and
// CFX.Production.WorkCompleted around every run, and CFX.Production.Assembly.UnitsPersonalized
// for a unit whose serial number was verified by its read-back. A rack's units are runs of
// their own, so each unit has its own three messages. The run id is the messages'
// TransactionID; each message has a UniqueID of its own, made once when it is spooled, so a
// message delivered twice is known by it.
#include "record/ProductionRecord.h"

#include <string>
#include <vector>

struct CfxMessage {
    std::string Name;      // e.g. CFX.Production.WorkStarted
    std::string UniqueId;  // a GUID, lower case
    std::string Json;      // the whole envelope, on one line
};

extern const char* const CfxWorkStarted;
extern const char* const CfxWorkCompleted;
extern const char* const CfxUnitsPersonalized;
extern const char* const CfxVersion;

// Who sends and what it says beside the record's row.
struct CfxStation {
    std::string Handle;  // the envelope's Source
    std::string Bench;
};

// The run's messages in the order they are to be delivered. `started` is when the run began
// (the WorkStarted's time); the row's own time is its end.
std::vector<CfxMessage> RunMessages(const RecordRow& row, const std::string& started, const CfxStation& station);

// A run id (32 hex digits) as a GUID: 8-4-4-4-12.
std::string GuidOfRunId(const std::string& runId);
