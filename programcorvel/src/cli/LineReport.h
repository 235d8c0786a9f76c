#pragma once
// KMZ700PRG-cli report and the set-up the dashboard shares with it: the line's figures for a
// period, per bench, shift or day, as a table, CSV or one JSON document.
#include "cli/Report.h"
#include "dashboard/LineStatus.h"

// The line's source from the settings file in use: the register it names, else this bench's
// record. False, with `problem`, for a settings file that can't be used.
bool OpenLineSource(LineSource& source, RegisterSettings& settings, std::string& problem);

// The report of request.From to request.To grouped by request.By, from `source`.
JobReport RunLineReport(const CommandLineRequest& request, LineSource& source);
