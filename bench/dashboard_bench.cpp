// The dashboard's JSON for a line of 20 benches and one million runs (a year of three shifts),
// as the page polls it: the register's queries, the figures and the document's text. Needs a
// register: CORVEL_TEST_REGISTER names its connection string (scripts/bench starts a
// throw-away server on loopback). The runs go into a schema of the benchmark's own.
#include "dashboard/LineStatus.h"
#include "register/Odbc.h"
#include "register/RegisterDb.h"

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int Benches = 20;
constexpr long Runs = 1000000;
constexpr int Repeats = 11;

void Run(Odbc::Connection& connection, const std::string& sql) {
    Odbc::Outcome done = Odbc::Execute(connection, sql, {});
    if (done.Ok) done = Odbc::Commit(connection);
    if (!done.Ok) {
        std::fprintf(stderr, "%s: %s %s\n", sql.c_str(), done.State.c_str(), done.Message.c_str());
        std::exit(1);
    }
}

}  // namespace

int main() {
    const char* base = std::getenv("CORVEL_TEST_REGISTER");
    if (!base) {
        std::fprintf(stderr, "CORVEL_TEST_REGISTER is not set\n");
        return 1;
    }
    const std::string schema = "dashboard_bench_" + std::to_string(std::time(nullptr));
    Odbc::Connection admin;
    if (!Odbc::Connect(admin, base, 10).Ok) return 1;
    admin.TimeoutSeconds = 600;
    Run(admin, "CREATE SCHEMA " + schema);
    LineSource source;
    source.Register = true;
    source.ConnectionString = std::string(base) + ";ConnSettings={SET search_path TO " + schema + "}";
    source.Shifts = {6 * 60, 14 * 60, 22 * 60};
    {
        Odbc::Connection filler;
        if (!Odbc::Connect(filler, source.ConnectionString, 10).Ok || !EnsureRegisterSchema(filler).Ok) return 1;
        filler.TimeoutSeconds = 600;
        // A year back from now, one run every ~32 s spread over the benches; one in ten fails,
        // one in twenty units is run twice.
        Run(filler, "INSERT INTO kmz700_runs (run_id, bench, conflict, run_time, guid, name, serial_sent, outcome) "
                    "SELECT 'run-' || n, 'Bench ' || (n % " + std::to_string(Benches) + "), CASE WHEN n % 5000 = 0 "
                    "THEN 'held elsewhere' ELSE '' END, now() - n * interval '31.5 seconds', 'G-' || (n - n % 20 / "
                    "19), 'Speaker ' || n, 'SN-' || n, CASE WHEN n % 10 = 7 THEN 'failed verification' ELSE "
                    "'programmed' END FROM generate_series(0, " + std::to_string(Runs - 1) + ") AS n");
        Run(filler, "INSERT INTO kmz700_serials (serial, guid, name, model, bench, state, run_id, reserved_at, "
                    "updated_at) SELECT 'SN-' || n, 'G-' || n, 'Speaker', 'M', 'Bench ' || (n % " +
                        std::to_string(Benches) + "), CASE WHEN n < 3 THEN 'reserved' ELSE 'verified' END, 'run-' || "
                        "n, now() - n * interval '31.5 seconds', now() - n * interval '31.5 seconds' FROM "
                        "generate_series(0, " + std::to_string(Runs - 1) + ") AS n");
        Run(filler, "ANALYZE kmz700_runs");
        Run(filler, "ANALYZE kmz700_serials");
        Odbc::Disconnect(filler);
    }
    std::vector<double> times;
    std::size_t bytes = 0, rows = 0;
    for (int i = 0; i < Repeats + 1; ++i) {
        const auto start = Clock::now();
        std::string problem;
        Json::Value document = LineDocument(source, static_cast<long long>(std::time(nullptr)), problem);
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        const std::string text = Json::writeString(builder, document);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!problem.empty()) {
            std::fprintf(stderr, "%s\n", problem.c_str());
            return 1;
        }
        bytes = text.size();
        rows = document["benches"].size();
        if (i > 0) times.push_back(ms);  // the first makes the connection
    }
    Odbc::Disconnect(source.Connection);
    Run(admin, "DROP SCHEMA " + schema + " CASCADE");
    Odbc::Disconnect(admin);
    std::sort(times.begin(), times.end());
    std::fprintf(stderr, "%zu bench rows, %zu bytes\n", rows, bytes);
    // Figures as every benchmark prints them: key, value, unit, tab-separated; the key one word.
    std::printf("dashboard_json_20_benches_1m_runs_median\t%.1f\tms (median of %d)\n", times[times.size() / 2],
                Repeats);
    std::printf("dashboard_json_20_benches_1m_runs_worst\t%.1f\tms (worst of %d)\n", times.back(), Repeats);
    return 0;
}
