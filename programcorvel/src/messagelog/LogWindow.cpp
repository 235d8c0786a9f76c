/*
 * Keeps the message log's lines in memory until Clear, and creates the shared window.
 */
#include "messagelog/LogWindow.h"

#include "shared/Glyphs.h"

std::shared_ptr<Demo::LogWindow> MessageLog;

namespace Demo {

void LogWindow::AddLog(const std::string& message, const std::string& detail) {
    NoteText(message);
    NoteText(detail);
    Entries.push_back({message, detail});
    // Echo gets the message without its detail.
    if (Echo) Echo(message);
}

void LogWindow::Clear() { Entries.clear(); }

}  // namespace Demo

void CreateMessageLog() {
    MessageLog = std::make_shared<Demo::LogWindow>();
    MessageLog->ScrollToBottom = true;
}
