/*
 * Sends the process's log lines to a file, to standard error, or nowhere. Opening and closing both
 * go through Install, which replaces spdlog's default logger, so the log macros need no handle.
 * DiagnosticLog holds the file sink as well, letting ClaimDiscoveryLogLine compare the bytes
 * written with the limit.
 */
#include "messagelog/DiagnosticLog.h"

#include "platform/Paths.h"
#include "platform/Process.h"

#include <spdlog/details/file_helper.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

namespace {

// INFO / ERROR in capitals, as technicians and developers grep for them.
class LevelFlag : public spdlog::custom_flag_formatter {
public:
    // Every level but err shows as INFO, warnings and critical ones included.
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const char* name = msg.level == spdlog::level::err ? "ERROR" : "INFO";
        dest.append(name, name + std::char_traits<char>::length(name));
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// The log file, counting what it has written so discovery can stop at a size.
class CountingFileSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Opening with true empties the file, so Bytes rightly starts at 0.
    explicit CountingFileSink(const std::string& path) { File.open(path, true); }
    std::uintmax_t Written() const { return Bytes.load(); }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        File.write(formatted);
        Bytes += formatted.size();
    }
    void flush_() override { File.flush(); }

private:
    spdlog::details::file_helper File;
    // Atomic because Written reads it without the sink's mutex.
    std::atomic<std::uintmax_t> Bytes{0};
};

struct DiagnosticLogRecord {
    std::shared_ptr<CountingFileSink> File;  // none when no file is open
    std::atomic<bool> DiscoveryStopped{false};
};
DiagnosticLogRecord DiagnosticLog;

void Install(std::vector<spdlog::sink_ptr> sinks) {
    auto logger = std::make_shared<spdlog::logger>("KMZ700PRG", sinks.begin(), sinks.end());
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The flag has to be added before set_pattern, which compiles the pattern with the flags known
    // by then.
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S.%e [%t] %s:%# %*| %v");
    logger->set_formatter(std::move(formatter));
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(logger);
}

}  // namespace

bool OpenDiagnosticLogAt(const std::string& path, bool copyToStandardError) {
    std::vector<spdlog::sink_ptr> sinks;
    if (copyToStandardError) sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    std::shared_ptr<CountingFileSink> file;
    try {
        file = std::make_shared<CountingFileSink>(path);
        sinks.push_back(file);
    } catch (const spdlog::spdlog_ex& error) {
        // Printed directly, as the new logger is not installed yet; it then runs with the
        // remaining sinks, if any.
        std::fprintf(stderr, "Cannot open log file %s: %s\n", path.c_str(), error.what());
    }
    Install(std::move(sinks));
    DiagnosticLog.File = file;
    DiagnosticLog.DiscoveryStopped = false;
    return file != nullptr;
}

void OpenDiagnosticLog() { OpenDiagnosticLogAt(WritableFilePath("KMZ700PRG.log")); }

void CloseDiagnosticLog() {
    // A logger without sinks keeps the log macros callable. Replacing the old one first leaves the
    // record's pointer to release the file.
    Install({});
    DiagnosticLog.File.reset();
    DiagnosticLog.DiscoveryStopped = false;
}

bool ClaimDiscoveryLogLine() {
    if (DiagnosticLog.DiscoveryStopped) return false;
    // Without a file there is no size to limit, so leave is always given.
    if (!DiagnosticLog.File || DiagnosticLog.File->Written() < DiscoveryLogLimit) return true;
    // exchange returns the earlier value, so when several threads get here together only one
    // writes the line.
    if (!DiagnosticLog.DiscoveryStopped.exchange(true))
        LOG_INFO("Log file has reached {} MB: discovery traffic is no longer logged", DiscoveryLogLimit / (1024 * 1024));
    return false;
}
