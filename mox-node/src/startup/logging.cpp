/*
 * Builds the process's default spdlog logger and replaces it as start-up proceeds. The LogSession
 * constructor installs standard output plus a ring buffer; attachFile finds that buffer among the
 * current logger's sinks, replays it into the rotating file and installs a logger without it. Each
 * install makes a new logger, so the level is read from the old one and passed on.
 */
#include "startup/logging.h"

#include <memory>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace mox::node {
namespace {

class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const auto label = levelLabel(msg.level);
    dest.append(label.data(), label.data() + label.size());
  }
  // A formatter is cloned when one logger hands it to several sinks, and its custom flags are
  // cloned with it.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

std::unique_ptr<spdlog::formatter> lineFormatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // The flag is registered before set_pattern, which compiles the pattern and looks up %* at that
  // point.
  formatter->add_flag<LevelFlag>('*').set_pattern("[%H:%M:%S] [%*] %v");
  return formatter;
}

}  // namespace

std::optional<spdlog::level::level_enum> parseLogLevel(std::string_view name) {
  using spdlog::level::level_enum;
  if (name == "trace") return level_enum::trace;
  if (name == "debug") return level_enum::debug;
  if (name == "info") return level_enum::info;
  if (name == "warn" || name == "warning") return level_enum::warn;
  if (name == "error") return level_enum::err;
  if (name == "fatal" || name == "critical") return level_enum::critical;
  if (name == "off" || name == "silent") return level_enum::off;
  return std::nullopt;
}

std::string_view levelLabel(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO ";
    case spdlog::level::warn:
      return "WARN ";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "FATAL";
    default:
      // Covers off; five blanks keep the column width.
      return "     ";
  }
}

namespace {

void install(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level) {
  auto logger = std::make_shared<spdlog::logger>("mox-node", sinks.begin(), sinks.end());
  logger->set_formatter(lineFormatter());
  logger->set_level(level);
  // Every line is flushed as it is written: the app matches lines per output chunk, and a
  // crash must not lose the lines that explain it.
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
}

using EarlyLines = spdlog::sinks::ringbuffer_sink_mt;

// The sink that keeps the lines logged before the file is attached; none once it is.
std::shared_ptr<EarlyLines> earlyLines() {
  const auto& sinks = spdlog::default_logger()->sinks();
  for (const auto& sink : sinks) {
    if (auto early = std::dynamic_pointer_cast<EarlyLines>(sink)) return early;
  }
  return nullptr;
}

}  // namespace

LogSession::LogSession() {
  install({std::make_shared<spdlog::sinks::stdout_sink_mt>(),
           std::make_shared<EarlyLines>(kEarlyLogLines)},
          spdlog::level::info);
}

void LogSession::attachFile(const std::filesystem::path& dataDir) {
  const auto folder = dataDir / "logs";
  std::filesystem::create_directories(folder);
  const auto level = spdlog::default_logger()->level();
  // The sink counts the rotated files beside the current one: 3 - 1 = 2 old files plus the live
  // one.
  auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
      (folder / "mox-node.log").string(), kLogFileBytes, kLogFileCount - 1);
  if (auto early = earlyLines()) {
    // The file belongs to no logger yet, so without this the replayed lines would come out in
    // spdlog's default layout. The ring keeps the newest lines: of 600 early ones, the last 512
    // are written.
    file->set_formatter(lineFormatter());
    for (const auto& line : early->last_raw()) file->log(line);
  }
  install({std::make_shared<spdlog::sinks::stdout_sink_mt>(), std::move(file)}, level);
}

void LogSession::setLevel(spdlog::level::level_enum level) {
  spdlog::default_logger()->set_level(level);
}

LogSession::~LogSession() {
  if (auto logger = spdlog::default_logger()) logger->flush();
  // A logger without sinks takes over, so later spdlog calls still find a default logger and write
  // nothing.
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("null"));
}

}  // namespace mox::node
