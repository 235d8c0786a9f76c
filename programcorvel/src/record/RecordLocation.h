#pragma once
// Where the production record and the files beside it are.
#include <string>

// The record file's path, chosen once: the folder that already holds a record (beside the
// executable, else the user's state folder), else beside the executable where that folder
// takes a new file, else the state folder. It never moves while the tool runs.
std::string RecordPath();
// The journal beside it.
std::string JournalPath();
// Beside it too: what was cut off the record's end, kept whole.
std::string DamagedRecordPath();
