// The MES reporting's spool: what a run's path spends on it (one synced append of the run's
// messages; median and worst of 1000 runs, the delivery pointed at a broker that is not
// there), and a spool of 10 000 messages left by an outage drained into a real broker
// (CORVEL_TEST_MQ, as scripts/mq-scratch writes it; scripts/bench starts one): messages a
// second and the process's growth meanwhile.
#include "mes/Mes.h"
#include "mes/MesSpool.h"
#include "messagelog/LogWindow.h"
#include "record/ProductionRecord.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void Print(const char* name, double value, const char* unit) { std::printf("%s\t%.3f\t%s\n", name, value, unit); }

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

long long PeakKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
    return 0;
}

RecordRow Row(int i) {
    RecordRow row;
    row.Time = LocalTimestamp();
    row.Guid = "00112233445566" + std::to_string(i % 100);
    row.Name = "Bench unit";
    row.ModelRead = row.ModelReadBack = "KMZ700";
    row.ModelResult = ResultVerified;
    row.SerialSent = row.SerialReadBack = "SN-" + std::to_string(100000 + i);
    row.SerialResult = ResultVerified;
    row.Outcome = OutcomeProgrammed;
    row.RunId = NewRunId();
    row.User = "tech";
    row.Slot = std::to_string(1 + i % 32);
    row.Label = "printed";
    return row;
}

MesSettings To(const std::string& url, const std::string& target) {
    MesSettings settings;
    settings.On = ReadBrokerUrl(url, settings);
    settings.Target = target;
    settings.User = Env("CORVEL_TEST_MQ_USER");
    settings.Password = Env("CORVEL_TEST_MQ_PASSWORD");
    settings.PasswordInClear = true;
    return settings;
}

}  // namespace

int main() {
    CreateMessageLog();
    const auto folder = std::filesystem::temp_directory_path() / ("mes-bench-" + NewRunId());
    std::filesystem::create_directories(folder);
    Mes.Folder = folder.string();

    // A run's path: the broker's port is closed, so the delivery only waits.
    StartMesReporting(To("amqp://127.0.0.1:9", "/exchange/cfx"), "bench 1");
    std::vector<double> spent;
    for (int i = 0; i < 1000; ++i) {
        const RecordRow row = Row(i);
        const auto start = Clock::now();
        if (!ReportRunToMes(row, row.Time)) {
            std::fprintf(stderr, "the spool did not take run %d\n", i);
            return 1;
        }
        spent.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    StopMesReporting();
    std::sort(spent.begin(), spent.end());
    Print("mes_spool_append_median", spent[spent.size() / 2], "ms");
    Print("mes_spool_append_worst", spent.back(), "ms");
    ResetMes();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    Mes.Folder = folder.string();

    const std::string broker = Env("CORVEL_TEST_MQ");
    if (broker.empty()) {
        std::fprintf(stderr, "no broker (CORVEL_TEST_MQ): the drain is not measured\n");
        return 0;
    }
    // An outage's spool: 10 000 messages (3 a run: started, personalized, completed).
    std::size_t spooled = 0;
    for (int i = 0; spooled < 10000; ++i) {
        const RecordRow row = Row(i);
        auto messages = RunMessages(row, row.Time, {"KMZ700PRG.bench-1", "bench 1"});
        messages.resize(std::min(messages.size(), 10000 - spooled));
        int error = 0;
        if (!AppendSpool((folder / MesSpoolName).string(), messages, error)) return 1;
        spooled += messages.size();
    }
    const long long before = PeakKiB();
    const auto start = Clock::now();
    StartMesReporting(To(broker, "/queue/mes-bench-" + NewRunId()), "bench 1");
    if (!MesDelivered(std::chrono::minutes(10))) {
        std::fprintf(stderr, "the spool was not drained in 10 minutes: %zu left (%s)\n", MesWaitingCount(),
                     MesNotice().c_str());
        return 1;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Print("mes_drain_rate", static_cast<double>(spooled) / seconds, "messages/s");
    Print("mes_drain_growth", static_cast<double>(PeakKiB() - before), "KiB");
    ResetMes();
    std::filesystem::remove_all(folder);
    return 0;
}
