#include "record/ProductionRecord.h"

#include "messagelog/DiagnosticLog.h"
#include "messagelog/LogWindow.h"
#include "platform/Process.h"
#include "shell/Paths.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

ProductionRecordState ProductionRecord;

const char* const ResultVerified = "verified";
const char* const ResultFailedVerification = "failed verification";
const char* const ResultRefused = "refused";
const char* const ResultNotReadBack = "not read back";
const char* const ResultNotWritten = "not written";
const char* const OutcomeProgrammed = "programmed";
const char* const OutcomeFailedVerification = "failed verification";
const char* const OutcomeRefused = "refused";
const char* const OutcomeStopped = "stopped";
const char* const OutcomeNothingToWrite = "nothing to write";
const char* const ValueNotRead = "(could not be read)";

namespace {

// clang-format off
const std::array<const char*, 15> Header = {
    "time", "host", "guid", "name", "ip",
    "model read", "serial read", "model sent", "serial sent", "model read back",
    "serial read back", "model result", "serial result", "outcome", "failure line"};
// clang-format on

std::vector<std::string> Fields(const RecordRow& row) {
    return {row.Time,           row.Host,        row.Guid,         row.Name,       row.Ip,
            row.ModelRead,      row.SerialRead,  row.ModelSent,    row.SerialSent, row.ModelReadBack,
            row.SerialReadBack, row.ModelResult, row.SerialResult, row.Outcome,    row.FailureLine};
}

void Index(const std::string& serial, VerifiedUnit unit) {
    ProductionRecord.VerifiedSerials[serial].push_back(std::move(unit));
}

void ReportWriteFailure(const std::string& path, int error) {
    MessageLog->AddLog("**WARNING**:The production record could not be written: " + path, "");
    LOG_ERROR("Production record {} could not be written: {}", path, std::strerror(error));
}

}  // namespace

std::string RecordPath() {
    const std::string name = "KMZ700PRG-record.csv";
    if (ProductionRecord.Path.empty())
        ProductionRecord.Path = ProductionRecord.Folder.empty()
                                    ? WritableFilePath(name)
                                    : ProductionRecord.Folder + Platform::PathSeparator + name;
    return ProductionRecord.Path;
}

std::string LocalTimestamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!Platform::LocalTime(now, local)) return {};
    // mktime reads its argument as local time, so the UTC fields read that way are off by the
    // zone offset (DST taken from the local reading).
    std::tm utc = *std::gmtime(&now);
    utc.tm_isdst = local.tm_isdst;
    std::tm localCopy = local;
    long offset = static_cast<long>(std::difftime(std::mktime(&localCopy), std::mktime(&utc)));
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    char zone[8];
    long minutes = (offset < 0 ? -offset : offset) / 60;
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return std::string(text) + zone;
}

std::string CsvLine(const std::vector<std::string>& fields) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) line += ',';
        const std::string& field = fields[i];
        if (field.find_first_of(",\"\r\n") == std::string::npos) {
            line += field;
            continue;
        }
        line += '"';
        for (char c : field) {
            if (c == '"') line += '"';
            line += c;
        }
        line += '"';
    }
    return line + "\r\n";
}

void ForEachCsvRow(const std::string& text, const std::function<void(const std::vector<std::string>&)>& row) {
    std::vector<std::string> fields;
    std::size_t used = 0;  // fields of the current row; the vector's strings are reused
    auto next = [&]() -> std::string& {
        if (used == fields.size()) fields.emplace_back();
        std::string& field = fields[used++];
        field.clear();
        return field;
    };
    auto endRow = [&] {
        fields.resize(used);
        row(fields);
        used = 0;
    };
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        std::string& field = next();
        if (text[i] == '"') {
            // Quoted: up to the lone quote; a doubled quote stands for one.
            ++i;
            while (i < size) {
                std::size_t quote = text.find('"', i);
                if (quote == std::string::npos) quote = size;
                field.append(text, i, quote - i);
                i = quote + 1;
                if (i < size && text[i] == '"') {
                    field += '"';
                    ++i;
                } else {
                    break;
                }
            }
        }
        std::size_t end = text.find_first_of(",\r\n", i);
        if (end == std::string::npos) end = size;
        field.append(text, i, end - i);
        i = end;
        if (i < size && text[i] == ',') {
            ++i;
            if (i == size) next();  // a last, empty field
            continue;
        }
        if (i < size && text[i] == '\r') ++i;
        if (i < size && text[i] == '\n') ++i;
        endRow();
    }
    if (used) endRow();
}

bool LoadProductionRecord() {
    ProductionRecord.VerifiedSerials.clear();
    std::string path = RecordPath();
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) {
        std::FILE* probe = std::fopen(path.c_str(), "rb");
        if (!probe && errno == ENOENT) return true;  // no run recorded yet
        if (probe) std::fclose(probe);
        LOG_ERROR("Production record {} could not be read", path);
        return false;
    }
    std::string content(static_cast<std::size_t>(file.tellg()), '\0');
    file.seekg(0);
    file.read(content.data(), static_cast<std::streamsize>(content.size()));
    // A row is about 170 bytes: room for every serial at once instead of rehashing on the way.
    ProductionRecord.VerifiedSerials.reserve(content.size() / 128);
    // Columns are found by their header names, so rows of a later layout still count.
    int time = -1, guid = -1, name = -1, serial = -1, result = -1;
    bool header = true;
    ForEachCsvRow(content, [&](const std::vector<std::string>& fields) {
        if (header) {
            header = false;
            for (int i = 0; i < static_cast<int>(fields.size()); ++i) {
                const std::string& title = fields[static_cast<std::size_t>(i)];
                if (title == "time") time = i;
                if (title == "guid") guid = i;
                if (title == "name") name = i;
                if (title == "serial read back") serial = i;
                if (title == "serial result") result = i;
            }
            return;
        }
        int last = std::max({time, guid, name, serial, result});
        if (time < 0 || guid < 0 || name < 0 || serial < 0 || result < 0 || last >= static_cast<int>(fields.size()))
            return;
        if (fields[static_cast<std::size_t>(result)] != ResultVerified) return;
        Index(fields[static_cast<std::size_t>(serial)],
              {fields[static_cast<std::size_t>(guid)], fields[static_cast<std::size_t>(name)],
               fields[static_cast<std::size_t>(time)]});
    });
    return true;
}

bool AppendRecordRow(const RecordRow& row) {
    std::string path = RecordPath();
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (!file) {
        ReportWriteFailure(path, errno);
        return false;
    }
    std::string text;
    // Append mode starts at the end: position 0 means a new, empty file.
    std::fseek(file, 0, SEEK_END);
    if (std::ftell(file) == 0) text = CsvLine(std::vector<std::string>(Header.begin(), Header.end()));
    text += CsvLine(Fields(row));
    bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size() && Platform::SyncFile(file);
    int error = errno;
    if (std::fclose(file) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        ReportWriteFailure(path, error);
        return false;
    }
    if (row.SerialResult == ResultVerified) Index(row.SerialReadBack, {row.Guid, row.Name, row.Time});
    return true;
}

const VerifiedUnit* VerifiedElsewhere(const std::string& serial, const std::string& guid) {
    auto known = ProductionRecord.VerifiedSerials.find(serial);
    if (known == ProductionRecord.VerifiedSerials.end()) return nullptr;
    for (auto unit = known->second.rbegin(); unit != known->second.rend(); ++unit)
        if (unit->Guid != guid) return &*unit;
    return nullptr;
}

void ResetProductionRecord() { ProductionRecord = ProductionRecordState{}; }
