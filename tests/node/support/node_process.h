#pragma once
// Test support: runs the real mox-node binary on free loopback ports with a temporary data
// folder, collects its output line by line, and always ends it (SIGKILL in the destructor if
// the test has not stopped it). Header-only so that every test folder under tests/node can
// include it.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mox::test {

// A folder under the system temp folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    _path = std::filesystem::temp_directory_path() /
            ("mox-node-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(_path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(_path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return _path; }

 private:
  std::filesystem::path _path;
};

// Whether the port can be bound on every address right now.
inline bool portIsFree(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Any address, as the node listens: a port still held on another loopback address (a
  // benchmark's client sockets waiting out their close) is then not chosen.
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

// Claims `port`, if it is free, for this process against every other test process on the
// machine. Tests run side by side, each choosing ports at random: without a claim two of them
// could choose the same free port in the moment before either node binds it, and one node would
// then fail to start. The claim is an exclusive lock on a file named after the port; the system
// drops it when this process ends, however it ends, so no claim outlives its owner.
inline bool claimPort(std::uint16_t port) {
  static std::mutex guard;
  static std::vector<int> held;  // open for the life of the process: closing would drop the lock
  const auto dir = std::filesystem::temp_directory_path() / "mox-test-ports";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const auto file = dir / std::to_string(port);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // Claimed first, then checked: a port another process claims after our check is then never
  // ours too.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !portIsFree(port)) {
    ::close(fd);
    return false;
  }
  std::lock_guard lock(guard);
  held.push_back(fd);
  return true;
}

// A port that is free on every address and claimed by this process alone. Chosen below the
// range the system hands out to outgoing connections: on a busy machine a port from that range
// is soon some connection's local port, and the node's listener then cannot have it.
inline std::uint16_t freePort() {
  constexpr std::uint16_t kLowest = 20000;
  std::uint16_t below = 32768;
  if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    unsigned low = 0;
    if (std::fscanf(range, "%u", &low) == 1 && low > kLowest + 1000 && low <= 65535) {
      below = static_cast<std::uint16_t>(low);
    }
    std::fclose(range);
  }
  static thread_local std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> ports(kLowest, below - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(ports(pick));
    if (claimPort(port)) return port;
  }
  throw std::runtime_error("no free port");
}

struct NodePorts {
  std::uint16_t moxPort = freePort();
  std::uint16_t syncPort = freePort();
  std::uint16_t httpPort = freePort();
  std::uint16_t dashboardPort = freePort();
};

class NodeProcess {
 public:
  using Env = std::map<std::string, std::string>;

  // The environment a test node gets: the data folder, the ports, no tray. `extra` entries
  // override these; an empty value removes the entry.
  static Env defaultEnv(const std::filesystem::path& dataDir, const NodePorts& ports) {
    return {{"MOX_DATA_DIR", dataDir.string()},
            {"MOX_PORT", std::to_string(ports.moxPort)},
            {"SYNC_PORT", std::to_string(ports.syncPort)},
            {"MOX_HTTP_PORT", std::to_string(ports.httpPort)},
            {"DASHBOARD_PORT", std::to_string(ports.dashboardPort)},
            {"MOX_NO_TRAY", "1"},
            {"LOG_LEVEL", "info"},
            // No probe of the public address, no router, no public DHT: a test names its own.
            {"MOX_IP_ECHO_URLS", "off"},
            {"MOX_STUN_SERVER", "off"},
            {"MOX_UPNP_URL", "off"},
            {"MOX_NATPMP_GATEWAY", "off"},
            {"MOX_DHT_ROUTERS", "off"},
            // Nodes of a test share loopback addresses with each other.
            {"MOX_MESH_DIAL_PRIVATE", "1"}};
  }

