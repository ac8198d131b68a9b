#pragma once
// Where the app's links come from: the link the app was started with, and links that later
// starts of the app hand over to this running instance. The root reads the first once and
// listens for the rest.

#include <QObject>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace mox::screens {

class AppLinks : public QObject {
  Q_OBJECT
 public:
  static AppLinks& instance();

  // The first argument that is a link of one of the app's schemes (moxid, moxlogin, moxreq).
  static std::optional<QUrl> linkIn(const QStringList& arguments);

  void setInitialLink(std::optional<QUrl> link) { _initial = std::move(link); }
  // The start link, once; nothing afterwards.
  std::optional<QUrl> takeInitialLink();
  // A link from a later start.
  void deliver(const QUrl& link);

  static void resetForTests();

 Q_SIGNALS:
  void linkReceived(const QUrl& link);

 private:
  AppLinks() = default;
  std::optional<QUrl> _initial;
};

// A file the system opened the app with ("open with"), offered once to the start route.
class MoxFileIntent {
 public:
  MoxFileIntent() = delete;
  // Remembers the first argument naming an existing local file (a path or a file: URL).
  static void setFromArguments(const QStringList& arguments);
  static void setPendingFileForTests(std::optional<QString> path);
  // The file's bytes, or nothing (no file, or it cannot be read: one diagnostic line).
  static std::optional<QByteArray> getPendingFile();
};

}  // namespace mox::screens
