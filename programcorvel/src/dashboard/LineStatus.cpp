/*
 * Builds the dashboard's JSON documents from the register or from this bench's record file.
 * LineDocument and UnitDocument hold the source's mutex from start to end, because they share its
 * one connection and its SchemaVersion. On the register path Connected must come first: it makes
 * the connection and finds the schema version that the later queries depend on. LineDocument then
 * joins each bench's latest state with tallies of the runs for the clock hour and the shift. A
 * failed register read ends the document with a text in `problem`, except for the pools, which
 * simply become null.
 */
#include "dashboard/LineStatus.h"

#include "dashboard/LineFigures.h"
#include "record/ProductionRecord.h"
#include "register/RegisterDb.h"
#include "settings/RegisterSection.h"
#include "shared/Timestamps.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

namespace {

const std::string At = "CAST(? AS TIMESTAMP WITH TIME ZONE)";

// Zero stands for "no time" here: TimeOf gives 0 for text it can't parse, and this turns it into
// JSON null, not a date in 1970.
Json::Value Time(long long utc) { return utc > 0 ? Json::Value(LocalTimestampAt(utc)) : Json::Value(); }

long long TimeOf(const std::string& text) {
    long long utc = 0;
    return ParseTimestamp(text, utc) ? utc : 0;
}

// The connection, made when there is none; a lost one is dropped for the next document. The
// schema is looked at for every document: a bench may migrate the register meanwhile.
bool Connected(LineSource& source, std::string& problem) {
    // Any failure closes the connection, a refused schema version included, so the next document
    // starts with a new connect.
    Odbc::Outcome made = ConnectForReading(source);
    if (made.Ok) return true;
    problem = RegisterProblem(source, made);
    Odbc::Disconnect(source.Connection);
    return false;
}

// The runs' tool version in a query: empty for a register older than the column.
std::string VersionColumn(const LineSource& source) {
    // Depends on the SchemaVersion that ConnectForReading stored. The literal takes the column's
    // place in the SELECT, so the row indexes are the same for both schemas.
    return source.SchemaVersion >= RunVersionSince ? RunVersionColumn : "''";
}

// A run's tool version as the documents show it: null where the register does not know it.
Json::Value VersionValue(const std::string& version) { return version.empty() ? Json::Value() : Json::Value(version); }

bool Read(LineSource& source, const std::string& sql, const std::vector<std::string>& parameters, Odbc::Rows& rows,
          std::string& problem) {
    Odbc::Outcome read = Odbc::Execute(source.Connection, sql, parameters, &rows);
    // Ends the transaction before the result is judged, so neither path leaves one open on the
    // shared connection.
    Odbc::Rollback(source.Connection);
    if (read.Ok) return true;
    problem = RegisterProblem(source, read);
    // Only a lost connection is dropped; after another error, such as a refused statement, it is
    // kept for the next query.
    if (read.Lost()) Odbc::Disconnect(source.Connection);
    return false;
}

// What is known of a bench apart from its counts. HasLast can be false while OpenReservation is
// set: a bench that has reserved a serial but not yet finished a run.
struct BenchState {
    LineRun Last;
    bool HasLast = false;
    long long OpenReservation = 0;  // the newest open reservation's time, 0 for none
};

Json::Value BenchRow(const std::string& name, const BenchState& bench, const BenchFigures& hour,
                     const BenchFigures& shift, long long now) {
    Json::Value row(Json::objectValue);
    row["bench"] = name;
    // An open reservation outranks the last run. One made 240 seconds ago gives "running"; at 600
    // seconds it no longer counts, and a last run 720 seconds old then gives "idle", being under
    // 1800.
    if (bench.OpenReservation > 0 && now - bench.OpenReservation < RunningWithinSeconds) {
        row["state"] = "running";
        row["since"] = Time(bench.OpenReservation);
    } else if (bench.HasLast && now - bench.Last.Time < IdleWithinSeconds) {
        row["state"] = "idle";
        row["since"] = Time(bench.Last.Time);
    } else {
        row["state"] = "unreachable";
        row["since"] = bench.HasLast ? Time(bench.Last.Time) : Json::Value();
    }
    // Stays null when the bench has no run, so a reader of the document must expect null as well
    // as an object.
    Json::Value last;
    if (bench.HasLast) {
        last = Json::Value(Json::objectValue);
        last["time"] = Time(bench.Last.Time);
        last["name"] = bench.Last.Name;
        last["guid"] = bench.Last.Guid;
        last["serial"] = bench.Last.Serial;
        last["outcome"] = bench.Last.Outcome;
    }
    row["last_run"] = last;
    // The tool's version of its latest run: which benches still run an older one.
    row["version"] = bench.HasLast ? VersionValue(bench.Last.Version) : Json::Value();
    row["units_hour"] = static_cast<Json::Int64>(hour.Units);
    row["units_shift"] = static_cast<Json::Int64>(shift.Units);
    row["runs_shift"] = static_cast<Json::Int64>(shift.Runs);
    row["failures_shift"] = static_cast<Json::Int64>(shift.Failures);
    row["first_runs"] = static_cast<Json::Int64>(shift.FirstRuns);
    row["first_passed"] = static_cast<Json::Int64>(shift.FirstPassed);
    row["first_pass_yield"] = YieldText(shift.FirstPassed, shift.FirstRuns);
    return row;
}

// The register's benches (every bench with a run), each with its last run and open reservation.
bool RegisterBenches(LineSource& source, long long now, std::map<std::string, BenchState>& benches,
                     std::string& problem) {
    // The recursion starts at the smallest bench name and each step finds the next larger one. For
    // benches A and B it yields A, B and then NULL, which stops it and is filtered out; an empty
    // table yields just the NULL.
    Odbc::Rows rows;
    // One index probe per bench rather than a pass over every run.
    if (!Read(source,
              "WITH RECURSIVE b (bench) AS (SELECT MIN(bench) FROM kmz700_runs UNION ALL SELECT (SELECT MIN(bench) "
              "FROM kmz700_runs WHERE bench > b.bench) FROM b WHERE b.bench IS NOT NULL) SELECT bench FROM b WHERE "
              "bench IS NOT NULL",
              {}, rows, problem))
        return false;
    for (const auto& row : rows) {
        Odbc::Rows last;
        if (!Read(source,
                  "SELECT run_time, name, guid, serial_sent, outcome, " + VersionColumn(source) +
                      " FROM kmz700_runs WHERE bench = ? ORDER BY run_time DESC FETCH FIRST 1 ROWS ONLY",
                  {row[0]}, last, problem))
            return false;
        // The entry is made before the check for an empty answer, so the bench stays listed even
        // if its last run can't be found.
        BenchState& bench = benches[row[0]];
        if (last.empty()) continue;
        bench.HasLast = true;
        bench.Last.Time = TimeOf(last[0][0]);
        bench.Last.Name = last[0][1];
        bench.Last.Guid = last[0][2];
        bench.Last.Serial = last[0][3];
        bench.Last.Outcome = last[0][4];
        bench.Last.Version = last[0][5];
    }
    // Old reservations are left out in the query itself, by the same limit BenchRow uses. One
    // exactly 600 seconds old still passes here but fails BenchRow's stricter test, so it doesn't
    // show as running.
    Odbc::Rows open;
    if (!Read(source,
              "SELECT bench, MAX(updated_at) FROM kmz700_serials WHERE state = ? AND updated_at >= " + At +
                  " GROUP BY bench",
              {SerialReserved, LocalTimestampAt(now - RunningWithinSeconds)}, open, problem))
        return false;
    // Indexing adds a bench that has a reservation but no run yet, so it appears as soon as it
    // starts its first unit.
    for (const auto& row : open) benches[row[0]].OpenReservation = TimeOf(row[1]);
    return true;
}

// Conflicts of the last week whose serial the register still gives to another loudspeaker.
bool OpenConflicts(LineSource& source, long long now, Json::Value& into, std::string& problem) {
    // The join compares the serial's present owner with the run's unit, so a conflict leaves the
    // list by itself once the register gives the serial to that unit. The newest 50 are kept.
    Odbc::Rows rows;
    if (!Read(source,
              "SELECT r.run_time, r.bench, r.name, r.guid, r.serial_sent, r.conflict FROM kmz700_runs r JOIN "
              "kmz700_serials s ON s.serial = r.serial_sent WHERE r.run_time >= " +
                  At +
                  " AND r.conflict <> '' AND s.guid <> r.guid ORDER BY r.run_time DESC FETCH FIRST 50 ROWS ONLY",
              {LocalTimestampAt(now - 7 * 86400)}, rows, problem))
        return false;
    for (const auto& row : rows) {
        Json::Value conflict(Json::objectValue);
        conflict["time"] = Time(TimeOf(row[0]));
        conflict["bench"] = row[1];
        conflict["name"] = row[2];
        conflict["guid"] = row[3];
        conflict["serial"] = row[4];
        conflict["conflict"] = row[5];
        into.append(conflict);
    }
    return true;
}

// The serial pools and what each has left; null where the register has no pools table.
Json::Value Pools(LineSource& source) {
    // Calls Odbc::Execute directly and not Read, because a failure here must not fill `problem`
    // and spoil the whole document. An existing but empty table gives an empty array, which
    // differs from null.
    Odbc::Rows rows;
    Odbc::Outcome read = Odbc::Execute(source.Connection,
                                       "SELECT name, pattern, next_number, last_number FROM kmz700_pools ORDER BY name",
                                       {}, &rows);
    Odbc::Rollback(source.Connection);
    if (!read.Ok) return Json::Value();
    Json::Value pools(Json::arrayValue);
    for (const auto& row : rows) {
        Json::Value pool(Json::objectValue);
        pool["name"] = row[0];
        pool["pattern"] = row[1];
        const long long next = std::atoll(row[2].c_str()), last = std::atoll(row[3].c_str());
        // Both ends count: next 101 and last 150 leave 50. A used-up pool has next beyond last,
        // 151 and 150, and shows 0.
        pool["left"] = static_cast<Json::Int64>(last >= next ? last - next + 1 : 0);
        pools.append(pool);
    }
    return pools;
}

// A file that can't be opened gives empty text, so a bench without a record yet shows no runs and
// no error.
std::string FileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Both sources pass through here, so the unit's history has the same members either way. For runs
// from the record, the version is null and the conflict empty.
Json::Value RunJson(const LineRun& run) {
    Json::Value value(Json::objectValue);
    value["time"] = Time(run.Time);
    value["bench"] = run.Bench;
    value["name"] = run.Name;
    value["guid"] = run.Guid;
    value["serial"] = run.Serial;
    value["outcome"] = run.Outcome;
    value["conflict"] = run.Conflict;
    value["version"] = VersionValue(run.Version);
    return value;
}

}  // namespace