  // Starts `executable` with `args` in `workDir`, with PATH and HOME from this process plus
  // `env`.
  NodeProcess(const std::string& executable, const Env& env, const std::filesystem::path& workDir,
              std::vector<std::string> args = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> entries;
    for (const char* keep : {"PATH", "HOME", "LANG"}) {
      if (const char* v = std::getenv(keep); v && !env.contains(keep)) {
        entries.push_back(std::string(keep) + "=" + v);
      }
    }
    for (const auto& [k, v] : env) {
      if (!v.empty()) entries.push_back(k + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = executable;
    std::vector<char*> argv{exe.data()};
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string dir = workDir.string();

    _pid = ::fork();
    if (_pid < 0) throw std::runtime_error("fork failed");
    if (_pid == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::dup2(fds[1], STDERR_FILENO);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::execve(exe.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    _readFd = fds[0];
    _reader = std::thread([this] { _readLoop(); });
  }

  ~NodeProcess() {
    if (!_exitCode) {
      ::kill(_pid, SIGKILL);
      waitExit(std::chrono::seconds(10));
    }
    if (_reader.joinable()) _reader.join();
    ::close(_readFd);
  }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  // Waits until a complete output line contains `text`; returns that line.
  std::optional<std::string> waitForLine(const std::string& text,
                                         std::chrono::milliseconds timeout) {
    std::unique_lock lock(_mutex);
    std::optional<std::string> found;
    _changed.wait_for(lock, timeout, [&] {
      for (const auto& line : _lines) {
        if (line.find(text) != std::string::npos) {
          found = line;
          return true;
        }
      }
      return _closed;
    });
    return found;
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(_mutex);
    return _lines;
  }
  std::string output() const {
    std::string all;
    for (const auto& line : lines()) all += line + "\n";
    return all;
  }
  std::size_t countLines(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line.find(text) != std::string::npos;
    return n;
  }

  void signal(int sig) { ::kill(_pid, sig); }
  pid_t pid() const { return _pid; }

  // The exit code (128 + signal when a signal ended it), or nullopt when it still runs.
  std::optional<int> waitExit(std::chrono::milliseconds timeout) {
    if (_exitCode) return _exitCode;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(_pid, &status, WNOHANG);
      if (r == _pid) {
        _exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // The last lines may still sit in the pipe: let the reader reach its end first.
        std::unique_lock lock(_mutex);
        _changed.wait_for(lock, std::chrono::seconds(5), [&] { return _closed; });
        return _exitCode;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  void _readLoop() {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const auto n = ::read(_readFd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::lock_guard lock(_mutex);
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        _lines.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
      _changed.notify_all();
    }
    std::lock_guard lock(_mutex);
    if (!pending.empty()) _lines.push_back(pending);
    _closed = true;
    _changed.notify_all();
  }

  pid_t _pid = -1;
  int _readFd = -1;
  std::thread _reader;
  mutable std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<std::string> _lines;
  bool _closed = false;
  std::optional<int> _exitCode;
};

// Starts `executable` on `ports` with a data folder and waits until it runs. Another process
// may take a port between its choice and the node's listen (tests run side by side): the node
// then stops at start and is started again on fresh ports, written back to `ports`. Returns
// the last node started; when it is not running, its output tells why.
inline std::unique_ptr<NodeProcess> startNode(
    const std::string& executable, const std::filesystem::path& dataDir,
    const std::filesystem::path& workDir, NodePorts& ports, const NodeProcess::Env& extra = {},
    std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  constexpr int kAttempts = 3;
  std::unique_ptr<NodeProcess> node;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) ports = NodePorts{};
    auto env = NodeProcess::defaultEnv(dataDir, ports);
    for (const auto& [key, value] : extra) env[key] = value;
    node = std::make_unique<NodeProcess>(executable, env, workDir);
    if (node->waitForLine("[STARTUP] Node running", timeout)) break;
    if (!node->waitForLine("Address already in use", std::chrono::milliseconds(0))) break;
  }
  return node;
}

}  // namespace mox::test
