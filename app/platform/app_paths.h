#pragma once
// Where the app keeps its files. Everything lives under one root so that tests and several
// wallets on one machine stay apart: $MOX_APP_DATA_DIR when set, else the platform's app-data
// location. Each accessor creates its folder on demand and returns its absolute path.

#include <QString>

namespace mox::platform {

class AppPaths {
 public:
  // The root folder (created on demand).
  static QString root();
  // root/app-support: preferences, secure-store fallback, node data.
  static QString appSupportDir();
  // root/app-support/databases: the app's SQLite files.
  static QString moxDatabasesDir();
  // root/documents: files the citizen may look at (checkpoint, exported backups).
  static QString documentsDir();
  // root/temp: scratch files.
  static QString tempDir();

  // Creates `path` (and its parents) when missing; returns it unchanged.
  static QString ensureDir(const QString& path);
};

}  // namespace mox::platform
