#pragma once
// KMZ700PRG-cli report and the set-up the dashboard shares with it: the line's figures for a
// period, per bench, shift or day, as a table, CSV or one JSON document.
#include "cli/Report.h"
#include "dashboard/LineStatus.h"
#include "settings/Settings.h"

// The line's source from the job's settings: the register they name, else this bench's record.
void OpenLineSource(LineSource& source, const StationSettings& settings);

// The report of request.From to request.To grouped by request.By, from `source`.
JobReport RunLineReport(const CommandLineRequest& request, LineSource& source);
