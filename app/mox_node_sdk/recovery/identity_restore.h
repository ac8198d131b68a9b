#pragma once
// Taking a citizen's identity onto this device, from the recovery phrase or from a new key the
// citizen's guardians approved: what a phrase derives, setting the device's own identity aside
// while the node is asked and putting it back when the node does not confirm the new one,
// installing the new key where the greeting reads it, and marking the device as enrolled. The
// recovery screen and the command line's `restore` take these same steps.

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace mox::sdk {

// What a recovery phrase derives: the citizen ID ("" when the phrase cannot be decoded) and the
// identity seed as 64 lower-case hex characters (nothing when it cannot be decoded).
struct PhraseIdentity {
  QString citizenId;
  std::optional<QString> seedHex;
};

class IdentityRestore {
 public:
  IdentityRestore() = delete;

  // The words of a typed or pasted phrase: split at every run of white space and commas,
  // lower-cased; empty pieces dropped.
  static QStringList splitWords(const QString& text);
  // Exactly 12 words of the English list with a valid checksum.
  static bool isValidPhrase(const QStringList& words);
  // Each word trimmed and lower-cased before decoding.
  static PhraseIdentity fromPhrase(const QStringList& words);

  // The device's identity as it stands: stored entries, lock settings, and the settings that
  // speak for it in the greeting (ID, copies of the public key, palm name) or belong to it alone
  // (transfer nonce). Put back whole.
  class Kept;
  static QCoro::Task<std::shared_ptr<Kept>> setAside();
  // Puts a set-aside identity back in place of whatever was installed since.
  static QCoro::Task<void> putBack(std::shared_ptr<Kept> kept);

  // Stores `seedHex` as the identity of `citizenId` (which ends both locks and the unlock
  // session of the identity it replaces) and brings the settings the greeting prefers to the
  // store in line: the copies of the public key and an ID already set. The device is not marked
  // enrolled.
  static QCoro::Task<void> install(QString seedHex, QString citizenId);
  // Marks the device as holding `citizenId`: `quendal_id`, `enrollment_complete` and
  // `enrolled_at` (now). Another ID than the one before drops that one's transfer nonce.
  static void markEnrolled(const QString& citizenId);
};

}  // namespace mox::sdk
