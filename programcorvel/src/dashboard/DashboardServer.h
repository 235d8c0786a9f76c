#pragma once
// KMZ700PRG-cli dashboard: a read-only HTTP server of one page (its script, style and chart
// library built into the program, so it needs no network) and the JSON documents it polls.
// Only requests naming it in their Host are served (a page elsewhere can't read it through a
// name it points at this computer). Beyond loopback every request for the line's figures from
// another computer must carry the settings' token (as the page's ?token=, which becomes a
// cookie, a cookie, or "Authorization: Bearer"), compared in constant time, wrong ones slowed
// per address. Requests are bounded in size and time (HttpGuard.h) and served by a bounded
// number of threads; the register is read by one request at a time, the others answered from
// what it gave last.
#include "dashboard/LineStatus.h"

#include <memory>
#include <string>
#include <vector>

struct DashboardOptions {
    std::string Address = "127.0.0.1";
    int Port = 8700;  // 0: any free port (tests)
    std::string Token;
    std::vector<std::string> Hosts;  // further Host names served (lower case)
    int Threads = 8;  // connections served at once; more wait in the listen queue
};

bool IsLoopbackAddress(const std::string& address);

// Whether `given` equals `secret`, in time that depends on the secret's length only.
bool SameSecret(const std::string& given, const std::string& secret);

// The link that opens the page with `token`, as printed: http://ADDRESS:PORT/?token=...
std::string DashboardLink(const std::string& listen, const std::string& token);

struct DashboardServer;

// Binds the address; on failure empty, with `problem` set.
std::shared_ptr<DashboardServer> OpenDashboard(const DashboardOptions& options, LineSource& source,
                                               std::string& problem);
int DashboardPort(const DashboardServer& server);
// Serves until StopDashboard (from another thread).
void ServeDashboard(DashboardServer& server);
void StopDashboard(DashboardServer& server);