Odbc::Outcome ConnectForReading(LineSource& source) {
    // An existing connection is reused without a check of its own; the version query below is what
    // reveals that it has been lost.
    if (!source.Connection.Handle) {
        Odbc::Outcome made = Odbc::Connect(source.Connection, source.ConnectionString, source.TimeoutSeconds);
        if (!made.Ok) return made;
    }
    Odbc::Rows rows;
    Odbc::Outcome read = Odbc::Execute(source.Connection, "SELECT MAX(version) FROM kmz700_schema", {}, &rows);
    Odbc::Rollback(source.Connection);
    // Must come before the version is worked out. Otherwise a dropped or timed-out connection
    // would count as version 0 and be reported as a register without tables.
    if (read.Lost() || read.Late()) return read;
    // Other errors, such as a missing schema table, and an empty answer count as version 0 and
    // lead to the probe further down.
    const int version = read.Ok && !rows.empty() && !rows[0][0].empty() ? std::atoi(rows[0][0].c_str()) : 0;
    source.SchemaVersion = version;
    if (version >= OldestReadableSchemaVersion && version <= RegisterSchemaVersion) return {};
    if (version > RegisterSchemaVersion)
        return {false, SchemaTooNewState,
                "its tables are of schema version " + std::to_string(version) + ", newer than this tool's (" +
                    std::to_string(RegisterSchemaVersion) + "); install the line's current version of the tool"};
    // Reached only for versions below the oldest readable one. The condition is never true, so no
    // rows are read; success or failure alone tells whether the runs table exists, which decides
    // between the two messages.
    Odbc::Outcome runs = Odbc::Execute(source.Connection, "SELECT 1 FROM kmz700_runs WHERE 1 = 0", {});
    Odbc::Rollback(source.Connection);
    if (runs.Lost() || runs.Late()) return runs;
    if (!runs.Ok) return {false, SchemaOlderState, "it has no tables yet; a bench makes them when it first connects"};
    return {false, SchemaOlderState,
            "its tables are of schema version 1; the dashboard and report read version " +
                std::to_string(OldestReadableSchemaVersion) +
                ", to which a bench migrates them when it connects with an account that may alter the tables"};
}

