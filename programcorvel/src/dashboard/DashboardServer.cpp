/*
 * Builds the dashboard's HTTP server and answers its requests. OpenDashboard registers the routes
 * and then binds the port, ServeDashboard blocks while it serves, and StopDashboard ends that from
 * another thread. A connection waits in BoundedPool for a thread, then its request passes the
 * pre-routing checks (Host, size, method, token) before a route sees it. The routes give out the
 * built-in page files or ask the LineSource for JSON documents. They share the cached line
 * document under CacheMutex and the Searching flag; the checks keep the record of wrong tokens.
 */
#include "dashboard/DashboardServer.h"

#include "dashboard/HttpGuard.h"

#include "messagelog/DiagnosticLog.h"
#include "platform/Net.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

// The page's files, built in (cmake/Embed.cmake).
extern const unsigned char DashboardHtml[], DashboardJs[], DashboardCss[], ChartJs[];
extern const std::size_t DashboardHtmlSize, DashboardJsSize, DashboardCssSize, ChartJsSize;

namespace {

constexpr std::size_t MaxBody = 1024;  // no endpoint takes a body; a small one is let be
constexpr std::size_t MaxQuery = 255;   // a serial or guid
const char* const Cookie = "kmz700_token";
constexpr int CookieSeconds = 12 * 60 * 60;  // renewed by every poll: a screen left open stays in
constexpr long long FailureSeconds = 5;      // a failed read is answered from memory this long

// A fixed number of threads; when all are busy and a few wait, the listening thread waits too,
// so further connections stay in the system's listen queue.
class BoundedPool : public httplib::TaskQueue {
public:
    // The threads start in the body, once every member is built: Work uses Mutex and Ready, which
    // are declared after Threads.
    BoundedPool(std::size_t threads, std::size_t waiting) : Waiting(waiting) {
        for (std::size_t i = 0; i < threads; ++i) Threads.emplace_back([this] { Work(); });
    }
    void enqueue(std::function<void()> task) override {
        std::unique_lock<std::mutex> lock(Mutex);
        // With 8 threads and 8 waiting, 8 connections are served and 8 queued; the next one blocks
        // here until Work takes a task. Stopping ends the wait too, so shutdown leaves no caller
        // stuck.
        Room.wait(lock, [&] { return Tasks.size() < Waiting || Stopping; });
        Tasks.push_back(std::move(task));
        Ready.notify_one();
    }
    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(Mutex);
            Stopping = true;
        }
        Ready.notify_all();
        Room.notify_all();
        // Destroying a std::thread that is still joinable ends the program, so shutdown has to run
        // before the pool is destroyed.
        for (auto& thread : Threads) thread.join();
    }

private:
    void Work() {
        while (true) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(Mutex);
                Ready.wait(lock, [&] { return !Tasks.empty() || Stopping; });
                // Stopping alone doesn't end a thread: it leaves once the queue is empty, so
                // connections already queued are still handled.
                if (Tasks.empty()) return;
                task = std::move(Tasks.front());
                Tasks.pop_front();
            }
            Room.notify_one();
            // Run without the lock: a task can take seconds, and the other threads need Mutex to
            // fetch theirs.
            task();
        }
    }
    std::size_t Waiting;
    std::vector<std::thread> Threads;
    std::deque<std::function<void()>> Tasks;
    std::mutex Mutex;
    std::condition_variable Ready, Room;
    bool Stopping = false;
};

