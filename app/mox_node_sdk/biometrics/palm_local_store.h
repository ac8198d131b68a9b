#pragma once
// A write-only record of the palm enrollments made on this device: `mox_node.db` in the
// databases folder (schema version 2), one row per enrolled ID. Enrollment saves a row after
// binding the key to the palm; the wallet reset closes the file and deletes it. Nothing in the
// app reads the rows back.
//
// The helper data and the key hash columns stay in the table for older files but are written
// as empty text: the identity seed and the data that re-derive it from a palm belong in the
// secure store, never in a plain database file.
//
// One process-wide handle, used only on the SQLite worker, opened on first use and kept until
// closeDb.

#include <QString>

#include <vector>

#include <qcoro/qcorotask.h>

#include "keys/fuzzy_commitment.h"

namespace mox::sdk {

class PalmLocalStore {
 public:
  static constexpr int kSchemaVersion = 2;
  static constexpr const char* kFileName = "mox_node.db";

  PalmLocalStore() = delete;

  static QString path();
  // Opens the file (creating or upgrading it) unless it is open already. Throws when the file
  // cannot be opened.
  static QCoro::Task<void> init();
  // One row for `quendalId` (hand "LEFT"), replacing an earlier one; false when the write
  // fails. A failure to open the file is thrown, as init's.
  static QCoro::Task<bool> saveEnrollment(QString quendalId, std::vector<double> embedding,
                                          EnrollmentResult binding);
  // Closes the handle if one is open; the next use opens the file again.
  static QCoro::Task<void> closeDb();
};

}  // namespace mox::sdk
