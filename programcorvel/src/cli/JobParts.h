#pragma once
// What the command line's jobs share, and the jobs that have a file of their own.
#include "cli/CommandLine.h"
#include "cli/Report.h"
#include "record/ProductionRecord.h"
#include "settings/Settings.h"

#include <json/json.h>

// A run's label as the JSON gives it: printed, failed: REASON or off; null when the run was
// due none (not verified).
Json::Value LabelJson(const RecordRow& row);

// Starts the line's register for a job that writes, as the job's settings ask; false (the job
// ends, having written nothing) when its settings can't be used. A link refused for its
// settings counts as bad settings.
bool StartRegisterForJob(const StationSettings& settings, JobReport& report);

// program-all: the fresh loudspeakers found programmed at once from a serial list or pool, or
// a station (--watch) that programs each as it appears.
void RunProgramAll(const CommandLineRequest& request, const StationSettings& settings, JobReport& report);
