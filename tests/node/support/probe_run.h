#pragma once
// Test support: the command that runs tools/mox-probe against a node, and a run of it (or of any
// command printing JSON lines) on a thread of its own that keeps the parsed lines readable while
// it runs. Header-only, shared by node and app tests.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json/json.h"

namespace mox::test {

// The lines whose `type` is `type`, in order.
inline std::vector<json::Json> ofType(const std::vector<json::Json>& lines,
                                      const std::string& type) {
  std::vector<json::Json> out;
  for (const auto& l : lines) {
    if (json::getString(l, "type") == type) out.push_back(l);
  }
  return out;
}

// One word for /bin/sh, whatever it holds.
inline std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The shell command that runs mox-probe, built beside `nodeExecutable`, against the gateway at
// wss://127.0.0.1:`moxPort`, as the citizen of `phrase` (or as none when it is empty), with the
// further arguments `args`; it gives up after 60 s.
inline std::string probeCommand(const std::filesystem::path& nodeExecutable, std::uint16_t moxPort,
                                const std::string& phrase, const std::vector<std::string>& args) {
  const auto exe = nodeExecutable.parent_path() / "mox-probe";
  std::string command = "timeout 60 " + shellQuote(exe.string()) +
                        " --url wss://127.0.0.1:" + std::to_string(moxPort);
  if (!phrase.empty()) command += " --phrase " + shellQuote(phrase);
  for (const auto& arg : args) command += " " + shellQuote(arg);
  return command;
}

class ProbeRun {
 public:
  explicit ProbeRun(std::string command) {
    _thread = std::thread([this, command] {
      FILE* out = ::popen(command.c_str(), "r");
      std::string line;
      for (int c; out && (c = std::fgetc(out)) != EOF;) {
        if (c != '\n') {
          line += static_cast<char>(c);
          continue;
        }
        if (auto parsed = json::parse(line)) {
          std::lock_guard lock(_mutex);
          _lines.push_back(*parsed);
          _changed.notify_all();
        }
        line.clear();
      }
      if (out) ::pclose(out);
      std::lock_guard lock(_mutex);
      _done = true;
      _changed.notify_all();
    });
  }
  ~ProbeRun() { join(); }
  ProbeRun(const ProbeRun&) = delete;
  ProbeRun& operator=(const ProbeRun&) = delete;

  // Whether a frame of `type` arrived; does not block.
  bool has(const std::string& type) {
    std::lock_guard lock(_mutex);
    return !ofType(_lines, type).empty();
  }
  bool waitFor(const std::string& type, std::chrono::milliseconds timeout) {
    std::unique_lock lock(_mutex);
    _changed.wait_for(lock, timeout, [&] { return _done || !ofType(_lines, type).empty(); });
    return !ofType(_lines, type).empty();
  }
  std::vector<json::Json> join() {
    if (_thread.joinable()) _thread.join();
    std::lock_guard lock(_mutex);
    return _lines;
  }

 private:
  std::thread _thread;
  std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<json::Json> _lines;
  bool _done = false;
};

}  // namespace mox::test
