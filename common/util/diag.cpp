#include "common/util/diag.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace mox::util {
namespace {

// The one piece of process-wide state here: where diagnostic lines go.
std::mutex sinkMutex;
std::shared_ptr<const DiagSink> currentSink;

void writeToStderr(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  // One fwrite per line: stdio locks the stream, so lines from threads never interleave.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void diag(std::string_view line) noexcept {
  try {
    std::string text(line);
    for (char& c : text) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    std::shared_ptr<const DiagSink> sink;
    {
      std::lock_guard lock(sinkMutex);
      sink = currentSink;
    }
    // Called outside the lock, so a sink may itself log or swap sinks without deadlocking.
    if (sink) {
      (*sink)(text);
    } else {
      writeToStderr(text);
    }
  } catch (...) {
    // Diagnostics are best effort; losing a line beats throwing from an error path.
  }
}

DiagSink setDiagSink(DiagSink sink) {
  auto next = sink ? std::make_shared<const DiagSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sinkMutex);
  auto previous = std::exchange(currentSink, std::move(next));
  return previous ? *previous : DiagSink{};
}

}  // namespace mox::util