std::string RegisterProblem(const LineSource& source, const Odbc::Outcome& outcome) {
    RegisterSettings mask;
    mask.Password = source.Password;
    // These two states are set by ConnectForReading, whose message is already a full explanation.
    // For others the state code is put in front of the message.
    const bool ours = outcome.State == SchemaTooNewState || outcome.State == SchemaOlderState;
    // The mask is applied to the finished sentence, so a password repeated inside the driver's
    // message is covered too.
    return WithoutPassword("the serial register can't be read (" + (ours ? "" : outcome.State + ": ") + outcome.Message + ")",
                           mask);
}

// `problem` should come in empty: it is never cleared here, and text left from an earlier call
// would hide the general message set below.
Json::Value LineDocument(LineSource& source, long long now, std::string& problem) {
    std::lock_guard<std::mutex> lock(source.Mutex);
    const Period shift = ShiftAt(source.Shifts, now);
    const long long hourStart = LocalHourStart(now);
    const Period hourWhole{hourStart, hourStart + 3600, {}};
    std::map<std::string, BenchState> benches;
    std::vector<LineRun> runs;
    Json::Value conflicts(Json::arrayValue), pools;
    if (source.Register) {
        // The order matters, as each step runs only if the one before succeeded. The runs are
        // fetched once for a span covering both shift and clock hour: with a shift from 06:30 and
        // now 06:40, the hour began at 06:00, so reading starts there.
        if (!Connected(source, problem) || !RegisterBenches(source, now, benches, problem) ||
            !RegisterRuns(source.Connection, std::min(shift.From, hourWhole.From), std::max(shift.To, hourWhole.To),
                          runs)
                 .Ok ||
            !OpenConflicts(source, now, conflicts, problem)) {
            // RegisterRuns reports through its Outcome and leaves `problem` alone, so its failure
            // would otherwise return an empty document without a reason.
            if (problem.empty()) problem = "the serial register's runs can't be read";
            return Json::Value(Json::objectValue);
        }
        pools = Pools(source);
    } else {
        // The whole record is read, not just the shift, because First and each bench's last run
        // depend on earlier rows.
        runs = RecordRuns(FileText(source.RecordPath));
        for (const auto& run : runs) {
            BenchState& bench = benches[run.Bench];
            bench.HasLast = true;
            bench.Last = run;  // oldest first: the last one stays
        }
    }
    // Both tallies use the same list; TallyRuns drops the runs that lie in the fetched span but
    // outside its period.
    const auto inHour = TallyRuns(runs, hourWhole);
    const auto inShift = TallyRuns(runs, shift);
    Json::Value document(Json::objectValue);
    document["source"] = source.Register ? "register" : "record";
    document["now"] = Time(now);
    document["shift"]["from"] = Time(shift.From);
    document["shift"]["to"] = Time(shift.To);
    document["shift"]["label"] = shift.Label;
    document["benches"] = Json::Value(Json::arrayValue);
    BenchFigures line;
    for (const auto& [name, bench] : benches) {
        const std::string& benchName = name;  // a lambda may not capture a structured binding (C++17)
        auto figures = [&](const std::map<std::string, BenchFigures>& tally) {
            auto found = tally.find(benchName);
            // A bench without a run in the period has no entry in the tally and gets zeros, so
            // idle benches still have a full row.
            return found == tally.end() ? BenchFigures{} : found->second;
        };
        document["benches"].append(BenchRow(name, bench, figures(inHour), figures(inShift), now));
        line.Add(figures(inShift));
    }
    document["line"]["units_shift"] = static_cast<Json::Int64>(line.Units);
    document["line"]["first_pass_yield"] = YieldText(line.FirstPassed, line.FirstRuns);
    document["hourly"] = Json::Value(Json::arrayValue);
    // Covers the whole shift, so hours still to come appear with 0 units. A shift from 06:30 has a
    // first point "06:00" that counts only the runs from 06:30 on.
    for (const auto& period : HoursBetween(shift.From, shift.To)) {
        long long units = 0;
        for (const auto& [name, figures] : TallyRuns(runs, period)) units += figures.Units;
        Json::Value point(Json::objectValue);
        // Drops the date and the space from a label such as "2026-12-17 06:00", leaving "06:00".
        point["hour"] = period.Label.substr(11);
        point["units"] = static_cast<Json::Int64>(units);
        document["hourly"].append(point);
    }
    // Selects by the same rule as Failures in TallyRuns, so these counts add up to the shift's
    // failures. The map puts the outcomes in order of their text.
    std::map<std::string, long long> failures;
    for (const auto& run : runs)
        if (run.Time >= shift.From && run.Time < shift.To && run.Outcome != OutcomeProgrammed &&
            run.Outcome != OutcomeNothingToWrite)
            ++failures[run.Outcome];
    document["failures"] = Json::Value(Json::arrayValue);
    for (const auto& [outcome, count] : failures) {
        Json::Value failure(Json::objectValue);
        failure["outcome"] = outcome;
        failure["count"] = static_cast<Json::Int64>(count);
        document["failures"].append(failure);
    }
    document["conflicts"] = conflicts;
    document["pools"] = pools;
    return document;
}

