#pragma once
// The desktop's file dialogs behind the platform's interface: Qt's open dialog for a file to
// read, and for a file the app hands over a save-as dialog (the copy written where the citizen
// chose) followed by the folder shown in the file manager.

#include "platform/file_dialogs.h"

namespace mox::screens {

class DesktopFileDialogs : public platform::FileDialogs {
 public:
  QCoro::Task<std::optional<platform::PickedFile>> openFile(QString title,
                                                            qint64 readLimit) override;
  QCoro::Task<bool> shareFile(QString path, QString subject, QString text,
                              QString mimeType) override;
};

}  // namespace mox::screens
