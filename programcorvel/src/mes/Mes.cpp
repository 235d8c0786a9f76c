/*
 * Delivers the runs' CFX messages to an AMQP broker without making a run wait for the network.
 * ReportRunToMes appends a run's messages to a spool file on the caller's thread; a worker thread
 * runs a Proton container whose handler, Delivery, reads the spool, sends, and keeps in a second
 * file how far the broker has dealt with it. Both sides meet in one Shared object.
 * StartMesReporting creates it and the worker, and StopMesReporting ends the worker. Text for the
 * message log is queued in Shared until MesFrame, called by the program, takes it out.
 */
#include "mes/Mes.h"

#include "mes/CfxMessages.h"
#include "mes/MesSpool.h"
#include "messagelog/DiagnosticLog.h"
#include "messagelog/LogWindow.h"
#include "platform/Paths.h"
#include "record/RecordLocation.h"

#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/delivery_mode.hpp>
#include <proton/error_condition.hpp>
#include <proton/message.hpp>
#include <proton/message_id.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/sender.hpp>
#include <proton/sender_options.hpp>
#include <proton/session.hpp>
#include <proton/ssl.hpp>
#include <proton/tracker.hpp>
#include <proton/transport.hpp>
#include <proton/work_queue.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

MesState Mes;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the delivery thread and the others share, under Mutex; the spool's appends and its
// removal once delivered take turns under SpoolMutex.
struct Shared {
    std::mutex Mutex;
    std::condition_variable Progress;  // a message dealt with, the thread ended
    // Settings, Bounds, Station and the paths are filled before the worker starts and not changed
    // afterwards, which is why some readers use them without the lock. What changes later needs
    // Mutex.
    MesSettings Settings;
    MesState Bounds;
    CfxStation Station;
    std::string SpoolPath, SentPath, SetAsidePath;
    std::size_t Waiting = 0;
    // DownTold marks an outage that was already reported: it limits the warning to one per outage,
    // however many retries fail, and lets the return be told just when the loss was.
    bool Up = false, WasUp = false, DownTold = false, Stopping = false, Ended = false;
    std::string Problem;  // why nothing is delivered now
    SetAsideMessages SetAside;
    std::vector<std::string> Lines;  // for the message log
    std::mutex SpoolMutex;
};

struct Reporting {
    // Outlives StopMesReporting, so that lines queued during the stop still reach MesFrame and the
    // counts can still be read. A new start replaces it; ResetMes drops it.
    std::shared_ptr<Shared> State;
    std::thread Worker;
    bool On = false;
    std::vector<std::shared_ptr<Shared>> Left;  // stopped without waiting for a silent broker
};
Reporting R;

std::string Describe(const proton::error_condition& error) {
    std::string text = error.description();
    if (text.empty()) text = error.name();
    if (text.empty()) text = "the link ended";
    return text;
}

std::string BrokerName(const MesSettings& settings) { return settings.Host + ":" + std::to_string(settings.Port); }

// The delivery: one link at a time, messages sent from the spool in order while the broker
// gives credit (at most Window on their way), the spool's dealt-with offset moved over each
// message the broker accepted or refused, in order. Everything here runs on the container's
// thread.
class Delivery : public proton::messaging_handler {
public:
    explicit Delivery(std::shared_ptr<Shared> shared) : S(std::move(shared)) {
        // Copied once under the lock, so the handlers can use their own copies without taking it.
        std::lock_guard<std::mutex> lock(S->Mutex);
        Settings = S->Settings;
        Bounds = S->Bounds;
        SpoolPath = S->SpoolPath;
        SentPath = S->SentPath;
        SetAsidePath = S->SetAsidePath;
    }

    void on_container_start(proton::container& container) override {
        C = &container;
        FirstId = FirstSpooledId(SpoolPath);
        // Delivery resumes at the offset an earlier session saved. All three offsets start equal:
        // nothing is on its way and nothing is left to save.
        Done = Next = Saved = ReadSentOffset(SentPath, SpoolPath);
        Connect();
        Tick();
    }

