/*
 * Keeps entries that wait for the serial register in an append-only text file, so they outlast a
 * restart. Loading replays the file: entries are collected in order, done marks are gathered
 * beside them, and what has no mark is returned as the queue. Entries set aside go to a second
 * file with three extra fields in front, which are stripped again when they return to the journal.
 * TakeBackSetAside needs the queue that LoadJournal returned, because it writes the journal anew
 * from that queue and the returning entries alone.
 */
#include "register/RegisterJournal.h"

#include "messagelog/DiagnosticLog.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "record/ProductionRecord.h"
#include "record/RecordCsv.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

// These words are the first field of lines already on disk. With a changed word, entries waiting
// in an existing journal would be counted as damaged and skipped.
const char* const KindReserve = "reserve";
const char* const KindOutcome = "outcome";
const char* const KindDone = "done";
const char* const JournalName = "KMZ700PRG-register.journal";
const char* const SetAsideName = "KMZ700PRG-register.rejected";

namespace {

// Binary mode keeps the bytes as written, line breaks included. An existing file that can't be
// opened also gives found = false.
std::string ReadWhole(const std::string& path, bool& found) {
    std::ifstream file(path, std::ios::binary);
    found = static_cast<bool>(file);
    if (!found) return {};
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// An outcome entry whose row has the record's columns and the tool's version after them, or
// those of an earlier tool (15 columns, then the run id, the user, the slot, then the label, then
// the version): the cells it lacks read empty.
bool OutcomeOfATool(JournalEntry& fields) {
    // The smallest entry accepted has 21 fields: the head in 0 to 5 and a 15-column row in 6 to
    // 20. The resize pads in place, so later code can index up to the version field.
    const std::size_t full = OutcomeVersionField() + 1;
    if (fields.size() < OutcomeHead + 15 || fields.size() > full || fields[0] != KindOutcome) return false;
    fields.resize(full);
    return true;
}

}  // namespace

std::size_t OutcomeVersionField() { return OutcomeHead + RecordColumnNames().size(); }

std::deque<JournalEntry> LoadJournal(const std::string& path) {
    std::deque<JournalEntry> waiting;
    bool found = false;
    std::string text = ReadWhole(path, found);
    if (!found) return waiting;
    // Keyed by kind and run id, so a mark for a run's reservation leaves the same run's outcome
    // waiting.
    std::set<std::pair<std::string, std::string>> done;
    std::vector<JournalEntry> entries;
    int skipped = 0;
    JournalEntry fields;
    ForEachLine(text, [&](std::string_view line, bool ended) {
        if (line.empty()) return;
        // A last line without its break was cut off as it was written.
        bool whole = ended && ParseCsvLine(line, fields);
        if (whole && fields.size() == 3 && fields[0] == KindDone)
            done.insert({fields[1], fields[2]});
        else if (whole && fields.size() == 8 && fields[0] == KindReserve)
            entries.push_back(fields);
        else if (whole && OutcomeOfATool(fields))
            entries.push_back(fields);
        else
            ++skipped;
    });
    // Matched after the whole file is read, so it doesn't matter where a mark stands relative to
    // its entry.
    for (auto& entry : entries)
        if (!done.count({entry[0], entry[1]})) waiting.push_back(std::move(entry));
    if (skipped) LOG_ERROR("Serial register journal {}: {} damaged lines were skipped", path, skipped);
    if (!waiting.empty()) {
        LOG_INFO("Serial register journal {}: {} entries wait for the register", path, waiting.size());
    } else {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
    return waiting;
}

bool AppendJournal(const std::string& path, const JournalEntry& fields) {
    auto written = Platform::AppendSynced(path, "", CsvLine(fields), Platform::CutLine::Dropped);
    if (!written.Ok()) LOG_ERROR("Serial register journal {} could not be written: error {}", path, written.Error);
    return written.Ok();
}

bool SetAsideEntry(const std::string& path, const JournalEntry& entry, const std::string& state,
                   const std::string& reason) {
    // The three fields in front shift the entry: its kind lands in field 3 and its serial, field 2
    // of the entry, in field 5. TakeBackSetAside and LoadSetAside count on this.
    JournalEntry line = {LocalTimestamp(), state, reason};
    line.insert(line.end(), entry.begin(), entry.end());
    return AppendJournal(path, line);
}

bool TakeBackSetAside(const std::string& setAsidePath, const std::string& journalPath,
                      std::deque<JournalEntry>& waiting) {
    bool found = false;
    const std::string text = ReadWhole(setAsidePath, found);
    std::deque<JournalEntry> again;
    JournalEntry fields;
    ForEachLine(text, [&](std::string_view line, bool ended) {
        if (line.empty() || !ended || !ParseCsvLine(line, fields) || fields.size() < 4) return;
        JournalEntry entry(fields.begin() + 3, fields.end());
        if ((entry.size() == 8 && entry[0] == KindReserve) || OutcomeOfATool(entry)) again.push_back(std::move(entry));
    });
    if (again.empty()) return true;
    // The new journal carries no done marks. A mark left over for a returning entry would hide it
    // at the next load.
    std::string journal;
    for (const auto& entry : again) journal += CsvLine(entry);
    for (const auto& entry : waiting) journal += CsvLine(entry);
    const std::string fresh = journalPath + ".new";
    std::error_code error;
    // The write below appends, so a leftover from an interrupted try would otherwise end up in the
    // new journal.
    std::filesystem::remove(fresh, error);
    auto written = Platform::AppendSynced(fresh, "", journal);
    if (written.Ok()) std::filesystem::rename(fresh, journalPath, error);
    if (!written.Ok() || error) {
        LOG_ERROR("Serial register: the set-aside entries of {} could not go back into the journal {} (error {})",
                  setAsidePath, journalPath, written.Ok() ? error.value() : written.Error);
        return false;
    }
    // Removed after the rename, so a stop between the two steps leaves the entries in both files
    // rather than in neither.
    std::filesystem::remove(setAsidePath, error);
    LOG_INFO("Serial register: {} set-aside entries of {} are tried again", again.size(), setAsidePath);
    // The queue changes once the journal is in place; on the failure path above the caller's
    // entries are untouched.
    for (auto entry = waiting.begin(); entry != waiting.end(); ++entry) again.push_back(std::move(*entry));
    waiting = std::move(again);
    return true;
}

void NoteSetAsideSerial(SetAsideEntries& kept, const std::string& serial) {
    if (!serial.empty() && std::find(kept.Serials.begin(), kept.Serials.end(), serial) == kept.Serials.end())
        kept.Serials.push_back(serial);
}

SetAsideEntries LoadSetAside(const std::string& path) {
    SetAsideEntries kept;
    bool found = false;
    std::string text = ReadWhole(path, found);
    JournalEntry fields;
    ForEachLine(text, [&](std::string_view line, bool ended) {
        // Four fields are the least that hold something of an entry after time, state and reason.
        // Its kind isn't checked here, so the count can include lines that TakeBackSetAside would
        // not take.
        if (line.empty() || !ended || !ParseCsvLine(line, fields) || fields.size() < 4) return;
        ++kept.Count;
        kept.Reason = fields[1] + ": " + fields[2];
        NoteSetAsideSerial(kept, fields.size() > 5 ? fields[5] : std::string());
    });
    return kept;
}
