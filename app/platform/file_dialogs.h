#pragma once
// The system's file dialogs as the screens use them: picking one file to read, and handing a
// file the app wrote to the citizen (on the desktop a save-as dialog, then the folder it went to
// shown in the file manager; a phone's share sheet plays that part elsewhere). Behind one
// interface, so that screens can be driven without a dialog.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <qcoro/qcorotask.h>

#include "platform/seat.h"

namespace mox::platform {

struct PickedFile {
  QString name;
  QByteArray bytes;
};

struct FileDialogError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // One file of any type and its contents (at most `readLimit` + 1 bytes, so that a caller can
  // tell a file that is too large); nothing when the citizen cancels. Throws FileDialogError
  // when no dialog can be shown or the file cannot be read.
  virtual QCoro::Task<std::optional<PickedFile>> openFile(QString title, qint64 readLimit) = 0;
  // Offers the file at `path`, of type `mimeType` ("application/zip"), to the citizen, titled
  // `subject`; `text` says what it is. True once the citizen kept it somewhere, false when they
  // declined. Throws FileDialogError.
  virtual QCoro::Task<bool> shareFile(QString path, QString subject, QString text,
                                      QString mimeType) = 0;
};

// The dialogs in the seat (platform/seat.h): the window's, or a test's; while the seat is empty
// (the command line) dialogs that fail every call.
std::shared_ptr<FileDialogs> fileDialogs();

// Answers from a script: the files to hand out in turn (nothing: cancelled), failures to throw
// instead, and what was shared.
class FakeFileDialogs : public FileDialogs {
 public:
  QCoro::Task<std::optional<PickedFile>> openFile(QString title, qint64 readLimit) override;
  QCoro::Task<bool> shareFile(QString path, QString subject, QString text,
                              QString mimeType) override;

  std::vector<std::optional<PickedFile>> picks;
  std::optional<QString> openFailure;
  std::optional<QString> shareFailure;
  bool keepShared = true;

  struct Shared {
    QString path;
    QString subject;
    QString text;
    QString mimeType;
  };
  std::vector<Shared> shared;
  QStringList openTitles;
};

// Puts dialogs in the seat for its life and the previous ones back afterwards.
using ScopedFileDialogs = Seated<FileDialogs>;

}  // namespace mox::platform