// The token the request carries, read as sent; `kept` when it came as the page's link or cookie.
std::string TokenOf(const httplib::Request& request, bool& kept) {
    kept = false;
    const std::string bearer = request.get_header_value("Authorization");
    // The header comes first and leaves `kept` false, so a client that sends it gets no cookie.
    if (bearer.rfind("Bearer ", 0) == 0) return bearer.substr(7);
    kept = true;
    bool inQuery = false;
    std::string token = QueryValue(request.target, "token", inQuery);
    // A token in the link wins over the cookie, even an empty one, so a fresh link replaces an old
    // cookie.
    if (inQuery) return token;
    const std::string cookies = request.get_header_value("Cookie");
    const std::string key = std::string(Cookie) + "=";
    // In "a=1; kmz700_token=x%2Fy" the first piece ends at 3 and doesn't match; the next begins at
    // 4, its space is skipped, and what follows the 13 characters of the key decodes to "x/y".
    for (std::size_t at = 0; at < cookies.size();) {
        std::size_t end = cookies.find(';', at);
        if (end == std::string::npos) end = cookies.size();
        std::size_t start = cookies.find_first_not_of(' ', at);
        // In a blank piece the search for a non-space stops at its ';' or finds nothing, so
        // `start` is not below `end`.
        if (start < end && cookies.compare(start, key.size(), key) == 0)
            return PercentDecoded(cookies.substr(start + key.size(), end - start - key.size()));
        at = end + 1;
    }
    kept = false;
    return {};
}

// A route that gives out figures must lie under /api/: elsewhere a request without a token is let
// through, and the cookie, whose Path is /api/, is not sent.
bool IsFigures(const httplib::Request& request) { return request.path.rfind("/api/", 0) == 0; }

// The body is never empty; by that the error handler tells these answers from the library's own.
void Error(httplib::Response& response, int status, const std::string& message) {
    Json::Value body(Json::objectValue);
    body["error"] = message;
    response.status = status;
    response.set_content(Json::writeString(Json::StreamWriterBuilder(), body), "application/json");
}

std::string Compact(const Json::Value& document) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, document);
}

}  // namespace

// The route handlers hold plain references to this, so it must live as long as it serves. Source
// is borrowed and must outlive it too.
struct DashboardServer {
    GuardedHttpServer Http;
    DashboardOptions Options;
    LineSource* Source = nullptr;
    // The port really bound, also when Options.Port is 0; -1 when binding failed.
    int Port = 0;
    // The line's document, made at most once a second however many pages poll, by one request
    // at a time: the others get the last one meanwhile, so a register that does not answer holds
    // one thread, not all.
    std::mutex CacheMutex;
    long long CachedAt = 0;
    std::string Cached;
    // 200 with an empty Cached means that nothing has been read yet.
    int CachedStatus = 200;
    bool Reading = false;
    std::atomic<bool> Searching{false};  // one unit search at a time, for the same reason
    GuessLimiter Guesses;
};

// Encoding keeps the token whole in the query: "a+b&c" becomes "a%2Bb%2Fc" only where a byte needs
// it, so here "a%2Bb%26c", and TokenOf decodes it again.
std::string DashboardLink(const std::string& listen, const std::string& token) {
    return "http://" + listen + "/?token=" + PercentEncoded(token);
}

// A test of the text alone: "localhost" and IPv6's loopback don't match, so they count as beyond
// loopback and need the token.
bool IsLoopbackAddress(const std::string& address) { return address.rfind("127.", 0) == 0; }

bool SameSecret(const std::string& given, const std::string& secret) {
    // With no token set nothing matches, so other computers get no figures.
    if (secret.empty()) return false;
    // The length counts as a difference of its own: "abcd" against "abc" agrees in all three bytes
    // compared and still fails. The loop gathers differences without leaving early.
    unsigned char difference = given.size() == secret.size() ? 0 : 1;
    for (std::size_t i = 0; i < secret.size(); ++i)
        difference |= static_cast<unsigned char>((i < given.size() ? given[i] : 0) ^ secret[i]);
    return difference == 0;
}

