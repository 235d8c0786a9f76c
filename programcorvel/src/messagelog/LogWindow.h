#pragma once
#include <memory>
#include <string>
#include <vector>

namespace Demo {

struct LogEntry {
    std::string Message;
    std::string Detail;  // shown in the line's tooltip
};

// The on-screen message log. GUI thread only; takes no lock.
class LogWindow {
public:
    std::vector<LogEntry> Entries;
    bool ScrollToBottom = false;  // one-shot request, cleared by every Draw
    // Also given every line added; the command line sets it to show the lines on its console.
    void (*Echo)(const std::string& message) = nullptr;

    void AddLog(const std::string& message, const std::string& detail);
    void Clear();
    void Draw();
};

}  // namespace Demo

// The process's one message log; created by StartUp and kept until process exit.
extern std::shared_ptr<Demo::LogWindow> MessageLog;

// Creates the message log and asks its first Draw to show the newest line.
void CreateMessageLog();
