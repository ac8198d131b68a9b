// The operator dashboard of a real node over real HTTP: redirect without a session, the login
// form, sign-in with the generated password, 404 outside /dashboard, the status page, the back-off
// after wrong passwords, and requests naming another host refused.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/node_process.h"

namespace {

using namespace std::chrono_literals;
using mox::test::httpRequest;
using mox::test::NodePorts;
using mox::test::NodeProcess;
using mox::test::TempDir;

// Runs a real node per test in a fresh folder and talks to its dashboard port over HTTP, checking
// what comes back with and without a session. The fixture starts the node, reads the password the
// node wrote to its data folder, trades it for a session cookie at the login form and stops the
// node with SIGTERM. Tests then send that cookie, a forged one or none, and compare status,
// headers and body. The last test uses no fixture: it occupies the public port first, so that the
// node has to serve public and dashboard routes from one listener.
class Dashboard : public ::testing::Test {
 protected:
  void SetUp() override {
    node = mox::test::startNode(MOX_NODE_EXECUTABLE, dir.path() / "data", dir.path(), ports);
    ASSERT_TRUE(node->waitForLine("[STARTUP] Node running", 0s)) << node->output();
  }
  void TearDown() override {
    node->signal(SIGTERM);
    // A node still running after 5 s gives an empty optional, which does not equal 0, so a hung
    // shutdown fails the test as a bad exit code does.
    EXPECT_EQ(node->waitExit(5s), 0) << node->output();
  }

  std::string password() {
    // Read afresh on each call, so a test sees the file as it is now; a missing file gives "".
    std::ifstream in(dir.path() / "data" / "dashboard_password.txt");
    std::string line;
    std::getline(in, line);
    return line;
  }
  // Signs in and returns the "name=value" part of the session cookie.
  std::string signIn() {
    // The password goes into the form body as it is, so it must hold no character that form
    // encoding reserves, such as & or +.
    const auto answer = httpRequest(ports.dashboardPort, "POST", "/dashboard/login",
                                    {{"Content-Type", "application/x-www-form-urlencoded"}},
                                    "password=" + password());
    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(answer.header("location"), "/dashboard");
    const auto cookie = answer.header("set-cookie").value_or("");
    // Cuts the attributes off: "mox_dashboard=ab; HttpOnly" becomes "mox_dashboard=ab". Without a
    // cookie header the result is "".
    return cookie.substr(0, cookie.find(';'));
  }