    void on_connection_open(proton::connection& connection) override {
        proton::sender_options options;
        // The broker must answer for each message, and those answers are what moves the spool
        // offset. The price is a possible repeat after a lost link, which the receiver can tell by
        // the message's UniqueID.
        options.delivery_mode(proton::delivery_mode::AT_LEAST_ONCE);
        connection.open_sender(Settings.Target, options);
    }

    void on_sender_open(proton::sender& sender) override {
        Out = sender;
        Open = true;
        Linking = false;
        // The pause between attempts starts over here, once the sender is open, and not when the
        // connection opens.
        Backoff = milliseconds(500);
        std::lock_guard<std::mutex> lock(S->Mutex);
        if (S->DownTold)
            S->Lines.push_back("The MES broker " + BrokerName(Settings) + " takes messages again; " +
                               std::to_string(S->Waiting) + " waiting in the spool go now.");
        LOG_INFO("MES: linked to {} for {}", BrokerName(Settings), Settings.Target);
        S->Up = S->WasUp = true;
        S->DownTold = false;
        S->Problem.clear();
    }

    void on_sendable(proton::sender&) override { Pump(); }

    // Accepted and rejected are both final answers, so either lets the spool move on; a rejected
    // message is set aside first.
    void on_tracker_accept(proton::tracker& tracker) override { Settle(tracker, false); }
    void on_tracker_reject(proton::tracker& tracker) override { Settle(tracker, true); }
    // Released or modified: the broker did not take it this time, so it goes again on a new link.
    void on_tracker_release(proton::tracker&) override {
        Drop("the broker gave a message back without taking it");
    }

    void on_sender_error(proton::sender& sender) override {
        Drop("the broker refused the address " + Settings.Target + ": " + Describe(sender.error()));
    }
    // The connection and transport errors just note the reason. The retry is set up when the
    // transport closes and LinkEnded runs, which puts that reason into its warning.
    void on_connection_error(proton::connection& connection) override { Problem(Describe(connection.error())); }
    void on_transport_error(proton::transport& transport) override { Problem(Describe(transport.error())); }
    void on_session_error(proton::session& session) override {
        Drop("the broker refused the address " + Settings.Target + ": " + Describe(session.error()));
    }
    void on_error(const proton::error_condition& error) override { Problem(Describe(error)); }

    void on_transport_close(proton::transport&) override { LinkEnded(); }

private:
    // No link now: what was on its way goes again on the next, after a pause.
    void LinkEnded() {
        Open = Linking = false;
        Flight.clear();
        // Rewinds to the first message not dealt with. With Done at 300 and Next at 900, the next
        // link reads again from 300, including messages the broker took but whose answer was lost.
        Next = Done;
        // Uses the pause before it is doubled: 500 ms after the first failure, then 1000, 2000 and
        // so on up to MaxBackoff.
        RetryAt = Clock::now() + Backoff;
        Backoff = std::min(Backoff * 2, Bounds.MaxBackoff);
        std::lock_guard<std::mutex> lock(S->Mutex);
        S->Up = false;
        if (S->Problem.empty()) S->Problem = "the link ended";
        // During a stop the link's end is expected and brings no warning.
        if (!S->DownTold && !S->Stopping) {
            S->DownTold = true;
            const std::string line = "The MES broker " + BrokerName(Settings) + " can't be reached (" + S->Problem +
                                     "): the runs' messages wait in the spool and go when it is back.";
            LOG_ERROR("MES: {}", line);
            S->Lines.push_back("**WARNING**:" + line);
        }
    }

    struct InFlight {
        proton::binary Tag;
        CfxMessage Message;
        // The spool offset just behind this message, which becomes Done once the message and all
        // before it are settled.
        std::uint64_t End = 0;
        bool Settled = false, Refused = false;
        Clock::time_point Sent;
    };
    // Also bounds how many messages are repeated when a link is lost.
    static constexpr std::size_t Window = 64;

