#pragma once
// Test support: runs a program with an argument list and an environment of the test's choosing,
// collects its standard output and error, and ends it when it overruns its time limit.
// Header-only; POSIX.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace mox::test {

struct ChildResult {
  int exitCode = -1;  // 128 + signal when killed
  bool timedOut = false;
  std::string out;
  std::string err;
};

// The current environment with `changes` applied; an empty value removes the variable.
inline std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> all;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals != std::string::npos) all[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value.empty()) {
      all.erase(name);
    } else {
      all[name] = value;
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : all) out.push_back(name + "=" + value);
  return out;
}

class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& arguments,
        const std::vector<std::string>& environment) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // Its own process group, so that a time-out ends whatever it started too.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int spawned =
        ::posix_spawn(&_pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    ::close(err[1]);
    _out = out[0];
    _err = err[0];
    if (spawned != 0) {
      ::close(_out);
      ::close(_err);
      throw std::runtime_error("cannot start " + program);
    }
  }
  ~Child() {
    if (_pid > 0) wait(std::chrono::milliseconds(0));
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return _pid; }

  // Collects its output until it ends (a grandchild that keeps the pipes open does not hold
  // this up), or until `limit` has passed: then its process group is killed.
  ChildResult wait(std::chrono::milliseconds limit) {
    ChildResult result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ::fcntl(_out, F_SETFL, O_NONBLOCK);
    ::fcntl(_err, F_SETFL, O_NONBLOCK);
    int status = 0;
    for (;;) {
      const pid_t done = ::waitpid(_pid, &status, WNOHANG);
      _drain(result);
      if (done == _pid) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        result.timedOut = true;
        ::kill(-_pid, SIGKILL);
        while (::waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      pollfd fds[2] = {{_out, POLLIN, 0}, {_err, POLLIN, 0}};
      ::poll(fds, 2, 20);
    }
    _drain(result);
    ::close(_out);
    ::close(_err);
    _pid = -1;
    result.exitCode = WIFEXITED(status)     ? WEXITSTATUS(status)
                      : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                            : -1;
    return result;
  }

 private:
  void _drain(ChildResult& result) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(_out, buffer, sizeof buffer)) > 0;) {
      result.out.append(buffer, static_cast<std::size_t>(n));
    }
    for (ssize_t n; (n = ::read(_err, buffer, sizeof buffer)) > 0;) {
      result.err.append(buffer, static_cast<std::size_t>(n));
    }
  }

  pid_t _pid = -1;
  int _out = -1;
  int _err = -1;
};

inline ChildResult runChild(const std::string& program, const std::vector<std::string>& arguments,
                            const std::vector<std::string>& environment,
                            std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  Child child(program, arguments, environment);
  return child.wait(limit);
}

}  // namespace mox::test
