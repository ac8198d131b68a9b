/*
 * Serves the operator's sign-in form and status page over HTTP, with DashboardAuth deciding who is
 * signed in. start() readies the password and then opens the listener, whose requests all enter
 * through handle(). That passes paths outside the dashboard to the public routes when there are
 * some, refuses callers that are not local, and sends the rest to the signed-in routes or the
 * login form, depending on the session cookie. The page is built anew for each request from
 * callbacks that the node sets; one left unset shows a placeholder value.
 */
#include "ui/operator_dashboard.h"

#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace mox::node {
namespace {

constexpr const char* kLoginPath = "/dashboard/login";
constexpr const char* kHomePath = "/dashboard";

// The message is escaped here, so callers pass plain text; an empty one leaves the paragraph out.
std::string loginForm(std::string_view message) {
  return fmt::format(R"(<!doctype html>
<html><head><meta charset="utf-8"><title>MOX node: sign in</title></head>
<body>
<h1>MOX node operator dashboard</h1>
{}<form method="post" action="{}">
<label>Password <input type="password" name="password" autofocus autocomplete="current-password"></label>
<button type="submit">Sign in</button>
</form>
<p>The password is in the file dashboard_password.txt in the node's data folder.</p>
</body></html>
)",
                     message.empty()
                         ? std::string()
                         : "<p><strong>" + http::escapeHtml(message) + "</strong></p>\n",
                     kLoginPath);
}

}  // namespace

// A negative duration counts as zero, and days appear from the first full one: 273906 s is 3 days
// and 14706 s, so "3d 04:05:06".
std::string formatUptime(std::chrono::seconds uptime) {
  const auto total = uptime.count() < 0 ? 0 : uptime.count();
  const auto days = total / 86400;
  const auto clock =
      fmt::format("{:02}:{:02}:{:02}", (total / 3600) % 24, (total / 60) % 60, total % 60);
  return days > 0 ? fmt::format("{}d {}", days, clock) : clock;
}

OperatorDashboard::OperatorDashboard(asio::io_context& io, std::filesystem::path dataDir,
                                     std::uint16_t port, HelperPool& helpers)
    : _io(io), _port(port), _auth(std::move(dataDir), helpers) {
  const auto page = [this](const http::Request&) -> asio::awaitable<http::Response> {
    co_return _page();
  };
  // handle() dispatches here after it has found a valid session, so these handlers do not check
  // for one themselves.
  _signedIn.add("GET", kHomePath, page)
      .add("GET", std::string(kHomePath) + "/", page)
      .add("GET", kLoginPath,
           [](const http::Request&) -> asio::awaitable<http::Response> {
             co_return http::Response::redirect(kHomePath);
           })
      .add("POST", "/dashboard/logout",
           [this](const http::Request& request) -> asio::awaitable<http::Response> {
             // Signing out takes effect on both sides: the token is forgotten here, so a kept copy
             // of the cookie no longer works, and the browser is told to drop its own.
             _auth.signOut(request.cookie(DashboardAuth::kCookieName));
             co_return http::Response::redirect(kLoginPath)
                 .with("Set-Cookie", DashboardAuth::clearedCookie());
           })
      .setFallback([](const http::Request&) -> asio::awaitable<http::Response> {
        co_return http::Response::text(404, "Not found");
      });
}

OperatorDashboard::~OperatorDashboard() = default;

asio::awaitable<void> OperatorDashboard::start() {
  // Done before the listener opens, so that no request is checked against a hash that is not
  // loaded yet.
  if (co_await _auth.ensurePassword()) {
    spdlog::info(
        "[DASHBOARD] A dashboard password was made; it is in {} (readable by this user "
        "only)",
        _auth.passwordFile().string());
  }
  http::ServerOptions options;
  options.maxConnections = _connectionCap;
  _server = std::make_unique<http::Server>(
      _io, [this](const http::Request& request) { return handle(request); }, options);
  const std::string address = _public ? "0.0.0.0" : "127.0.0.1";
  try {
    _server->listen(address, _port);
  } catch (const std::system_error& e) {
    // With the server gone, port() answers 0 again and stop() has nothing to do after a failed
    // start.
    _server.reset();
    throw StartupError(
        fmt::format("the operator dashboard cannot listen on {}:{} ({}); set DASHBOARD_PORT to a "
                    "free port",
                    address, _port, e.code().message()));
  }
  // Uptime counts from here, once the port is open, and not from construction.
  _startedAt = std::chrono::steady_clock::now();
  spdlog::info("      ✓ Dashboard: http://127.0.0.1:{}{}", port(), kHomePath);
  co_return;
}

