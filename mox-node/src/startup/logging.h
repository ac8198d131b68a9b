#pragma once
// The node's log: every line is "[HH:mm:ss] [LEVEL] message" with the level upper case and
// padded to five characters, written whole (and flushed) to standard output — the desktop app
// reads the node's progress from there — and to logs/mox-node.log in the data folder, which
// rotates over three files of 10 MB.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/common.h>

namespace mox::node {

inline constexpr std::size_t kLogFileBytes = 10 * 1024 * 1024;
inline constexpr std::size_t kLogFileCount = 3;

// The level names the node understands in LOG_LEVEL; nullopt for anything else.
std::optional<spdlog::level::level_enum> parseLogLevel(std::string_view name);

// The five-character bracket text of a level ("INFO ", "WARN ", "ERROR").
std::string_view levelLabel(spdlog::level::level_enum level);

// The most lines kept in memory until the log file is attached.
inline constexpr std::size_t kEarlyLogLines = 512;

// Installs the node's logger as the process's default logger for its lifetime: console (and
// memory) at first, since settings are read before the data folder is known, then console and
// file once attachFile() has run, which writes the lines kept so far to the file first. So a
// start-up refusal reaches the file as well, whenever the data folder can be written.
class LogSession {
 public:
  LogSession();
  ~LogSession();
  LogSession(const LogSession&) = delete;
  LogSession& operator=(const LogSession&) = delete;

  // Throws spdlog::spdlog_ex or std::filesystem::filesystem_error when the log folder cannot
  // be written.
  void attachFile(const std::filesystem::path& dataDir);
  void setLevel(spdlog::level::level_enum level);
};

}  // namespace mox::node
