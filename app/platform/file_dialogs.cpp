/*
 * Hands out the dialogs in the seat or, while it is empty, one shared fallback whose calls all
 * throw; the fake plays back scripted answers.
 */
#include "platform/file_dialogs.h"

namespace mox::platform {

namespace {

class NoFileDialogs : public FileDialogs {
 public:
  QCoro::Task<std::optional<PickedFile>> openFile(QString, qint64) override {
    throw FileDialogError("No file dialog is available here");
    // Not reached, but it makes this a coroutine, so the error surfaces when the task is awaited
    // and not at the call.
    co_return std::nullopt;
  }
  QCoro::Task<bool> shareFile(QString, QString, QString, QString) override {
    throw FileDialogError("No file dialog is available here");
    co_return false;
  }
};

}  // namespace

std::shared_ptr<FileDialogs> fileDialogs() {
  if (Seat<FileDialogs>::filled()) return Seat<FileDialogs>::get();
  static const auto none = std::make_shared<NoFileDialogs>();
  return none;
}

QCoro::Task<std::optional<PickedFile>> FakeFileDialogs::openFile(QString title, qint64 readLimit) {
  openTitles << title;
  if (openFailure) throw FileDialogError(openFailure->toStdString());
  if (picks.empty()) co_return std::nullopt;
  std::optional<PickedFile> pick = std::move(picks.front());
  picks.erase(picks.begin());
  // Keeps one byte past the limit: with a limit of 10, a pick of 20 bytes is cut to 11, which
  // still shows as too large.
  if (pick && pick->bytes.size() > readLimit + 1) pick->bytes.truncate(readLimit + 1);
  co_return pick;
}

QCoro::Task<bool> FakeFileDialogs::shareFile(QString path, QString subject, QString text,
                                             QString mimeType) {
  if (shareFailure) throw FileDialogError(shareFailure->toStdString());
  shared.push_back({path, subject, text, mimeType});
  co_return keepShared;
}

}  // namespace mox::platform
