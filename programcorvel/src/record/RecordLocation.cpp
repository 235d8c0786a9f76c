/*
 * Settles the record's folder at the first call and keeps the full path in ProductionRecord.Path,
 * from which the journal's and the damaged file's paths are derived.
 */
#include "record/RecordLocation.h"

#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "record/ProductionRecord.h"

#include <filesystem>
#include <system_error>

namespace {

const char* const RecordName = "KMZ700PRG-record.csv";
const char* const JournalName = "KMZ700PRG-record.journal";
const char* const DamagedName = "KMZ700PRG-record.damaged";

// Called first, this makes the choice itself, through RecordPath.
std::string Beside(const char* name) { return DirectoryOf(RecordPath()) + Platform::PathSeparator + name; }

}  // namespace

std::string RecordPath() {
    if (ProductionRecord.Path.empty()) {
        // A folder set here skips the search and is not created.
        std::string folder = ProductionRecord.Folder;
        if (folder.empty()) {
            std::string beside = ExecutableDirectory();
            std::string state = UserStateFolder();
            std::error_code error;
            // Tested before writability, so an existing record stays in use even where its folder
            // takes no new file; a failed lookup counts as no record.
            if (std::filesystem::exists(beside + Platform::PathSeparator + RecordName, error))
                folder = beside;
            else if (!state.empty() && std::filesystem::exists(state + Platform::PathSeparator + RecordName, error))
                folder = state;
            else if (Platform::FolderTakesNewFile(beside) || state.empty())
                folder = beside;
            else
                folder = state;
            // A failure here goes unreported: the path is still kept and returned.
            if (folder == state) std::filesystem::create_directories(state, error);
        }
        ProductionRecord.Path = folder + Platform::PathSeparator + RecordName;
    }
    return ProductionRecord.Path;
}

std::string JournalPath() { return Beside(JournalName); }

std::string DamagedRecordPath() { return Beside(DamagedName); }