std::shared_ptr<DashboardServer> OpenDashboard(const DashboardOptions& options, LineSource& source,
                                               std::string& problem) {
    auto server = std::make_shared<DashboardServer>();
    server->Options = options;
    server->Source = &source;
    DashboardServer& s = *server;
    httplib::Server& http = s.Http;
    // At least one: with 0 the pool would have no thread, and enqueue would find no room even in
    // an empty queue.
    const std::size_t threads = static_cast<std::size_t>(options.Threads > 0 ? options.Threads : 1);
    // The library calls this when it begins to listen and deletes the pool afterwards, so the
    // pool's threads exist only while serving.
    http.new_task_queue = [threads] { return new BoundedPool(threads, threads); };
    http.set_payload_max_length(MaxBody);
    // Inline scripts and styles in the page would be blocked: they must come from the built-in
    // files. no-referrer and no-store keep the link's token from being passed on or stored.
    http.set_default_headers({
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
         "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
        {"X-Frame-Options", "DENY"},
    });
    const bool open = !IsLoopbackAddress(options.Address);
    // Handled ends the request with the answer set here; Unhandled passes it on to the routes. The
    // plain pointer is deliberate in effect: a shared_ptr held by the server's own handler would
    // keep the server alive for good.
    http.set_pre_routing_handler([server = server.get(), open](const httplib::Request& request,
                                                               httplib::Response& response) {
        // A page elsewhere that points a name of its own at this computer is not served.
        if (!HostAllowed(request.get_header_value("Host"), server->Options.Address, server->Port,
                         server->Options.Hosts)) {
            Error(response, 421, "this dashboard does not answer to that name (dashboard-host in the settings file)");
            response.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        }
        // Refused before any body is read; the connection ends, its unread rest with it.
        if (request.has_header("Transfer-Encoding") || std::strtoull(request.get_header_value("Content-Length").c_str(), nullptr, 10) > MaxBody) {
            Error(response, 413, "the request is too large");
            response.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (request.method != "GET" && request.method != "HEAD") {
            Error(response, 405, "the dashboard is read-only");
            response.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        }
        // A request from this computer needs no token, even when the server listens beyond
        // loopback.
        if (!open || IsLoopbackAddress(request.remote_addr)) return httplib::Server::HandlerResponse::Unhandled;
        bool kept = false;
        const std::string token = TokenOf(request, kept);
        // The page's own files hold no figures: they load without the token, which then comes
        // from the link or the cookie for the figures.
        if (token.empty() && !IsFigures(request)) return httplib::Server::HandlerResponse::Unhandled;
        // Asked before the token is compared, so during a wait even the right token gets 429. Such
        // a request isn't counted as wrong and doesn't lengthen the wait.
        const int wait = GuessWait(server->Guesses, request.remote_addr);
        if (wait > 0) {
            Error(response, 429, "too many wrong tokens from this address; try again in " + std::to_string(wait) + " s");
            response.set_header("Retry-After", std::to_string(wait));
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!SameSecret(token, server->Options.Token)) {
            // A missing token is no guess: a page polling before it has its cookie doesn't slow
            // its address.
            if (!token.empty()) GuessWrong(server->Guesses, request.remote_addr);
            Error(response, 401, "the dashboard's token is needed (dashboard-token in the settings file)");
            return httplib::Server::HandlerResponse::Handled;
        }
        GuessRight(server->Guesses, request.remote_addr);
        // Encoded so that a ';' in the token can't end the cookie early.
        if (kept)  // the page's link or its cookie: kept (again) as a cookie for the figures only
            response.set_header("Set-Cookie", std::string(Cookie) + "=" + PercentEncoded(token) +
                                                  "; Path=/api/; Max-Age=" + std::to_string(CookieSeconds) +
                                                  "; HttpOnly; SameSite=Strict");
        return httplib::Server::HandlerResponse::Unhandled;
    });
    auto file = [&http](const char* path, const unsigned char* data, std::size_t size, const char* type) {
        http.Get(path, [data, size, type](const httplib::Request&, httplib::Response& response) {
            response.set_content(reinterpret_cast<const char*>(data), size, type);
        });
    };
    file("/", DashboardHtml, DashboardHtmlSize, "text/html; charset=utf-8");
    file("/dashboard.js", DashboardJs, DashboardJsSize, "text/javascript; charset=utf-8");
    file("/dashboard.css", DashboardCss, DashboardCssSize, "text/css; charset=utf-8");
    file("/chart.js", ChartJs, ChartJsSize, "text/javascript; charset=utf-8");
    http.Get("/api/line", [&s](const httplib::Request&, httplib::Response& response) {
        const long long now = static_cast<long long>(std::time(nullptr));
        {
            std::lock_guard<std::mutex> lock(s.CacheMutex);
            // Whole seconds: a good document made at 100 serves until the clock shows 101, a
            // failure until it shows 105. While another request reads, the old one is given
            // whatever its age.
            const long long life = s.CachedStatus == 200 ? 1 : FailureSeconds;
            if (s.Reading || (!s.Cached.empty() && now - s.CachedAt < life)) {
                if (s.Cached.empty()) return Error(response, 503, "the line's figures are being read");
                response.status = s.CachedStatus;
                return response.set_content(s.Cached, "application/json");
            }
            // Claimed under the lock, then read without it, so the other requests can be answered
            // meanwhile.
            s.Reading = true;
        }
        std::string problem;
        Json::Value document = LineDocument(*s.Source, now, problem);
        if (!problem.empty()) {
            LOG_ERROR("Dashboard: {}", problem);
            document = Json::Value(Json::objectValue);
            document["error"] = problem;
        }
        std::lock_guard<std::mutex> lock(s.CacheMutex);
        s.Cached = Compact(document);
        s.CachedStatus = problem.empty() ? 200 : 503;
        // The time after the read, not `now`: a read that took 4 seconds would otherwise be stale
        // at once.
        s.CachedAt = static_cast<long long>(std::time(nullptr));
        s.Reading = false;
        response.status = s.CachedStatus;
        response.set_content(s.Cached, "application/json");
    });
    http.Get("/api/unit", [&s](const httplib::Request& request, httplib::Response& response) {
        bool given = false;
        const std::string query = QueryValue(request.target, "q", given);
        // Measured after decoding, so "%20" counts as one byte. Without a q the query is empty and
        // goes on to UnitDocument.
        if (query.size() > MaxQuery) return Error(response, 400, "a serial number or guid is at most 255 bytes");
        {
            std::lock_guard<std::mutex> lock(s.CacheMutex);
            if (s.CachedStatus != 200 && std::time(nullptr) - s.CachedAt < FailureSeconds)
                return Error(response, 503, "the serial register can't be read just now");
        }
        // Tests and sets in one step, so two requests can't both find it false.
        if (s.Searching.exchange(true)) return Error(response, 503, "another search is running; try again");
        std::string problem;
        Json::Value document = UnitDocument(*s.Source, query, problem);
        s.Searching = false;
        if (!problem.empty()) return Error(response, 503, problem);
        response.set_content(Compact(document), "application/json");
    });
    http.set_error_handler([](const httplib::Request&, httplib::Response& response) {
        // An empty body means the library set the status itself, as for a path without a route.
        if (response.body.empty()) {
            const int status = response.status;
            Error(response, status, status == 404 ? "no such page" : "refused");
        }
    });
    // Bound last, with the routes in place. HostAllowed compares against this port, so it must be
    // the real one.
    s.Port = options.Port == 0 ? http.bind_to_any_port(options.Address) : options.Port;
    if (options.Port != 0 && !http.bind_to_port(options.Address, options.Port)) s.Port = -1;
    if (s.Port <= 0) {
        problem = "the dashboard can't listen on " + options.Address + ":" + std::to_string(options.Port) +
                  " (in use, or not an address of this computer)";
        return nullptr;
    }
    return server;
}

int DashboardPort(const DashboardServer& server) { return server.Port; }

// Blocks until stopped; OpenDashboard must have bound the port before.
void ServeDashboard(DashboardServer& server) { server.Http.listen_after_bind(); }

void StopDashboard(DashboardServer& server) { server.Http.stop(); }