    std::shared_ptr<Shared> S;
    MesSettings Settings;
    MesState Bounds;
    std::string SpoolPath, SentPath, SetAsidePath;
    proton::container* C = nullptr;
    proton::connection Link;
    proton::sender Out;
    bool Open = false, Linking = false;
    // A default StopBy means that no stop has been seen yet; a default RetryAt lets the first
    // attempt go at once.
    Clock::time_point LinkStarted{}, RetryAt{}, StopBy{}, LastSave{};
    milliseconds Backoff{500};
    // Saved <= Done <= Next holds throughout. Saved may lag, which costs repeats after a crash but
    // loses nothing.
    std::uint64_t Done = 0, Next = 0, Saved = 0;  // spool offsets: dealt with, sent up to, kept in the sent file
    std::string FirstId;
    std::deque<InFlight> Flight;

    // Takes S->Mutex, which is not recursive, so it must not be called with that lock held. The
    // same goes for Drop, LinkEnded and SetAside.
    void Problem(const std::string& text) {
        std::lock_guard<std::mutex> lock(S->Mutex);
        S->Problem = text;
    }

    // Ends the link (a new one is made after a pause): what was on its way goes again.
    void Drop(const std::string& why) {
        Problem(why);
        // Closing leads to on_transport_close, and LinkEnded there does the rewind and sets the
        // pause. With no link there is nothing to close.
        if (Linking || Open) Link.close();
    }

    void Connect() {
        try {
            Link = C->connect((Settings.Secure ? "amqps://" : "amqp://") + BrokerName(Settings), LinkOptions());
        } catch (const std::exception& error) {
            // TLS that can't be set up here (a CA file the system can't read, no certificate store).
            Problem(error.what());
            // Called by hand, because an attempt that threw has no transport whose close would
            // call it; without this there would be no pause before the next attempt.
            LinkEnded();
            return;
        }
        // Stays set until the sender is open, so ConnectTimeout covers the connection, the session
        // and the link to the address together.
        Linking = true;
        LinkStarted = Clock::now();
    }

    proton::connection_options LinkOptions() const {
        proton::connection_options options;
        options.idle_timeout(proton::duration(30000));
        options.container_id(S->Station.Handle);
        if (!Settings.User.empty()) {
            options.user(Settings.User);
            options.password(Settings.Password);
            options.sasl_allowed_mechs("PLAIN");
            // Proton refuses PLAIN on an unencrypted link unless this is allowed, so without TLS a
            // user and password work just when PasswordInClear is set.
            options.sasl_allow_insecure_mechs(Settings.PasswordInClear);
        }
        if (Settings.Secure) {
            // VERIFY_PEER_NAME checks the certificate and its host name, for which virtual_host
            // below gives the name; ANONYMOUS_PEER encrypts without that check. An empty CaFile
            // leaves the trust to the system's certificate store.
            const auto mode = Settings.Verify ? proton::ssl::VERIFY_PEER_NAME : proton::ssl::ANONYMOUS_PEER;
            options.ssl_client_options(Settings.CaFile.empty() ? proton::ssl_client_options(mode)
                                                               : proton::ssl_client_options(Settings.CaFile, mode));
            options.virtual_host(Settings.Host);
        }
        return options;
    }

    void Pump() {
        if (!Open) return;
        while (Out.credit() > 0 && Flight.size() < Window) {
            // The smaller of the broker's credit and the room in the window: with credit 100 and
            // 60 messages in flight, 4 are read. The loop's test has already ruled out a negative
            // credit, which the cast would turn into a huge number.
            const std::size_t most = std::min<std::size_t>(static_cast<std::size_t>(Out.credit()), Window - Flight.size());
            auto batch = ReadSpool(SpoolPath, Next, most);
            if (batch.empty()) return;
            for (auto& spooled : batch) {
                InFlight item;
                item.End = Next = spooled.End;
                item.Sent = Clock::now();
                if (spooled.Message.Name.empty()) {
                    item.Settled = true;  // a damaged line: passed over in its turn
                } else {
                    proton::message message(spooled.Message.Json);
                    // The envelope's own UniqueID serves as the AMQP message id, so a repeat
                    // carries the same id as the first sending.
                    message.id(spooled.Message.UniqueId);
                    message.subject(spooled.Message.Name);
                    message.content_type("application/json");
                    message.durable(true);
                    // The tag is how Settle finds this item when the broker's answer comes. The
                    // message is moved into the item last, after its text and ids have been used.
                    item.Tag = Out.send(message).tag();
                    item.Message = std::move(spooled.Message);
                }
                Flight.push_back(std::move(item));
            }
        }
    }

