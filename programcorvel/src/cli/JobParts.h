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

// list: the loudspeakers discovery finds. read: one loudspeaker's model and serial.
void RunList(const CommandLineRequest& request, JobReport& report);
void RunRead(const CommandLineRequest& request, JobReport& report);

// program: one loudspeaker's model and serial written and verified, its row recorded.
void RunProgram(const CommandLineRequest& request, const StationSettings& settings, JobReport& report);

// label --serial S: the label of the record's verified run for S, printed again.
void RunLabel(const CommandLineRequest& request, const StationSettings& settings, JobReport& report);

// program-all: the fresh loudspeakers found programmed at once from a serial list or pool, or
// a station (--watch) that programs each as it appears.
void RunProgramAll(const CommandLineRequest& request, const StationSettings& settings, JobReport& report);