  // Members are destroyed in reverse order, so the node process goes before the folder it works
  // in.
  TempDir dir;
  NodePorts ports;
  std::unique_ptr<NodeProcess> node;
};

TEST_F(Dashboard, WithoutASessionEveryPathRedirectsToTheLoginForm) {
  // Some of these paths give 404 to a signed-in caller; without a session they redirect like the
  // rest, so the answer doesn't tell which paths exist.
  for (const std::string path :
       {"/", "/health", "/node-info", "/economy/snapshot", "/dashboard", "/dashboard/anything"}) {
    for (const std::string method : {"GET", "POST"}) {
      SCOPED_TRACE(method + " " + path);
      const auto answer = httpRequest(ports.dashboardPort, method, path);
      EXPECT_EQ(answer.status, 302);
      EXPECT_EQ(answer.header("location"), "/dashboard/login");
    }
  }
  const auto form = httpRequest(ports.dashboardPort, "GET", "/dashboard/login");
  EXPECT_EQ(form.status, 200);
  EXPECT_NE(form.body.find("<form method=\"post\" action=\"/dashboard/login\">"),
            std::string::npos);
  EXPECT_NE(form.body.find("type=\"password\""), std::string::npos);

  // A forged cookie is no session.
  const auto forged = httpRequest(ports.dashboardPort, "GET", "/node-info",
                                  {{"Cookie", "mox_dashboard=" + std::string(64, 'a')}});
  // The forged value has the length of a real one, 64 characters, so its shape alone does not give
  // it away.
  EXPECT_EQ(forged.status, 302);
}

TEST_F(Dashboard, WrongPasswordsBackOff) {
  const auto tryPassword = [&](const std::string& password) {
    return httpRequest(ports.dashboardPort, "POST", "/dashboard/login",
                       {{"Content-Type", "application/x-www-form-urlencoded"}},
                       "password=" + password);
  };
  // Tries until the back-off lets the password through; its answer.
  const auto whenAllowed = [&](const std::string& password) {
    // Bounds the polling: the waits met here are 1 s and 2 s. Past the deadline the last 429 is
    // returned and the caller's status check fails.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto answer = tryPassword(password);
    while (answer.status == 429 && std::chrono::steady_clock::now() < deadline) {
      EXPECT_FALSE(answer.header("set-cookie"));
      std::this_thread::sleep_for(100ms);
      answer = tryPassword(password);
    }
    return answer;
  };
  // Expects the try to be refused, so it must run right after a failure, while the back-off still
  // holds.
  const auto retryAfter = [&](const std::string& password) {
    const auto answer = tryPassword(password);
    EXPECT_EQ(answer.status, 429);
    EXPECT_FALSE(answer.header("set-cookie"));
    return answer.header("retry-after").value_or("none");
  };
  const auto wrong = tryPassword("not-the-password");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_FALSE(wrong.header("set-cookie"));
  // Even the right password waits out the back-off, and each failure doubles it.
  EXPECT_EQ(retryAfter(password()), "1");
  // The polling sends this wrong password several times while refused, yet the next wait is 2 s:
  // only a try answered with 401 counts as a failure, not one answered with 429.
  EXPECT_EQ(whenAllowed("not-the-password").status, 401);
  EXPECT_EQ(retryAfter(password()), "2");
  EXPECT_EQ(whenAllowed(password()).status, 302);
  // A success starts the count again.
  EXPECT_EQ(tryPassword("still-not-it").status, 401);
  // Two failures came before the success, so without the reset this wait would be longer than 1 s.
  EXPECT_EQ(retryAfter(password()), "1");
}

TEST_F(Dashboard, ARequestForAnotherHostGetsNothing) {
  const auto port = std::to_string(ports.dashboardPort);
  const auto cookie = signIn();
  struct Case {
    std::string host;
    int status;  // with the session cookie
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1:" + port, 200},
                                         {"LocalHost:" + port, 200},
                                         {"[::1]:" + port, 200},
                                         {"attacker.example:" + port, 403},
                                         {"attacker.example", 403},
                                         {"localhost.attacker.example:" + port, 403},
                                         {"127.0.0.1:1", 403},
                                         {"127.0.0.1", 403},
                                         {"", 403}}) {
    SCOPED_TRACE(c.host);
    const auto page = httpRequest(ports.dashboardPort, "GET", "/dashboard",
                                  {{"Host", c.host}, {"Cookie", cookie}});
    EXPECT_EQ(page.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(page.body.find("node-id"), std::string::npos);
    }
  }
  // Nor can such a page sign in.
  const auto login = httpRequest(
      ports.dashboardPort, "POST", "/dashboard/login",
      {{"Host", "attacker.example:" + port}, {"Content-Type", "application/x-www-form-urlencoded"}},
      "password=" + password());
  // The password sent is the right one, so the refusal comes from the Host header alone.
  EXPECT_EQ(login.status, 403);
  EXPECT_FALSE(login.header("set-cookie"));
}

