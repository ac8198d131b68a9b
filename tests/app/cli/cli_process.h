/*
 * runProcess builds the argument and environment arrays, forks, gives the child one end of each of
 * three pipes, writes the input and closes it. It then polls both output pipes until each reports
 * end of file, and only after that reaps the child and turns its wait status into a code. binDir
 * gives callers the folder in which to find the executable to run.
 */
#pragma once
// Test support: runs the app executable (MoxNode) or mox-probe as a child process with its own
// environment, feeds standard input, collects standard output and standard error apart, and
// kills the child when it outlives its time limit.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace mox::test {

struct ProcessResult {
  int code = -1;  // 128 + signal when a signal ended it
  std::string out;
  std::string err;
};

// The folder of this test executable: the app and the tools are built beside it.
inline std::filesystem::path binDir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

inline ProcessResult runProcess(const std::string& executable,
                                const std::vector<std::string>& arguments,
                                const std::map<std::string, std::string>& env,
                                const std::string& input = {},
                                std::chrono::seconds limit = std::chrono::seconds(120)) {
  int in[2], out[2], err[2];
  // O_CLOEXEC closes these ends in the child at exec, while the copies made by dup2 stay open.
  // Without it the child would hold a write end of its own input and never see end of file.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> entries;
  // Only these four variables are inherited, and an entry in env with the same name wins.
  for (const char* keep : {"PATH", "HOME", "LANG", "TMPDIR"}) {
    if (const char* v = std::getenv(keep); v && !env.contains(keep)) {
      entries.push_back(std::string(keep) + "=" + v);
    }
  }
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers lead into entries, so entries must not change from here on.
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore{executable};
  argStore.insert(argStore.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // If exec fails, _exit ends the child with 127 without flushing stdio buffers copied from the
  // parent.
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::execve(argStore[0].c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (!input.empty()) {
    [[maybe_unused]] auto written = ::write(in[1], input.data(), input.size());
  }
  ::close(in[1]);

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !killed) {
      ::kill(pid, SIGKILL);
      // From now on the wait is a fixed 1000 ms: the time left is no longer positive, and a
      // negative poll timeout would wait without limit.
      killed = true;
    }
    ::poll(fds, 2, killed ? 1000 : static_cast<int>(std::min<long long>(left.count(), 1000)));
    for (int i = 0; i < 2; ++i) {
      // A hang-up counts as readable, so that read can return the remaining bytes and then 0.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const auto n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so a finished pipe no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed at the time limit gives 128 + 9 = 137.
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace mox::test
