#pragma once
// Unsent input of forms, kept in the preferences so that a form opened again shows what the
// citizen had typed. A save is written half a second after the last keystroke, so typing does
// not write the settings file once per character. An empty draft is removed, never stored.
//
// Drafts of secret fields (family keys, claim keywords) never reach the settings file, which is
// plain text: save() ignores their keys and load() gives "" for them. They go to the secure
// store instead, through saveSecret() and loadSecret(), on the same timing.

#include <QString>
#include <QStringList>

#include <chrono>

#include <qcoro/qcorotask.h>

#include "platform/owned_state.h"

namespace mox::sdk {
namespace draft_manager_detail {
struct State;
}  // namespace draft_manager_detail
}  // namespace mox::sdk

extern template class mox::platform::Owned<mox::sdk::draft_manager_detail::State>;

namespace mox::sdk {

namespace DraftKeys {
// The draft of a direct conversation with `peerId`.
QString moxSpeak(const QString& peerId);
// Keys whose text is a secret and therefore never drafted.
bool isSecret(const QString& key);
}  // namespace DraftKeys

class DraftManager {
 public:
  // The state behind these functions (pending saves); the start-up owns one.
  using Instance = platform::Owned<draft_manager_detail::State>;

  static constexpr std::chrono::milliseconds kSaveDelay{500};

  // Restarts the key's timer; when it fires, stores the text (or removes the key for "").
  static void save(const QString& key, const QString& text);
  static QString load(const QString& key);
  // Drops a pending save and removes the stored draft.
  static void clear(const QString& key);
  static void clearAll(const QStringList& keys);

  // True while a save of `key` waits for its timer.
  static bool isPending(const QString& key);

  // The same for secret drafts, kept in the secure store. A store that fails loses the draft
  // (with one diagnostic line that names the key, never the text): the field keeps its text.
  static void saveSecret(const QString& key, const QString& text);
  // "" when absent or when the store cannot be read.
  static QCoro::Task<QString> loadSecret(QString key);
  // Drops pending saves and removes the stored drafts.
  static QCoro::Task<void> clearSecrets(QStringList keys);
};

}  // namespace mox::sdk
