/*
 * Stores messages as tab-separated lines in a file, reads them back from a byte offset, and keeps
 * in a second file how far they have been dealt with. The reads go through ForEachSpoolLine, which
 * hands out each whole line with the offset just after it; ReadSpool can resume from such an
 * offset, and ReadSentOffset gives one back only if the spool still begins with the same UniqueID.
 * Nothing stays in memory between calls: the files are the only state.
 */
#include "mes/MesSpool.h"

#include "messagelog/DiagnosticLog.h"
#include "platform/Files.h"
#include "record/ProductionRecord.h"
#include "shared/Text.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

const char* const MesSpoolName = "KMZ700PRG-mes.spool";
const char* const MesSentName = "KMZ700PRG-mes.sent";
const char* const MesSetAsideName = "KMZ700PRG-mes.rejected";

namespace {

const char* const LineKind = "cfx";

// Tabs and line breaks separate fields and lines, so one inside a text would split it. JSON allows
// them raw only between tokens, where a blank means the same.
std::string Flat(const std::string& text) {
    std::string flat = text;
    for (char& c : flat)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return flat;
}

// Only the JSON is flattened; UniqueId and Name must come without tabs or line breaks.
std::string SpoolLine(const CfxMessage& message) {
    return std::string(LineKind) + "\t" + message.UniqueId + "\t" + message.Name + "\t" + Flat(message.Json) + "\n";
}

// For "cfx", TAB, "A1", TAB, "N", TAB, "{}" the tabs are at 3, 6 and 8, giving "A1", "N" and "{}".
// An empty field is refused, though the message may be partly filled by then.
bool ParseSpoolLine(std::string_view line, CfxMessage& message) {
    const std::size_t a = line.find('\t');
    if (a == std::string_view::npos || line.substr(0, a) != LineKind) return false;
    const std::size_t b = line.find('\t', a + 1);
    if (b == std::string_view::npos) return false;
    const std::size_t c = line.find('\t', b + 1);
    if (c == std::string_view::npos || c + 1 >= line.size()) return false;
    message.UniqueId = std::string(line.substr(a + 1, b - a - 1));
    message.Name = std::string(line.substr(b + 1, c - b - 1));
    message.Json = std::string(line.substr(c + 1));
    return !message.UniqueId.empty() && !message.Name.empty();
}

// Reads from `offset` in blocks, handing each whole line with the offset after it; stops when
// `visit` says so or at a line without its break.
template <typename Visit>
void ForEachSpoolLine(const std::string& path, std::uint64_t offset, Visit visit) {
    std::ifstream file(std::filesystem::u8path(path), std::ios::binary);
    if (!file) return;
    file.seekg(static_cast<std::streamoff>(offset));
    if (!file) return;
    std::string pending;
    std::uint64_t at = offset;
    char block[64 * 1024];
    // The last, shorter block makes read fail but leaves gcount above 0, so it is still handled.
    while (file.read(block, sizeof(block)) || file.gcount() > 0) {
        pending.append(block, static_cast<std::size_t>(file.gcount()));
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string_view line(pending.data() + start, end - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (!visit(line, at + end + 1)) return;
        }
        // `at` is the file offset of pending's first byte. From offset 100, "ab\ncd" hands out
        // "ab" with 103; then `at` becomes 103 and "cd" waits for the next block.
        at += start;
        pending.erase(0, start);
    }
}

}  // namespace

bool AppendSpool(const std::string& path, const std::vector<CfxMessage>& messages, int& error) {
    std::string text;
    for (const auto& message : messages) text += SpoolLine(message);
    // Without Dropped, the first new line would run on from a cut one and be read as one line with
    // it.
    const Platform::FileResult written = Platform::AppendSynced(path, "", text, Platform::CutLine::Dropped);
    error = written.Error;
    if (!written.Ok()) LOG_ERROR("MES spool {} could not be written: error {}", path, written.Error);
    return written.Ok();
}

