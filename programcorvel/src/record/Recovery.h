#pragma once
// What a start makes of the files a tool before it left: the record's rows and the journal's
// write-ahead entries and waiting rows, read in one pass with no file touched.
#include "record/ProductionRecord.h"
#include "record/SerialIndex.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct Recovered {
    // Journal lines that go into the record, in the journal's order and the record's current
    // layout, each ended by CR LF: rows that waited, and entries of runs that did not finish.
    std::vector<std::string> Waiting;
    SerialIndex Serials;                // of the record's rows, then of the waiting ones
    std::vector<std::string> Messages;  // message-log lines: one per run that did not finish
    std::vector<RecordRow> Unfinished;  // the rows of those runs, for the line's register
    int SkippedRows = 0;                // damaged lines of both files
    bool DamagedTail = false;           // the record ends in a cut row (DamagedTailStart)
};

// A write-ahead entry is superseded by the row of its own run (the same run id) in the journal
// or in the record; a journal line whose run is in the record is there already. Lines without a
// run id (files of the former layout) fall back on the loudspeaker: an entry is superseded by a
// later journal line of its guid or a finished record row of its guid no older than it, and
// rows that head the waiting block and also end the record are the ones a cut-short move wrote.
Recovered Recover(std::string_view journal, std::string_view record);
// The same with the record read a piece at a time: `read` appends its next bytes to the text and
// is false at its end. `recordSize` sizes the index.
Recovered Recover(std::string_view journal, std::size_t recordSize, const std::function<bool(std::string& text)>& read);

// Where a record's damaged tail begins: its last line when no line end follows it, or when it
// leaves a quote open (a reader that follows RFC 4180 would take every later line into that
// cell); npos when the record ends with a whole line.
std::size_t DamagedTailStart(std::string_view record);
