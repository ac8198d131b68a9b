#pragma once
// Where the app's links come from: the link the app was started with, and links that later
// starts of the app hand over to this running instance. The root reads the first once and
// listens for the rest. The window's context (WindowContext) holds the app's one of each.

#include <QObject>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace mox::screens {

class AppLinks : public QObject {
  Q_OBJECT
 public:
  AppLinks() = default;

  // The first argument that is a link of one of the app's schemes (moxid, moxlogin, moxreq).
  static std::optional<QUrl> linkIn(const QStringList& arguments);

  void setInitialLink(std::optional<QUrl> link) { _initial = std::move(link); }
  // The start link, once; nothing afterwards.
  std::optional<QUrl> takeInitialLink();
  // A link from a later start.
  void deliver(const QUrl& link);

 Q_SIGNALS:
  void linkReceived(const QUrl& link);

 private:
  std::optional<QUrl> _initial;
};

// A file the system opened the app with ("open with"), offered once to the start route.
class MoxFileIntent {
 public:
  // Remembers the first argument naming an existing local file (a path or a file: URL).
  void setFromArguments(const QStringList& arguments);
  void setPendingFile(std::optional<QString> path) { _path = std::move(path); }
  // The file's bytes, once, or nothing (no file, or it cannot be read: one diagnostic line).
  std::optional<QByteArray> takePendingFile();

 private:
  std::optional<QString> _path;
};

}  // namespace mox::screens