TEST_F(Dashboard, SignedInCallerSeesThePageAnd404Elsewhere) {
  // Only the generated password's file (owner-only) and an Argon2id hash are kept.
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / "data" / "dashboard_password.txt").c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  std::ifstream hashFile(dir.path() / "data" / "dashboard_password.argon2id");
  std::string hash;
  std::getline(hashFile, hash);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u);
  // An empty password would be found at position 0, so this also fails when none was written.
  EXPECT_EQ(hash.find(password()), std::string::npos);

  const auto login = httpRequest(ports.dashboardPort, "POST", "/dashboard/login",
                                 {{"Content-Type", "application/x-www-form-urlencoded"}},
                                 "password=" + password());
  const auto setCookie = login.header("set-cookie").value_or("");
  EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos) << setCookie;
  EXPECT_NE(setCookie.find("SameSite=Strict"), std::string::npos) << setCookie;
  const std::string cookie = setCookie.substr(0, setCookie.find(';'));
  // 14 characters of name and equals sign plus 64 of value, 78 in all.
  ASSERT_EQ(cookie.size(), std::string("mox_dashboard=").size() + 64) << cookie;

  for (const std::string path : {"/node-info", "/health", "/economy/snapshot", "/"}) {
    SCOPED_TRACE(path);
    const auto answer = httpRequest(ports.dashboardPort, "GET", path, {{"Cookie", cookie}});
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, "Not found");
  }

  const auto page = httpRequest(ports.dashboardPort, "GET", "/dashboard", {{"Cookie", cookie}});
  EXPECT_EQ(page.status, 200);
  const auto idLine = node->waitForLine("✓ Node ID: ", 0ms).value_or("");
  const auto nodeId = idLine.substr(idLine.size() - 64);
  EXPECT_NE(page.body.find(nodeId), std::string::npos);
  EXPECT_NE(page.body.find("Total network supply within 50M cap"), std::string::npos);
  // The data folder is new, so no citizen is counted yet.
  EXPECT_NE(page.body.find("id=\"citizens\">0<"), std::string::npos);

  // Signing out ends the session.
  EXPECT_EQ(
      httpRequest(ports.dashboardPort, "POST", "/dashboard/logout", {{"Cookie", cookie}}).status,
      302);
  // The same cookie is sent again, so the session must have ended on the node and not just in the
  // browser.
  EXPECT_EQ(httpRequest(ports.dashboardPort, "GET", "/dashboard", {{"Cookie", cookie}}).status,
            302);
}

TEST_F(Dashboard, APasswordIsMadeOnlyOnce) {
  const auto first = password();
  node->signal(SIGTERM);
  ASSERT_EQ(node->waitExit(5s), 0);
  // The new process starts before the assignment destroys the old object, so the wait for exit
  // above is what frees the ports and the data folder.
  node = std::make_unique<NodeProcess>(
      MOX_NODE_EXECUTABLE, NodeProcess::defaultEnv(dir.path() / "data", ports), dir.path());
  ASSERT_TRUE(node->waitForLine("[STARTUP] Node running", 30s)) << node->output();
  EXPECT_EQ(password(), first);
  EXPECT_EQ(node->countLines("A dashboard password was made"), 0u);
  // Signing in shows that the kept password file still fits the hash the restarted node checks
  // against.
  EXPECT_FALSE(signIn().empty());
}

}  // namespace

namespace {

// Holds a TCP port open on every interface, as another program would.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port) : _fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // Held only when socket, bind and listen all succeed; a port in use leaves it false.
    _held = _fd >= 0 && ::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(_fd, 1) == 0;
  }
  ~PortHolder() {
    if (_fd >= 0) ::close(_fd);
  }
  bool held() const { return _held; }

 private:
  int _fd;
  bool _held = false;
};

// The public server's fallback port is 8080, the dashboard's default: with the public port taken,
// one listener serves both route sets.
TEST(DashboardSharedPort, PublicRoutesShareTheDashboardsListenerWhenThePublicPortIsTaken) {
  NodePorts ports;
  ports.dashboardPort = 8080;
  // This holder is a temporary, destroyed once the condition is evaluated, so 8080 is free again
  // before the node starts.
  if (!PortHolder(8080).held()) GTEST_SKIP() << "port 8080 is in use on this machine";
  // A named object, so the port stays taken until the test ends.
  PortHolder publicPort(ports.httpPort);
  ASSERT_TRUE(publicPort.held());

  TempDir dir;
  NodeProcess node(MOX_NODE_EXECUTABLE, NodeProcess::defaultEnv(dir.path() / "data", ports),
                   dir.path());
  ASSERT_TRUE(node.waitForLine("[STARTUP] Node running", 30s)) << node.output();
  EXPECT_NE(node.output().find("share the dashboard's port 8080"), std::string::npos);

  EXPECT_EQ(httpRequest(8080, "GET", "/relay-pool").status, 200);
  // Answered without a session here, while on a dashboard port of its own the same path redirects
  // to the login form.
  EXPECT_EQ(httpRequest(8080, "GET", "/economy/snapshot").status, 200);
  const auto dashboard = httpRequest(8080, "GET", "/dashboard");
  // Sharing the listener does not open the dashboard: it still asks for a sign-in.
  EXPECT_EQ(dashboard.status, 302);
  EXPECT_EQ(dashboard.header("location"), "/dashboard/login");

  node.signal(SIGTERM);
  EXPECT_EQ(node.waitExit(5s), 0) << node.output();
}

}  // namespace