void OperatorDashboard::stop() noexcept {
  if (_server) _server->stop();
}

std::uint16_t OperatorDashboard::port() const {
  return _server ? _server->port() : 0;
}

asio::awaitable<http::Response> OperatorDashboard::handle(const http::Request& request) {
  // The slash matters: "/dashboard/x" belongs to the dashboard, while "/dashboardx" does not and
  // may go to the public routes.
  const bool dashboardPath =
      request.path == kHomePath || request.path.starts_with(std::string(kHomePath) + "/");
  // Must come before the loopback and host checks, which would turn away the outside callers that
  // public routes are for.
  if (_public && !dashboardPath) co_return co_await _public(request);
  // The listener is bound to 127.0.0.1, but a listener shared with public routes is not.
  if (!request.remoteIsLoopback) co_return http::Response::text(403, "Forbidden");
  // A page of another site whose name was rebound to 127.0.0.1 reaches this port from the
  // operator's own browser, but names its own host: only requests for this port by its
  // loopback names are served.
  if (!http::isLoopbackHost(request.header("host"), port())) {
    co_return http::Response::text(403, "Forbidden");
  }
  // Tested before the login path, so that a browser already signed in which opens the form is
  // redirected to the dashboard.
  if (_auth.validSession(request.cookie(DashboardAuth::kCookieName))) {
    co_return co_await _signedIn.dispatch(request);
  }
  if (request.path == kLoginPath) {
    if (request.method == "POST") co_return co_await _login(request);
    co_return http::Response::html(200, loginForm(""));
  }
  co_return http::Response::redirect(kLoginPath);
}

asio::awaitable<http::Response> OperatorDashboard::_login(const http::Request& request) {
  // Asked before signIn, so an address that is still waiting costs no Argon2 run and its attempt
  // does not lengthen the wait.
  if (const auto wait = _auth.backOff(request.remoteAddress); wait.count() > 0) {
    co_return http::Response::html(
        429, loginForm(fmt::format("Too many wrong passwords; try again in {} s.", wait.count())))
        .with("Retry-After", std::to_string(wait.count()));
  }
  // A form without the field is checked as an empty password and counts as a failure like any
  // wrong one.
  const auto password = http::formValue(request.body, "password").value_or("");
  bool busy = false;
  auto signing = _auth.signIn(password, request.remoteAddress, &busy);  // see HelperPool::run
  const auto token = co_await std::move(signing);
  // Looked at before the token, which is missing in this case too: here the password was never
  // checked, so the caller must not be told it was wrong.
  if (busy) {
    co_return http::Response::html(429, loginForm("Too many sign-in attempts; try again."));
  }
  if (!token) {
    spdlog::warn("[DASHBOARD] Failed sign-in from {}", request.remoteAddress);
    co_return http::Response::html(401, loginForm("Wrong password."));
  }
  co_return http::Response::redirect(kHomePath).with("Set-Cookie",
                                                     DashboardAuth::sessionCookie(*token));
}

http::Response OperatorDashboard::_page() {
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - _startedAt);
  const auto citizens = _citizens ? _citizens() : 0;
  std::string supply = "not checked";
  if (_supply) {
    // One call supplies all the figures, so the sum shown on the page comes from a single result.
    const auto inv = _supply();
    supply = fmt::format("{}: wallets {} + pools {} = {} of {} seeds", inv.note, inv.walletsSeeds,
                         inv.poolsSeeds, inv.grandTotalSeeds, inv.expectedSeeds);
  }
  auto body = fmt::format(R"(<!doctype html>
<html><head><meta charset="utf-8"><meta http-equiv="refresh" content="10">
<title>MOX node dashboard</title></head>
<body>
<h1>MOX node operator dashboard</h1>
<table>
<tr><th align="left">Node ID</th><td id="node-id">{}</td></tr>
<tr><th align="left">Uptime</th><td id="uptime">{}</td></tr>
<tr><th align="left">Connected citizens</th><td id="citizens">{}</td></tr>
<tr><th align="left">Supply invariant</th><td id="supply">{}</td></tr>
</table>
<form method="post" action="/dashboard/logout"><button type="submit">Sign out</button></form>
</body></html>
)",
                          http::escapeHtml(_nodeId ? _nodeId() : std::string()),
                          formatUptime(uptime), citizens, http::escapeHtml(supply));
  // The page shows live state to a signed-in operator: no-store keeps browsers from saving it and
  // showing it again after sign-out.
  return http::Response::html(200, std::move(body)).with("Cache-Control", "no-store");
}

}  // namespace mox::node
