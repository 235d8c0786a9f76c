/*
 * Runs the thread that alone talks to the register's database, while other threads reach it
 * through the mutex-guarded Shared state. WorkerMain takes a pending live request first, otherwise
 * the oldest entry of the outbox, and connects and prepares the schema when needed. Network work
 * is done with the mutex released; results go back under it and are announced through Progress. A
 * lost or late register leaves the entry in the outbox for a later try, a rejected entry is set
 * aside, and a refusal over the link's settings or a too new schema ends the thread.
 */
#include "register/RegisterWorker.h"

#include "messagelog/DiagnosticLog.h"
#include "record/ProductionRecord.h"
#include "register/RegisterDb.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace RegisterWorker {

namespace {

using Fields = JournalEntry;

std::string Describe(const Shared& s, const Odbc::Outcome& outcome) {
    // Driver messages can repeat parts of the connection string, so the password is masked before
    // the text goes anywhere.
    return WithoutPassword(outcome.State + ": " + outcome.Message, s.Settings);
}

void NoteDown(Shared& s, const Odbc::Outcome& problem) {
    // Locks the mutex itself, so it must be called without it; std::mutex can't be locked twice by
    // one thread.
    std::lock_guard<std::mutex> lock(s.Mutex);
    // SQLSTATE class 28 means that the login was refused, which the user can mend in the settings.
    std::string text = problem.State.rfind("28", 0) == 0
                           ? "the register refused the login (" + Describe(s, problem) + ")"
                           : Describe(s, problem);
    // Retries repeat the same failure, so it is logged again only when its text changes, and the
    // user is told once an outage.
    if (s.Up || !s.ReportedDown || text != s.Problem) {
        LOG_ERROR("Serial register: {}", text);
        if (s.Up || !s.ReportedDown)
            s.Messages.push_back("**WARNING**:The serial register can't be used: " + text +
                                 ". Only this bench's record is checked; runs wait in " + s.JournalPath +
                                 " for the register. Settings: " + s.Settings.Path);
        s.ReportedDown = true;
    }
    // Keeps the time at which the outage began; later failures of the same outage don't move it.
    if (s.Up || s.DownSince.empty()) s.DownSince = LocalTimestamp();
    s.Up = false;
    s.Problem = text;
    s.RetryAt = Clock::now() + s.RetryInterval;
}

void NoteUp(Shared& s) {
    std::lock_guard<std::mutex> lock(s.Mutex);
    if (!s.Up) {
        LOG_INFO("Serial register reached");
        // Good news is shown only to a user who was told of the outage; a first successful
        // connection is just logged.
        if (s.ReportedDown) s.Messages.push_back("**INFO**:The serial register can be reached again.");
    }
    s.Up = true;
    s.ReportedDown = false;
    s.Problem.clear();
    s.DownSince.clear();
}

// Once a connection: whether the link is encrypted, as PostgreSQL sees it; a server without
// that view says nothing.
void NoteLink(const Shared& s, Odbc::Connection& connection) {
    Odbc::Rows rows;
    Odbc::Outcome asked = Odbc::Execute(
        connection, "SELECT ssl, version, cipher FROM pg_stat_ssl WHERE pid = pg_backend_pid()", {}, &rows);
    // Closes the transaction the question opened, also after an error, so the schema work starts
    // on a clean one.
    Odbc::Rollback(connection);
    if (!asked.Ok || rows.size() != 1 || rows[0].size() != 3) return;
    const std::string& ssl = rows[0][0];
    // The driver may hand a boolean over as 1, t or true.
    if (ssl == "1" || ssl == "t" || ssl == "true")
        LOG_INFO("Serial register link encrypted ({}, {}); tls = {}", rows[0][1], rows[0][2], TlsWord(s.Settings.Tls));
    else
        LOG_INFO("Serial register link not encrypted; tls = {}", TlsWord(s.Settings.Tls));
}

// A connection refused for the link's settings rather than for want of a server: with tls
// require or verify-full, the driver's TLS reasons (a certificate from another CA or for
// another name, a server without TLS), but not a link that broke under TLS; with tls off, a
// server that lets in only encrypted links. Empty for any other refusal.
std::string TlsRefusal(const Shared& s, const Odbc::Outcome& outcome) {
    // Judged by the wording of the message. Under Require, "server does not support SSL" is a
    // refusal and ends the worker, while "SSL SYSCALL error" is a broken link that is tried again
    // later.
    const std::string& reason = outcome.Message;
    auto says = [&](const char* text) { return reason.find(text) != std::string::npos; };
    const RegisterTls tls = s.Settings.Tls;
    std::string what;
    if ((tls == RegisterTls::Require || tls == RegisterTls::VerifyFull) && !says("SSL SYSCALL") &&
        (says("certificate") || says("SSL")))
        what = "the serial register's server was refused with tls = " + std::string(TlsWord(tls));
    else if (tls == RegisterTls::Off && says("no encryption"))
        what = "the serial register's server refused a link without encryption (tls = off)";
    if (what.empty()) return {};
    std::string text = "The settings file " + s.Settings.Path + ": " + what + " (" + Describe(s, outcome) + ")";
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// Once a start: columns the tables lack or hold narrower, named with the statement that mends them.
void CheckColumns(Shared& s, Odbc::Connection& connection) {
    {
        // The flag is set before the check runs, and the lock is given back because the check asks
        // the server. A check that fails is therefore not repeated on the next connection.
        std::lock_guard<std::mutex> lock(s.Mutex);
        if (s.ColumnsChecked) return;
        s.ColumnsChecked = true;
    }
    auto problems = RegisterColumnProblems(connection);
    std::lock_guard<std::mutex> lock(s.Mutex);
    for (const auto& statement : problems) {
        LOG_ERROR("Serial register: a column the tool writes is missing or too narrow; have it mended with: {}",
                  statement);
        s.Messages.push_back("**WARNING**:The serial register's tables do not take all the tool writes: have them "
                             "mended with: " + statement);
    }
}

// An entry dealt with: out of the journal; one the server rejected is set aside.
void Finish(Shared& s, const Fields& entry, const Odbc::Outcome& outcome) {
    std::lock_guard<std::mutex> lock(s.Mutex);
    if (s.Left) return;
    // Looked up again by kind and run id, because the mutex was free during delivery and the
    // outbox may have changed since.
    auto at = std::find_if(s.Outbox.begin(), s.Outbox.end(),
                           [&](const Fields& waiting) { return waiting[0] == entry[0] && waiting[1] == entry[1]; });
    if (at == s.Outbox.end()) return;
    s.Outbox.erase(at);
    if (!outcome.Ok) {
        std::string reason = WithoutPassword(outcome.Message, s.Settings);
        // Written before the journal is touched, so a stop in between leaves the entry in both
        // files rather than in neither.
        SetAsideEntry(s.SetAsidePath, entry, outcome.State, reason);
        LOG_ERROR("Serial register: the {} entry of run {} was rejected ({}: {}); it is set aside in {}", entry[0],
                  entry[1], outcome.State, reason, s.SetAsidePath);
        ++s.SetAside.Count;
        s.SetAside.Reason = outcome.State + ": " + reason;
        NoteSetAsideSerial(s.SetAside, entry[2]);
    }
    // With nothing waiting the whole journal can go; otherwise a done line naming the kind and the
    // run marks this entry as dealt with.
    if (s.Outbox.empty()) {
        std::error_code ignored;
        std::filesystem::remove(s.JournalPath, ignored);
    } else {
        AppendJournal(s.JournalPath, {KindDone, entry[0], entry[1]});
    }
    s.Progress.notify_all();
}

Odbc::Outcome DeliverEntry(Shared& s, Odbc::Connection& connection, const Fields& entry) {
    if (entry[0] == KindReserve) {
        RegisterDbAnswer reserved = ReserveInRegister(connection, ReservationOf(entry));
        // A serial taken by another run is still an answer: Db is Ok, so the entry leaves the
        // journal and only the log tells of it.
        if (reserved.Db.Ok && reserved.Answer.Reply == RegisterReply::Held)
            LOG_ERROR("Serial register: the waiting reservation of serial {} (run {}) found it taken: {}", entry[2],
                      entry[1], HolderText(reserved.Answer.Holder));
        return reserved.Db;
    }
    DeliveredOutcome delivered = DeliverOutcome(connection, entry);
    // A conflict counts once, when the run's row goes in (or is rejected and set aside).
    if (!delivered.Db.Passing() && !delivered.InAlready && !delivered.Conflict.empty()) {
        const std::string &runId = entry[1], &serial = entry[2], &state = entry[3];
        const std::string &guid = entry[OutcomeHead + 2], &name = entry[OutcomeHead + 3];
        LOG_ERROR("Serial register conflict: serial {} of run {} ({}, GUID {}, {}): {}", serial, runId, name, guid,
                  state, delivered.Conflict);
        // A serial whose run failed is logged only; the others are also kept in Conflicts and
        // shown to the user.
        if (state != SerialFailed) {
            std::string text = "Serial number " + serial + " went into " + name + " (GUID " + guid + ") on " +
                               entry[OutcomeHead] + " while the serial register could not be reached, but " +
                               delivered.Conflict;
            std::lock_guard<std::mutex> lock(s.Mutex);
            s.Conflicts.push_back({runId, guid, serial, text});
            s.Messages.push_back("**WARNING**:Serial register conflict: " + text);
        }
    }
    return delivered.Db;
}

// Delivers one entry: not Ok only when the register is lost or late (the entry stays first
// in line); an entry the server rejects otherwise is set aside and the rest go on.
Odbc::Outcome DeliverOne(Shared& s, Odbc::Connection& connection, const Fields& entry) {
    Odbc::Outcome outcome = DeliverEntry(s, connection, entry);
    // Must come before Finish, which would set the entry aside for any outcome that isn't Ok, even
    // a mere loss of the connection.
    if (outcome.Passing()) return outcome;
    Finish(s, entry, outcome);
    return {};
}

// A live request, before the journal's backlog; a reservation after the journal's own
// reservations of the same serial, which were made first.
RegisterDbAnswer Serve(Shared& s, Odbc::Connection& connection, const Request& request) {
    RegisterDbAnswer served;
    if (request.Reserve) {
        std::vector<Fields> earlier;
        {
            // The matching entries are copied, since delivering them needs the mutex free and
            // Finish erases them from the outbox.
            std::lock_guard<std::mutex> lock(s.Mutex);
            for (const auto& entry : s.Outbox)
                if (entry[0] == KindReserve && entry[2] == request.Args[2]) earlier.push_back(entry);
        }
        for (const auto& entry : earlier) {
            served.Db = DeliverOne(s, connection, entry);
            // An earlier reservation that couldn't be delivered holds this one back; sent now, it
            // would overtake the older claim on the serial.
            if (!served.Db.Ok) return served;
        }
        served = ReserveInRegister(connection, ReservationOf(request.Args));
    } else {
        served = QueryRegister(connection, request.Args[0], request.Args[1]);
    }
    // A statement the server rejected is turned into a Rejected answer and Db is reset to Ok, so
    // the loop doesn't take it for trouble with the connection.
    if (!served.Db.Ok && !served.Db.Passing()) {
        served.Answer = {RegisterReply::Rejected, {}, Describe(s, served.Db)};
        LOG_ERROR("Serial register: the {} of serial {} was refused: {}", request.Reserve ? "reservation" : "question",
                  request.Reserve ? request.Args[2] : request.Args[0], served.Answer.Problem);
        served.Db = {};  // the register answered
    }
    return served;
}

}  // namespace

// The thread's own shared_ptr keeps the state alive until it returns. The mutex is held at the top
// of each turn and whenever the loop is left.
void WorkerMain(std::shared_ptr<Shared> shared) {
    Shared& s = *shared;
    Odbc::Connection connection;
    bool schemaReady = false;
    std::unique_lock<std::mutex> lock(s.Mutex);
    s.Active = connection.Active;
    while (!s.Left) {
        // RetryAt holds back only the backlog and a poke; a pending request is served at once,
        // even shortly after a failure.
        bool due = (!s.Outbox.empty() || s.Poke) && Clock::now() >= s.RetryAt;
        if (!s.Pending && !due) {
            // Stopping takes effect only when nothing can be done now. Entries that are due are
            // still sent, but those waiting for RetryAt stay in the journal and don't hold up the
            // end.
            if (s.Stopping) break;
            if (!s.Outbox.empty() || s.Poke)
                s.Wake.wait_until(lock, s.RetryAt);
            else
                s.Wake.wait(lock);
            continue;
        }
        s.Poke = false;
        std::optional<Request> request;
        // Moves the request out and leaves Pending empty, so a new one can be placed while this
        // one is served.
        request.swap(s.Pending);
        s.ServingTicket = request ? request->Ticket : 0;
        // Copied under the mutex, because the connection is made after it is released.
        const std::string connectionString = s.Settings.ConnectionString;
        const int timeout = s.TimeoutSeconds;
        lock.unlock();

        Odbc::Outcome state;
        std::string refusal;  // the register must not be used: the worker ends
        // A new connection has its schema checked again. On an open one this block is skipped, and
        // state stays Ok from its default.
        if (!connection.Handle) {
            schemaReady = false;
            state = Odbc::Connect(connection, connectionString, timeout);
            if (state.Ok) NoteLink(s, connection);
            refusal = state.Ok ? std::string() : TlsRefusal(s, state);
        }
        // A reservation waits as long as the settings let it, from the first statement on.
        connection.TimeoutSeconds = request ? std::max(timeout, request->TimeoutSeconds) : timeout;
        // Stays false after a failure, so the next turn tries the schema again on the same
        // connection if that is still open.
        if (state.Ok && !schemaReady) {
            state = EnsureRegisterSchema(connection);
            schemaReady = state.Ok;
            if (schemaReady) CheckColumns(s, connection);
            if (state.State == SchemaTooNewState) refusal = "Serial register: " + state.Message;
        }
        // Trying again can't help here, so the reason is published, a waiting request gets its
        // answer and the loop ends.
        if (!refusal.empty()) {
            LOG_ERROR("{}", refusal);
            const bool linkRefused = state.State != SchemaTooNewState;
            lock.lock();
            s.SettingsProblem = refusal;
            s.LinkRefused = linkRefused;
            s.Messages.push_back(
                "**WARNING**:" + refusal +
                (!linkRefused ? ". The serial register is not used; only this bench's record is checked."
                 : s.Settings.OfflineJournal
                     ? ". Runs are checked against this bench's record only; their reservations wait in the journal "
                       "until the settings are mended."
                     : ". No run writes a serial until the settings are mended (offline = refuse)."));
            ++s.Attempts;
            if (request) s.AnsweredTicket = request->Ticket;
            // A refused link counts as Unreachable, a schema that is too new as Rejected.
            if (request) s.Answer = {linkRefused ? RegisterReply::Unreachable : RegisterReply::Rejected, {}, refusal};
            s.ServingTicket = 0;
            s.Progress.notify_all();
            break;
        }
        // The answer for a request that never got as far as Serve, because the connection or the
        // schema step failed.
        RegisterAnswer answer{state.Late() ? RegisterReply::Late : RegisterReply::Unreachable, {}, {}};
        bool connected = state.Ok;
        if (connected) {
            if (request) {
                RegisterDbAnswer served = Serve(s, connection, *request);
                state = served.Db;
                answer = served.Db.Ok ? served.Answer
                                      : RegisterAnswer{served.Db.Lost() ? RegisterReply::Unreachable : RegisterReply::Late,
                                                       {},
                                                       {}};
            } else {
                // One entry a turn, so a live request waits for at most the delivery under way and
                // not for the whole backlog. After a poke with an empty outbox, nothing is sent
                // beyond the connection and schema steps.
                Fields entry;
                {
                    std::lock_guard<std::mutex> guard(s.Mutex);
                    if (!s.Outbox.empty()) entry = s.Outbox.front();
                }
                if (!entry.empty()) state = DeliverOne(s, connection, entry);
            }
        }
        // Only a lost link is closed, which makes the next turn connect anew. A setup that failed
        // without being late also counts as down; a late one counts as reachable.
        if (state.Lost() || (!connected && !state.Late())) {
            if (state.Lost()) Odbc::Disconnect(connection);
            NoteDown(s, state);
        } else {
            NoteUp(s);
            if (!state.Ok) {  // late or passing: the register is there; try again shortly
                // Without this pause an entry that keeps coming back late would be due again at
                // once, and the loop would spin.
                std::lock_guard<std::mutex> guard(s.Mutex);
                s.RetryAt = Clock::now() + s.RetryInterval;
            }
        }

        lock.lock();
        ++s.Attempts;
        // Ticket and answer are set under one lock, before the notification, so a waiter that
        // finds its ticket also finds the answer belonging to it.
        if (request) s.AnsweredTicket = request->Ticket;
        if (request) s.Answer = answer;
        s.ServingTicket = 0;
        s.Progress.notify_all();
    }
    // Read under the mutex, then released for the disconnect, which may have to wait for the
    // server. Once Left is set, that step is skipped.
    bool left = s.Left;
    lock.unlock();
    if (!left) Odbc::Disconnect(connection);
    lock.lock();
    // Set last, so whoever waits for it knows that the loop and the disconnect step are over.
    s.Ended = true;
    s.Progress.notify_all();
}

}  // namespace RegisterWorker
