#pragma once
#include "platform/Process.h"

// What the "Record" button does: opens a fresh read-only copy of the production record, with
// the rows that wait for it, in the system's viewer, as Help opens its page; the viewer never
// holds the record itself. A failure goes to the message log and the log file.
void RunRecordAction();

// Reports an opener of the record that failed after it started; false for any other file.
bool ReportedAsRecordViewer(const Platform::FailedViewer& failed);
