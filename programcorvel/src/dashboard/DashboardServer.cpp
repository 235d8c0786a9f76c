#include "dashboard/DashboardServer.h"

#include "messagelog/DiagnosticLog.h"
#include "platform/Net.h"

#include <httplib.h>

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

// A fixed number of threads; when all are busy and a few wait, the listening thread waits too,
// so further connections stay in the system's listen queue.
class BoundedPool : public httplib::TaskQueue {
public:
    BoundedPool(std::size_t threads, std::size_t waiting) : Waiting(waiting) {
        for (std::size_t i = 0; i < threads; ++i) Threads.emplace_back([this] { Work(); });
    }
    void enqueue(std::function<void()> task) override {
        std::unique_lock<std::mutex> lock(Mutex);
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
        for (auto& thread : Threads) thread.join();
    }

private:
    void Work() {
        while (true) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(Mutex);
                Ready.wait(lock, [&] { return !Tasks.empty() || Stopping; });
                if (Tasks.empty()) return;
                task = std::move(Tasks.front());
                Tasks.pop_front();
            }
            Room.notify_one();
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

std::string TokenOf(const httplib::Request& request) {
    const std::string bearer = request.get_header_value("Authorization");
    if (bearer.rfind("Bearer ", 0) == 0) return bearer.substr(7);
    if (request.has_param("token")) return request.get_param_value("token");
    const std::string cookies = request.get_header_value("Cookie");
    const std::string key = std::string(Cookie) + "=";
    for (std::size_t at = 0; at < cookies.size();) {
        std::size_t end = cookies.find(';', at);
        if (end == std::string::npos) end = cookies.size();
        std::size_t start = cookies.find_first_not_of(' ', at);
        if (start < end && cookies.compare(start, key.size(), key) == 0)
            return cookies.substr(start + key.size(), end - start - key.size());
        at = end + 1;
    }
    return {};
}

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

struct DashboardServer {
    httplib::Server Http;
    DashboardOptions Options;
    LineSource* Source = nullptr;
    int Port = 0;
    // The line's document, made at most once a second however many pages poll.
    std::mutex CacheMutex;
    long long CachedAt = 0;
    std::string Cached;
    int CachedStatus = 200;
};

bool IsLoopbackAddress(const std::string& address) { return address.rfind("127.", 0) == 0; }

bool SameSecret(const std::string& given, const std::string& secret) {
    if (secret.empty()) return false;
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
    const std::size_t threads = static_cast<std::size_t>(options.Threads > 0 ? options.Threads : 1);
    http.new_task_queue = [threads] { return new BoundedPool(threads, threads); };
    http.set_payload_max_length(MaxBody);
    http.set_read_timeout(5, 0);
    http.set_write_timeout(5, 0);
    // The page polls every 2 s: a kept connection would hold a thread between polls.
    http.set_keep_alive_timeout(1);
    http.set_keep_alive_max_count(20);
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
    http.set_pre_routing_handler([server = server.get(), open](const httplib::Request& request,
                                                               httplib::Response& response) {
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
        if (open && !IsLoopbackAddress(request.remote_addr)) {
            const std::string token = TokenOf(request);
            if (!SameSecret(token, server->Options.Token)) {
                Error(response, 401, "the dashboard's token is needed (dashboard-token in the settings file)");
                return httplib::Server::HandlerResponse::Handled;
            }
            if (request.has_param("token"))  // the page's link: the token goes on as a cookie
                response.set_header("Set-Cookie", std::string(Cookie) + "=" + token +
                                                      "; Path=/; HttpOnly; SameSite=Strict");
        }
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
        std::lock_guard<std::mutex> lock(s.CacheMutex);
        const long long now = static_cast<long long>(std::time(nullptr));
        if (s.Cached.empty() || now != s.CachedAt) {
            std::string problem;
            Json::Value document = LineDocument(*s.Source, now, problem);
            if (!problem.empty()) {
                LOG_ERROR("Dashboard: {}", problem);
                document = Json::Value(Json::objectValue);
                document["error"] = problem;
            }
            s.Cached = Compact(document);
            s.CachedStatus = problem.empty() ? 200 : 503;
            s.CachedAt = now;
        }
        response.status = s.CachedStatus;
        response.set_content(s.Cached, "application/json");
    });
    http.Get("/api/unit", [&s](const httplib::Request& request, httplib::Response& response) {
        const std::string query = request.get_param_value("q");
        if (query.size() > MaxQuery) return Error(response, 400, "a serial number or guid is at most 255 bytes");
        std::string problem;
        Json::Value document = UnitDocument(*s.Source, query, problem);
        if (!problem.empty()) return Error(response, 503, problem);
        response.set_content(Compact(document), "application/json");
    });
    http.set_error_handler([](const httplib::Request&, httplib::Response& response) {
        if (response.body.empty()) {
            const int status = response.status;
            Error(response, status, status == 404 ? "no such page" : "refused");
        }
    });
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

void ServeDashboard(DashboardServer& server) { server.Http.listen_after_bind(); }

void StopDashboard(DashboardServer& server) { server.Http.stop(); }
