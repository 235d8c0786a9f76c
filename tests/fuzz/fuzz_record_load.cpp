// Any bytes as the production record: the loader never crashes or throws and counts every
// line it could not take; every line the reader takes, written out again, reads back as the
// record keeps its values.
#include "messagelog/LogWindow.h"
#include "record/ProductionRecord.h"
#include "record/RecordCsv.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <unistd.h>

namespace {

std::string Folder() {
    static const std::string folder = [] {
        auto path = std::filesystem::temp_directory_path() / ("corvel-fuzz-record-" + std::to_string(getpid()));
        std::filesystem::create_directories(path);
        return path.string();
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!MessageLog) CreateMessageLog();
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::vector<std::string> values, back;
    std::size_t lines = 0, whole = 0;
    ForEachLine(text, [&](std::string_view line, bool) {
        if (!line.empty()) ++lines;
        if (!ParseCsvLine(line, values)) return;
        if (!line.empty()) ++whole;
        std::string again = CsvLine(values);
        if (again.size() < 2 || again.substr(again.size() - 2) != "\r\n") std::abort();
        if (!ParseCsvLine(std::string_view(again).substr(0, again.size() - 2), back) || back.size() != values.size())
            std::abort();
        for (std::size_t i = 0; i < values.size(); ++i)
            if (back[i] != RecordText(values[i]) || RecordText(back[i]) != back[i]) std::abort();
    });

    ResetProductionRecord();
    ProductionRecord.Folder = Folder();
    std::error_code ignored;
    std::filesystem::remove(DamagedRecordPath(), ignored);  // a cut-off end of the input before goes out there
    std::ofstream(RecordPath(), std::ios::binary | std::ios::trunc) << text;
    if (!LoadProductionRecord()) std::abort();
    // Each damaged line is counted once; whole lines are never counted.
    if (ProductionRecord.SkippedRows < 0 || static_cast<std::size_t>(ProductionRecord.SkippedRows) > lines) std::abort();
    if (static_cast<std::size_t>(ProductionRecord.SkippedRows) < lines - whole) std::abort();
    MessageLog->Clear();
    return 0;
}
