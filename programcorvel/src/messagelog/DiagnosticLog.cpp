#include "messagelog/DiagnosticLog.h"

#include "platform/Process.h"
#include "shell/Paths.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>
#include <memory>

namespace {

// INFO / ERROR in capitals, as technicians and developers grep for them.
class LevelFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const char* name = msg.level == spdlog::level::err ? "ERROR" : "INFO";
        dest.append(name, name + std::char_traits<char>::length(name));
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

void Install(std::vector<spdlog::sink_ptr> sinks) {
    auto logger = std::make_shared<spdlog::logger>("KMZ700PRG", sinks.begin(), sinks.end());
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S.%e [%t] %s:%# %*| %v");
    logger->set_formatter(std::move(formatter));
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(logger);
}

}  // namespace

bool OpenDiagnosticLogAt(const std::string& path) {
    std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stderr_sink_mt>()};
    bool opened = true;
    try {
        sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true));
    } catch (const spdlog::spdlog_ex& error) {
        std::fprintf(stderr, "Cannot open log file %s: %s\n", path.c_str(), error.what());
        opened = false;
    }
    Install(std::move(sinks));
    return opened;
}

void OpenDiagnosticLog() { OpenDiagnosticLogAt(WritableFilePath("KMZ700PRG.log")); }

void CloseDiagnosticLog() { Install({}); }