    void Settle(proton::tracker& tracker, bool refused) {
        const proton::binary tag = tracker.tag();
        for (auto& item : Flight)
            if (!item.Settled && item.Tag == tag) {
                item.Settled = true;
                item.Refused = refused;
                break;
            }
        std::size_t dealt = 0;
        // Answers may come in any order, but Done moves just over a settled run at the front. With
        // items ending at 400, 800 and 1200, an answer for 800 moves nothing; one for 400 then
        // takes both off, and Done becomes 800.
        while (!Flight.empty() && Flight.front().Settled) {
            InFlight& item = Flight.front();
            // Before Done passes it, so a refused message is written to the set-aside file before
            // the saved offset can skip it in the spool.
            if (item.Refused) SetAside(item.Message);
            Done = item.End;
            if (!item.Message.Name.empty()) ++dealt;
            Flight.pop_front();
        }
        // Under load the offset is written at most about every 100 ms instead of once per message;
        // when nothing is in flight it is written at once.
        if (Flight.empty() || Clock::now() - LastSave > milliseconds(100)) Save();
        {
            std::lock_guard<std::mutex> lock(S->Mutex);
            S->Waiting -= std::min(S->Waiting, dealt);
            S->Progress.notify_all();
        }
        Pump();  // the window has room again
    }

    void SetAside(const CfxMessage& message) {
        const std::string reason = "refused by the broker " + BrokerName(Settings);
        SetAsideMessage(SetAsidePath, message, reason);
        const std::string line = "The MES broker refused " + message.Name + " " + message.UniqueId +
                                 " for good: it is set aside in " + SetAsidePath + " and the others go on.";
        LOG_ERROR("MES: {}", line);
        std::lock_guard<std::mutex> lock(S->Mutex);
        ++S->SetAside.Count;
        S->SetAside.Reason = reason;
        S->Lines.push_back("**ERROR**:" + line);
    }

    void Save() {
        if (Done == Saved) return;
        // Read late because the spool may have been missing or empty at the start, or removed
        // since. The id is stored beside the offset to tie it to this spool.
        if (FirstId.empty()) FirstId = FirstSpooledId(SpoolPath);
        // If the write fails, Saved keeps its old value, so a later round tries again and
        // RemoveDeliveredSpool leaves the spool alone meanwhile.
        if (WriteSentOffset(SentPath, Done, FirstId)) Saved = Done;
        LastSave = Clock::now();
    }

    // A spool dealt with to its end goes (then its offset), unless a run is appending to it.
    void RemoveDeliveredSpool() {
        if (!Flight.empty() || Done == 0 || Saved != Done) return;
        // Held over both the size check and the removal, so ReportRunToMes can't append a run in
        // between and have it deleted. A size other than Done means there is more to send.
        std::lock_guard<std::mutex> lock(S->SpoolMutex);
        if (SpoolSize(SpoolPath) != Done) return;
        std::error_code error;
        // The spool goes first: were the offset removed first, a crash in between would leave a
        // delivered spool with no record of that. If the removal fails, the offsets stay and it is
        // tried again.
        std::filesystem::remove(std::filesystem::u8path(SpoolPath), error);
        if (error) return;
        std::filesystem::remove(std::filesystem::u8path(SentPath), error);
        Done = Next = Saved = 0;
        FirstId.clear();
    }

