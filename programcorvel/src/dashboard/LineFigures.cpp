/*
 * Turns runs into the counts the dashboard shows, and cuts time into the periods they are counted
 * over. RegisterRuns and RecordRuns each give a time-ordered list of LineRun with First set;
 * TallyRuns counts such a list per bench for one Period, and YieldText prints the share. The
 * period functions take and return UTC seconds but find their borders by local clock time, so
 * shifts and days keep their wall-clock borders when the zone's offset changes. No results are
 * kept between calls: the caller holds the list and may tally it for several periods.
 */
#include "dashboard/LineFigures.h"

#include "platform/Files.h"
#include "record/ProductionRecord.h"
#include "record/RecordCsv.h"
#include "shared/Timestamps.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace {

// A run that found nothing to write is neither a pass nor a failure and leaves the first-pass
// count alone. RegisterRuns repeats this rule in its SQL, so the two must change together.
bool Counted(const LineRun& run) { return run.Outcome != OutcomeNothingToWrite; }

// Local midnight of the day holding `at`, and the local time of day there, in minutes.
long long LocalMidnight(long long at, int& minuteOfDay) {
    std::tm local{};
    long offset = 0;
    Platform::LocalAt(at, local, offset);
    minuteOfDay = local.tm_hour * 60 + local.tm_min;
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    long long midnight = at;
    Platform::UtcOfLocal(local, midnight);
    return midnight;
}

// The local time `minutes` after the local midnight of the day `dayOffset` days from `midnight`.
long long LocalTimeOfDay(long long midnight, int dayOffset, int minutes) {
    // `minutes` counts from 00:00, so 1320 becomes 22:00. Setting the clock time on a calendar
    // date, rather than adding seconds to midnight, keeps 22:00 at 22:00 on a day of 23 or 25
    // hours.
    std::tm local{};
    long offset = 0;
    // That day's noon, clear of any change of the zone's offset, gives its date.
    Platform::LocalAt(midnight + 12 * 3600 + dayOffset * 86400LL, local, offset);
    local.tm_hour = minutes / 60;
    local.tm_min = minutes % 60;
    local.tm_sec = 0;
    long long at = midnight;
    Platform::UtcOfLocal(local, at);
    return at;
}


std::string Label(long long at, bool withTime) {
    std::string text = LocalTimestampAt(at);  // 2026-12-17T06:00:00+01:00
    return withTime ? text.substr(0, 10) + " " + text.substr(11, 5) : text.substr(0, 10);
}

}  // namespace

long long LocalHourStart(long long at) {
    std::tm local{};
    long offset = 0;
    Platform::LocalAt(at, local, offset);
    // Subtracts elapsed seconds instead of converting a local time back, so an hour that occurs
    // twice when clocks go back is not confused with its twin. At 10:42:17 it takes off 2537
    // seconds.
    return at - local.tm_min * 60 - local.tm_sec;
}

void BenchFigures::Add(const BenchFigures& other) {
    // Sums the counts, so that a share is worked out from the totals and not averaged over
    // benches: 9 of 10 and 1 of 2 make 10 of 12, 83.3 %, not 70 %.
    Runs += other.Runs;
    Units += other.Units;
    Failures += other.Failures;
    FirstRuns += other.FirstRuns;
    FirstPassed += other.FirstPassed;
    Conflicts += other.Conflicts;
}

std::map<std::string, BenchFigures> TallyRuns(const std::vector<LineRun>& runs, const Period& period) {
    std::map<std::string, BenchFigures> benches;
    for (const auto& run : runs) {
        // The end is exclusive, so a run exactly on a border falls into the later period alone and
        // adjoining periods never count it twice.
        if (run.Time < period.From || run.Time >= period.To) continue;
        BenchFigures& figures = benches[run.Bench];
        const bool programmed = run.Outcome == OutcomeProgrammed;
        ++figures.Runs;
        if (programmed) ++figures.Units;
        if (!programmed && Counted(run)) ++figures.Failures;
        // Counted is asked again because the register's query can mark a "nothing to write" run as
        // First when no counted run precedes it. Without the check it would lower the yield.
        if (run.First && Counted(run)) {
            ++figures.FirstRuns;
            if (programmed) ++figures.FirstPassed;
        }
        if (!run.Conflict.empty()) ++figures.Conflicts;
    }
    return benches;
}

Period ShiftAt(const std::vector<int>& starts, long long at) {
    // `starts` holds minutes after midnight and must be ascending and not empty, since its first
    // and last entries are taken unchecked.
    int minute = 0;
    const long long midnight = LocalMidnight(at, minute);
    // The candidates around `at`: yesterday's last start, today's, tomorrow's first.
    std::vector<long long> times = {LocalTimeOfDay(midnight, -1, starts.back())};
    for (int start : starts) times.push_back(LocalTimeOfDay(midnight, 0, start));
    times.push_back(LocalTimeOfDay(midnight, 1, starts.front()));
    // Stops at the last candidate not later than `at`. With starts 06:00, 14:00 and 22:00 and `at`
    // 03:00, the candidates begin with yesterday's 22:00 and today's 06:00, so i stays 0 and the
    // night shift is returned.
    std::size_t i = 0;
    while (i + 1 < times.size() && times[i + 1] <= at) ++i;
    return {times[i], times[i + 1], Label(times[i], true)};
}

