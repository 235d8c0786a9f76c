#include "record/RecordWriter.h"

#include "platform/Files.h"
#include "record/RecordCsv.h"
#include "record/Recovery.h"

#include <filesystem>
#include <system_error>
#include <thread>

namespace {

// How much of the record's end is read to find a cut-off row; more only when it holds no line end.
constexpr std::uint64_t TailWindow = 1 << 20;

std::string Reason(const Platform::FileResult& result) {
    switch (result.Problem) {
    case Platform::FileProblem::InUse: return "the record is open in another program";
    case Platform::FileProblem::ReadOnly: return "the record is read-only";
    case Platform::FileProblem::DiskFull: return "the disk is full";
    case Platform::FileProblem::Missing: return "the record's folder is missing";
    default: return "the record cannot be written (error " + std::to_string(result.Error) + ")";
    }
}

// One job's work on the writer's own state; what it has to say goes to `notices`.
struct Work {
    RecordWriter& Writer;
    const WriterJob& Job;
    std::vector<WriterNotice>& Notices;
    WriterReport& Own = Writer.Own;

    void Say(bool error, std::string log, std::string line = {}) {
        Notices.push_back({error, std::move(log), std::move(line)});
    }

    // The journal goes once nothing waits in it and no run's entry is open.
    void TidyJournal() {
        std::lock_guard<std::mutex> lock(Writer.JournalMutex);
        if (!Own.Waiting.empty() || Writer.OpenEntries > 0) return;
        // Only the journal itself: a folder of its name stays, and so runs stay refused.
        std::error_code ignored;
        if (std::filesystem::is_regular_file(Job.Files.Journal, ignored)) std::filesystem::remove(Job.Files.Journal, ignored);
    }

    // Rows kept only in memory go into the journal once it can take them.
    void JournalWhatWaitsInMemory() {
        std::lock_guard<std::mutex> lock(Writer.JournalMutex);
        for (auto& row : Own.Waiting)
            if (!row.Journaled) row.Journaled = Platform::AppendSynced(Job.Files.Journal, "", row.Line, Platform::CutLine::Dropped).Ok();
    }

    // A record cut off while a row was written ends in a fragment that would swallow the next
    // rows for other readers: it is kept whole beside the record, then cut off it.
    bool MoveOutDamagedTail() {
        std::error_code error;
        std::uint64_t size = std::filesystem::file_size(Job.Files.Record, error);
        if (error == std::errc::no_such_file_or_directory) {
            Own.DamagedTail = false;
            return true;
        }
        std::string end;
        std::size_t start = std::string::npos;
        if (!error && Platform::ReadTail(Job.Files.Record, std::min(size, TailWindow), end)) {
            start = DamagedTailStart(end);
            if (start == 0 && end.size() < size && Platform::ReadTail(Job.Files.Record, size, end))
                start = DamagedTailStart(end);
        } else {
            Own.WaitReason = Reason({Platform::FileProblem::Other, error ? error.value() : 0});
            return false;
        }
        if (start == std::string::npos) {
            Own.DamagedTail = false;
            return true;
        }
        std::uint64_t keep = size - (end.size() - start);
        std::error_code missing;
        std::uint64_t kept = std::filesystem::file_size(Job.Files.Damaged, missing);
        auto saved = Platform::AppendSynced(Job.Files.Damaged, "", end.substr(start));
        auto cut = saved.Ok() ? Platform::TruncateSynced(Job.Files.Record, keep) : saved;
        // The side file gets the fragment once: a cut that failed takes it back for the next try.
        if (saved.Ok() && !cut.Ok()) {
            if (missing)
                std::filesystem::remove(Job.Files.Damaged, missing);
            else
                Platform::TruncateSynced(Job.Files.Damaged, kept);
        }
        if (!cut.Ok()) {
            // Said once, not at every retry.
            if (Reason(cut) != Own.WaitReason)
                Say(true, "Production record " + Job.Files.Record + ": its cut-off end could not be moved out (" +
                              Reason(cut) + ")");
            Own.WaitReason = Reason(cut);
            return false;
        }
        Own.DamagedTail = false;
        Say(true, "Production record " + Job.Files.Record + ": a cut-off row at its end was moved to " + Job.Files.Damaged,
            "**WARNING**:The production record ended in a row cut off while it was written: it was moved to " +
                Job.Files.Damaged + ", and " + Job.Files.Record + " ends with its last whole row again.");
        return true;
    }