    // Every 100 ms on the container: the stop, a new link when it is time, and the link's own
    // round on its work queue (what touches a link must run in its context).
    void Tick() {
        bool stopping;
        {
            std::lock_guard<std::mutex> lock(S->Mutex);
            stopping = S->Stopping;
        }
        const Clock::time_point now = Clock::now();
        if (stopping) {
            // What a link has or is about to take gets the stop's first half to go.
            if (StopBy == Clock::time_point{}) StopBy = now + Bounds.StopWait / 2;
            // Without a link nothing can go out, so the stop doesn't wait; the messages stay in
            // the spool for the next start.
            const bool more = (Linking || Open) && (!Flight.empty() || Next < SpoolSize(SpoolPath));
            if (!more || now >= StopBy) {
                Save();
                RemoveDeliveredSpool();
                if (Linking || Open) Link.work_queue().add([this] { Link.close(); });
                // The return skips the schedule call at the end, so no further tick follows.
                C->stop();
                return;
            }
            Link.work_queue().add([this] { LinkRound(); });
        } else if (!Linking && !Open && now >= RetryAt) {
            Connect();
        } else if (Linking || Open) {
            Link.work_queue().add([this] { LinkRound(); });
        } else {
            Save();
            RemoveDeliveredSpool();
        }
        C->schedule(proton::duration(100), [this] { Tick(); });
    }

    void LinkRound() {
        const Clock::time_point now = Clock::now();
        // A silent broker raises no event, so the timeouts are checked here. Looking at the front
        // item is enough, since it was sent first.
        if (Linking && now - LinkStarted > Bounds.ConnectTimeout) {
            Drop("no answer from the broker within " + std::to_string(Bounds.ConnectTimeout.count() / 1000) + " s");
        } else if (Open && !Flight.empty() && now - Flight.front().Sent > Bounds.SettleTimeout) {
            Drop("the broker did not take a message within " + std::to_string(Bounds.SettleTimeout.count() / 1000) +
                 " s");
        } else {
            // Appending to the spool wakes nobody, and on_sendable reports credit, not new
            // messages. This regular call is what picks up a run reported while the link is idle.
            Pump();
        }
        Save();
        RemoveDeliveredSpool();
    }
};

void WorkerMain(std::shared_ptr<Shared> shared) {
    {
        // The inner block destroys the container and the handler before Ended is set, so whoever
        // waits for Ended finds the delivery already torn down.
        Delivery delivery(shared);
        proton::container container(delivery, shared->Station.Handle);
        // Otherwise the container would end with its last connection, and no tick would be left to
        // make a new one.
        container.auto_stop(false);
        try {
            container.run();
        } catch (const std::exception& error) {
            LOG_ERROR("MES: the delivery ended: {}", error.what());
        }
    }
    std::lock_guard<std::mutex> lock(shared->Mutex);
    shared->Ended = true;
    shared->Up = false;
    shared->Progress.notify_all();
}

std::string SpoolFolder() { return Mes.Folder.empty() ? DirectoryOf(RecordPath()) : Mes.Folder; }

}  // namespace

void StartMesReporting(const MesSettings& settings, const std::string& bench) {
    // Must come first: it joins or detaches an earlier worker, and assigning to a std::thread that
    // is still joinable would terminate the program.
    StopMesReporting();
    if (!settings.On) return;
    auto shared = std::make_shared<Shared>();
    const std::string folder = SpoolFolder();
    auto inFolder = [&](const char* name) { return (std::filesystem::u8path(folder) / name).u8string(); };
    shared->Settings = settings;
    shared->Bounds = Mes;
    shared->Station = {MesHandle(settings, bench), bench};
    shared->SpoolPath = inFolder(MesSpoolName);
    shared->SentPath = inFolder(MesSentName);
    shared->SetAsidePath = inFolder(MesSetAsideName);
    // Counts what lies behind the saved offset, left over from earlier sessions. Done before the
    // worker exists, so nothing moves the offset meanwhile.
    shared->Waiting = CountSpooled(shared->SpoolPath, ReadSentOffset(shared->SentPath, shared->SpoolPath));
    shared->SetAside = LoadSetAsideMessages(shared->SetAsidePath);
    LOG_INFO("MES: reporting to {} ({}) as {}; {} messages wait in {}", settings.Url, settings.Target,
             shared->Station.Handle, shared->Waiting, shared->SpoolPath);
    R.State = shared;
    R.On = true;
    R.Worker = std::thread(WorkerMain, shared);
}