std::vector<SpooledMessage> ReadSpool(const std::string& path, std::uint64_t offset, std::size_t most) {
    std::vector<SpooledMessage> read;
    // The visitor adds a line before it checks the count, so 0 would still return one.
    if (most == 0) return read;
    ForEachSpoolLine(path, offset, [&](std::string_view line, std::uint64_t end) {
        SpooledMessage spooled;
        spooled.End = end;
        if (!ParseSpoolLine(line, spooled.Message)) {
            LOG_ERROR("MES spool {}: a damaged line before offset {} is passed over", path, end);
            // The entry stays in the result, emptied of half-parsed fields, so that its End leads
            // past the damage. An empty UniqueId marks it, and it counts towards `most`.
            spooled.Message = CfxMessage{};
        }
        read.push_back(std::move(spooled));
        return read.size() < most;
    });
    return read;
}

std::size_t CountSpooled(const std::string& path, std::uint64_t offset) {
    std::size_t count = 0;
    ForEachSpoolLine(path, offset, [&](std::string_view line, std::uint64_t) {
        CfxMessage message;
        count += ParseSpoolLine(line, message) ? 1 : 0;
        return true;
    });
    return count;
}

std::string FirstSpooledId(const std::string& path) {
    auto first = ReadSpool(path, 0, 1);
    return first.empty() ? std::string() : first.front().Message.UniqueId;
}

std::uint64_t ReadSentOffset(const std::string& sentPath, const std::string& spoolPath) {
    std::ifstream file(std::filesystem::u8path(sentPath), std::ios::binary);
    std::uint64_t offset = 0;
    std::string id;
    // An unreadable offset gives 0: messages may then be sent again, but none is skipped.
    if (!(file >> offset >> id)) return 0;
    if (id != FirstSpooledId(spoolPath)) return 0;
    return std::min(offset, SpoolSize(spoolPath));
}

bool WriteSentOffset(const std::string& sentPath, std::uint64_t offset, const std::string& firstId) {
    const std::string fresh = sentPath + ".new";
    std::error_code error;
    // AppendSynced adds to what is there, so a leftover file's old offset would be read first.
    std::filesystem::remove(std::filesystem::u8path(fresh), error);
    const auto written = Platform::AppendSynced(fresh, "", std::to_string(offset) + " " + firstId + "\n");
    // Renamed only once the text is synced, so the earlier offset stays in force until a complete
    // one replaces it.
    if (written.Ok()) std::filesystem::rename(std::filesystem::u8path(fresh), std::filesystem::u8path(sentPath), error);
    if (!written.Ok() || error) {
        LOG_ERROR("MES spool: {} could not be written (error {})", sentPath, written.Ok() ? error.value() : written.Error);
        return false;
    }
    return true;
}

bool SetAsideMessage(const std::string& path, const CfxMessage& message, const std::string& reason) {
    const auto written =
        Platform::AppendSynced(path, "", LocalTimestamp() + "\t" + Flat(reason) + "\t" + SpoolLine(message),
                               Platform::CutLine::Dropped);
    if (!written.Ok()) LOG_ERROR("MES: {} could not be written: error {}", path, written.Error);
    return written.Ok();
}

SetAsideMessages LoadSetAsideMessages(const std::string& path) {
    SetAsideMessages kept;
    ForEachSpoolLine(path, 0, [&](std::string_view line, std::uint64_t) {
        // npos + 1 wraps to 0, so without the check for a missing first tab the second search
        // would start over at the line's beginning.
        const std::size_t a = line.find('\t'), b = a == std::string_view::npos ? a : line.find('\t', a + 1);
        if (b == std::string_view::npos) return true;
        ++kept.Count;
        kept.Reason = std::string(line.substr(a + 1, b - a - 1));
        return true;
    });
    return kept;
}

std::uint64_t SpoolSize(const std::string& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(std::filesystem::u8path(path), error);
    return error ? 0 : size;
}