    // The waiting rows into the record, in order, in one append; the journal goes after them.
    void Move() {
        if (Own.DamagedTail && !MoveOutDamagedTail()) {
            JournalWhatWaitsInMemory();
            return;
        }
        if (!Own.Waiting.empty()) {
            std::string text;
            for (const auto& row : Own.Waiting) text += row.Line;
            auto result = Platform::AppendSynced(Job.Files.Record, RecordStart(), text);
            if (!result.Ok()) {
                Own.WaitReason = Reason(result);
                JournalWhatWaitsInMemory();
                return;
            }
            std::size_t count = Own.Waiting.size();
            Say(false,
                std::to_string(count) + " waiting rows were moved into the production record " + Job.Files.Record,
                "**INFO**:The " + std::to_string(count) +
                    (count == 1 ? " row that waited is" : " rows that waited are") + " now in the production record.");
            Own.Waiting.clear();
            Own.WaitReason.clear();
        }
        TidyJournal();
    }

    void CloseEntry() {
        if (!Job.EndsEntry) return;
        std::lock_guard<std::mutex> lock(Writer.JournalMutex);
        --Writer.OpenEntries;
    }

    // The run's row: into the record, else (or while rows wait before it) into the journal.
    void Row() {
        bool behind = !Own.Waiting.empty() || Own.DamagedTail;
        if (!behind) {
            auto result = Platform::AppendSynced(Job.Files.Record, RecordStart(), Job.Line);
            if (result.Ok()) {
                Own.LastRowStored = true;
                CloseEntry();
                TidyJournal();
                return;
            }
            Own.WaitReason = Reason(result);
        }
        bool journaled;
        {
            std::lock_guard<std::mutex> lock(Writer.JournalMutex);
            journaled = Platform::AppendSynced(Job.Files.Journal, "", Job.Line, Platform::CutLine::Dropped).Ok();
        }
        CloseEntry();
        Own.Waiting.push_back({Job.Line, journaled});
        Own.LastRowStored = journaled;
        Say(true, "Production record " + Job.Files.Record + " could not be written (" + Own.WaitReason +
                      "); the row waits" + (journaled ? " in " + Job.Files.Journal : " in memory only"));
        if (!journaled) {
            Say(true, {},
                "**FAILURE**:The production record and its journal could not be written: " + Job.Files.Record +
                    ". The run's row is kept only while the tool runs.");
            return;
        }
        if (behind)
            Move();
        else
            Say(true, {},
                "**WARNING**:The production record could not be written: " + Job.Files.Record + " (" + Own.WaitReason +
                    "). The row waits in " + Job.Files.Journal + " and goes into the record as soon as it can be written.");
    }

    void Run() {
        bool writes = Job.What == WriterJob::Kind::Row || !Own.Waiting.empty() || Own.DamagedTail;
        if (writes && Job.Before) Job.Before();
        if (Job.What == WriterJob::Kind::Row)
            Row();
        else
            Move();
    }
};

void RunAndReport(RecordWriter& writer, const WriterJob& job) {
    std::vector<WriterNotice> notices;
    Work{writer, job, notices}.Run();
    std::lock_guard<std::mutex> lock(writer.Mutex);
    writer.Reported = writer.Own;
    ++writer.Version;
    for (auto& notice : notices) writer.Notices.push_back(std::move(notice));
}

void Serve(const std::shared_ptr<RecordWriter>& writer) {
    std::unique_lock<std::mutex> lock(writer->Mutex);
    while (true) {
        writer->Changed.wait(lock, [&] { return writer->Stop || !writer->Jobs.empty(); });
        if (writer->Jobs.empty()) return;
        WriterJob job = std::move(writer->Jobs.front());
        writer->Jobs.pop_front();
        writer->Busy = true;
        lock.unlock();
        RunAndReport(*writer, job);
        lock.lock();
        writer->Busy = false;
        writer->Changed.notify_all();
    }
}

}  // namespace

std::string RecordStart() { return Utf8Bom + CsvLine(RecordColumnNames()); }

void Enqueue(const std::shared_ptr<RecordWriter>& writer, WriterJob job) {
    std::lock_guard<std::mutex> lock(writer->Mutex);
    writer->Jobs.push_back(std::move(job));
    if (!writer->Started) {
        writer->Started = true;
        // Detached, holding the writer: a tool that ends while a write stalls is not held by it.
        std::thread([writer] { Serve(writer); }).detach();
    }
    writer->Changed.notify_all();
}

void RunNow(RecordWriter& writer, const WriterJob& job) { RunAndReport(writer, job); }

void WaitIdle(RecordWriter& writer) {
    std::unique_lock<std::mutex> lock(writer.Mutex);
    writer.Changed.wait(lock, [&] { return writer.Jobs.empty() && !writer.Busy; });
}

bool WaitIdleFor(RecordWriter& writer, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(writer.Mutex);
    return writer.Changed.wait_for(lock, bound, [&] { return writer.Jobs.empty() && !writer.Busy; });
}

bool IsIdle(RecordWriter& writer) {
    std::lock_guard<std::mutex> lock(writer.Mutex);
    return writer.Jobs.empty() && !writer.Busy;
}

void StopWriter(RecordWriter& writer) {
    std::lock_guard<std::mutex> lock(writer.Mutex);
    writer.Stop = true;
    writer.Changed.notify_all();
}