std::vector<Period> ShiftsBetween(const std::vector<int>& starts, long long from, long long to) {
    std::vector<Period> periods;
    for (long long at = from; at < to;) {
        Period shift = ShiftAt(starts, at);
        // Only the borders are cut; the label still names the shift's real start, even when that
        // lies before `from`.
        periods.push_back({std::max(shift.From, from), std::min(shift.To, to), shift.Label});
        at = shift.To;
    }
    return periods;
}

std::vector<Period> DaysBetween(long long from, long long to) {
    std::vector<Period> periods;
    for (long long at = from; at < to;) {
        int minute = 0;
        const long long midnight = LocalMidnight(at, minute);
        // The next midnight is looked up, not reached by adding 86400, because a day with a clock
        // change is shorter or longer.
        const long long next = LocalTimeOfDay(midnight, 1, 0);
        periods.push_back({std::max(midnight, from), std::min(next, to), Label(midnight, false)});
        at = next;
    }
    return periods;
}

std::vector<Period> HoursBetween(long long from, long long to) {
    std::vector<Period> periods;
    for (long long at = LocalHourStart(from); at < to; at += 3600)
        periods.push_back({std::max(at, from), std::min(at + 3600, to), Label(at, true)});
    return periods;
}

// The subquery searches the whole table, not just the asked span, so a unit first run last month
// is not First when it runs again today.
Odbc::Outcome RegisterRuns(Odbc::Connection& connection, long long from, long long to, std::vector<LineRun>& runs) {
    // A unit's first run: none of its counted runs is earlier (the run id breaks a tie).
    static const std::string query =
        "SELECT r.run_id, r.run_time, r.bench, r.guid, r.name, r.serial_sent, r.outcome, r.conflict, "
        "CASE WHEN EXISTS (SELECT 1 FROM kmz700_runs e WHERE e.guid = r.guid AND e.outcome <> '" +
        std::string(OutcomeNothingToWrite) +
        "' AND (e.run_time < r.run_time OR (e.run_time = r.run_time AND e.run_id < r.run_id))) THEN 0 ELSE 1 END "
        "FROM kmz700_runs r WHERE r.run_time >= CAST(? AS TIMESTAMP WITH TIME ZONE) AND "
        "r.run_time < CAST(? AS TIMESTAMP WITH TIME ZONE) ORDER BY r.run_time, r.run_id";
    Odbc::Rows rows;
    Odbc::Outcome read = Odbc::Execute(connection, query, {LocalTimestampAt(from), LocalTimestampAt(to)}, &rows);
    // The read opened a transaction; it is ended here whether or not the query succeeded. On
    // failure `runs` comes back empty, not with old content.
    Odbc::Rollback(connection);
    runs.clear();
    if (!read.Ok) return read;
    runs.reserve(rows.size());
    for (auto& row : rows) {
        LineRun run;
        ParseTimestamp(row[1], run.Time);
        run.RunId = std::move(row[0]);
        run.Bench = std::move(row[2]);
        run.Guid = std::move(row[3]);
        run.Name = std::move(row[4]);
        run.Serial = std::move(row[5]);
        run.Outcome = std::move(row[6]);
        run.Conflict = std::move(row[7]);
        run.First = row[8] == "1";
        runs.push_back(std::move(run));
    }
    return read;
}

std::vector<LineRun> RecordRuns(const std::string& recordText) {
    std::vector<LineRun> runs;
    // Columns by their header's names, so rows of an earlier layout count too.
    std::map<std::string, std::size_t> at;
    const auto& names = RecordColumnNames();
    // Until a header line is met, the current layout's column order is assumed.
    for (std::size_t i = 0; i < names.size(); ++i) at[names[i]] = i;
    ForEachLine(recordText, [&](std::string_view line, bool) {
        std::vector<std::string> fields;
        if (!ParseCsvLine(line, fields) || fields.empty()) return;
        if (fields[0] == "time") {
            // A header may appear again further down; from there on its own layout applies to the
            // rows below.
            at.clear();
            for (std::size_t i = 0; i < fields.size(); ++i) at[fields[i]] = i;
            return;
        }
        auto field = [&](const char* name) {
            auto found = at.find(name);
            // A column the layout lacks, or a row too short to reach it, reads as empty text
            // instead of failing the row.
            return found != at.end() && found->second < fields.size() ? fields[found->second] : std::string();
        };
        LineRun run;
        // A row without a readable time can't be placed in a period and is left out. Conflict and
        // Version are not filled from the record, so its runs add no conflicts.
        if (!ParseTimestamp(field("time"), run.Time)) return;
        run.Bench = field("host");
        run.Guid = field("guid");
        run.Name = field("name");
        run.Serial = field("serial sent");
        run.Outcome = field("outcome");
        run.RunId = field("run id");
        runs.push_back(std::move(run));
    });
    // First is given out in time order, so sorting must come before it. The stable sort lets rows
    // of the same second keep the order of the record.
    std::stable_sort(runs.begin(), runs.end(), [](const LineRun& a, const LineRun& b) { return a.Time < b.Time; });
    std::set<std::string> seen;
    for (auto& run : runs)
        if (Counted(run)) run.First = seen.insert(run.Guid).second;
    return runs;
}

std::string YieldText(long long passed, long long of) {
    // Avoids dividing by zero, and keeps "no first runs" distinct from "0.0 %", where all of them
    // failed.
    if (of == 0) return "-";
    char text[16];
    std::snprintf(text, sizeof text, "%.1f %%", 100.0 * static_cast<double>(passed) / static_cast<double>(of));
    return text;
}