void StopMesReporting() {
    if (!R.On) return;
    std::shared_ptr<Shared> shared = R.State;
    std::unique_lock<std::mutex> lock(shared->Mutex);
    shared->Stopping = true;
    // Blocks the caller for at most StopWait. The predicate is needed because Progress is also
    // notified after each settled message.
    const bool ended = shared->Progress.wait_for(lock, shared->Bounds.StopWait, [&] { return shared->Ended; });
    lock.unlock();
    if (ended) {
        R.Worker.join();
    } else {
        LOG_ERROR("MES: the delivery did not end within {} ms and is left to end by itself", shared->Bounds.StopWait.count());
        // A detached worker holds its own shared_ptr to Shared, so the data it still uses stays
        // alive until it ends.
        R.Worker.detach();
        R.Left.push_back(shared);
    }
    R.On = false;
}

bool MesReportingOn() { return R.On; }

// True means that the messages are in the spool, or that reporting is off; it doesn't mean the
// broker has them. On false a line for the message log is queued and the run is not tried again
// here.
bool ReportRunToMes(const RecordRow& row, const std::string& started) {
    if (!R.On) return true;
    Shared& s = *R.State;
    const std::vector<CfxMessage> messages = RunMessages(row, started, s.Station);
    int error = 0;
    bool appended;
    {
        // SpoolMutex is released before Mutex is taken. No code here holds both, so they can't
        // deadlock; keep it that way.
        std::lock_guard<std::mutex> spool(s.SpoolMutex);
        appended = AppendSpool(s.SpoolPath, messages, error);
    }
    std::lock_guard<std::mutex> lock(s.Mutex);
    if (appended) {
        s.Waiting += messages.size();
    } else {
        s.Lines.push_back("**ERROR**:The MES spool " + s.SpoolPath + " could not take run " + row.RunId +
                          "'s messages (error " + std::to_string(error) + "): the MES does not hear of this run.");
    }
    return appended;
}

void ReportRecoveredRunsToMes() {
    // The row's own time stands in for the start. A failed append is already told by
    // ReportRunToMes, so its result isn't needed.
    for (const auto& row : ProductionRecord.RecoveredRuns) ReportRunToMes(row, row.Time);
}

std::size_t MesWaitingCount() {
    if (!R.State) return 0;
    std::lock_guard<std::mutex> lock(R.State->Mutex);
    return R.State->Waiting;
}

std::string MesNotice() {
    if (!R.On) return {};
    std::lock_guard<std::mutex> lock(R.State->Mutex);
    // Empty until an outage has been reported, so the first moments of connecting after a start
    // show no notice.
    if (R.State->Up || !R.State->DownTold) return {};
    return std::to_string(R.State->Waiting) + " MES messages wait: the broker " + BrokerName(R.State->Settings) +
           " can't be reached (" + R.State->Problem + ")";
}

std::string MesRejectedNotice() {
    // Tests State and not On, so the notice remains after a stop. The count includes messages that
    // were already in the set-aside file at the start.
    if (!R.State) return {};
    std::lock_guard<std::mutex> lock(R.State->Mutex);
    if (R.State->SetAside.Count == 0) return {};
    return std::to_string(R.State->SetAside.Count) + " MES messages were refused by the broker and set aside in " +
           R.State->SetAsidePath + ": " + R.State->SetAside.Reason;
}

void MesFrame() {
    if (!R.State) return;
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(R.State->Mutex);
        // The lines are taken out under the lock and logged after it, so the worker isn't held up
        // by the log. The worker itself doesn't touch MessageLog; it just queues lines.
        lines.swap(R.State->Lines);
    }
    if (MessageLog)
        for (const auto& line : lines) MessageLog->AddLog(line, "");
}

bool MesDelivered(std::chrono::milliseconds limit) {
    if (!R.State) return true;
    std::unique_lock<std::mutex> lock(R.State->Mutex);
    // Blocks the caller for up to limit. Refused messages count as dealt with too, so true doesn't
    // mean that the broker accepted them all.
    return R.State->Progress.wait_for(lock, limit, [] { return R.State->Waiting == 0; });
}

void ResetMes() {
    // First, because the stop still needs R.State, which the next line lets go.
    StopMesReporting();
    R.State.reset();
    Mes = MesState{};
}