Json::Value UnitDocument(LineSource& source, const std::string& key, std::string& problem) {
    std::lock_guard<std::mutex> lock(source.Mutex);
    Json::Value document(Json::objectValue);
    document["query"] = key;
    document["runs"] = Json::Value(Json::arrayValue);
    // An empty key would otherwise match every run that has no serial or no guid, and return
    // unrelated units.
    if (key.empty()) return document;
    if (!source.Register) {
        // Compares exactly, as the register's query does with `=`; an unknown key gives an empty
        // list and not a problem.
        for (const auto& run : RecordRuns(FileText(source.RecordPath)))
            if (run.Guid == key || run.Serial == key) document["runs"].append(RunJson(run));
        return document;
    }
    // The key is bound twice, once for each column it may match. At most 500 runs come back, and
    // since the oldest are first, a longer history loses its newest ones.
    Odbc::Rows rows;
    if (!Connected(source, problem) ||
        !Read(source,
              "SELECT run_time, bench, name, guid, serial_sent, outcome, conflict, " + VersionColumn(source) +
                  " FROM kmz700_runs WHERE guid = ? OR serial_sent = ? ORDER BY run_time, run_id FETCH FIRST 500 ROWS "
                  "ONLY",
              {key, key}, rows, problem))
        return Json::Value(Json::objectValue);
    for (const auto& row : rows) {
        LineRun run;
        // The indexes follow the order of the columns in the SELECT above, so a column added there
        // must go at the end or shift these.
        run.Time = TimeOf(row[0]);
        run.Bench = row[1];
        run.Name = row[2];
        run.Guid = row[3];
        run.Serial = row[4];
        run.Outcome = row[5];
        run.Conflict = row[6];
        run.Version = row[7];
        document["runs"].append(RunJson(run));
    }
    return document;
}
