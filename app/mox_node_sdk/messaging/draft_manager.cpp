/*
 * Holds back draft writes until typing pauses: each save replaces the key's waiting single-shot
 * timer, and only the timer that runs out writes the text. Ordinary drafts go to the preferences,
 * secret ones to the secure store through a coroutine. Both kinds share one map of timers by key,
 * so cancelling a key drops its waiting write whichever kind it is. The timers need a running
 * event loop.
 */
#include "messaging/draft_manager.h"

#include <QTimer>

#include <functional>

#include <map>
#include <memory>

#include "platform/diag.h"
#include "platform/owned_state_impl.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"

namespace mox::sdk::draft_manager_detail {
struct State {
  std::map<QString, std::unique_ptr<QTimer>> timers;
  // Pending saves are dropped with the state, not written afterwards.
  ~State() {
    for (auto& [key, timer] : timers) timer->stop();
  }
};
}  // namespace mox::sdk::draft_manager_detail

template class mox::platform::Owned<mox::sdk::draft_manager_detail::State>;

namespace mox::sdk {
namespace {

std::map<QString, std::unique_ptr<QTimer>>& timers() {
  return DraftManager::Instance::current().timers;
}

void cancel(const QString& key) {
  auto& pending = timers();
  const auto it = pending.find(key);
  if (it == pending.end()) return;
  it->second->stop();
  // The timer may be the one whose timeout is running right now: delete it from the loop.
  it->second.release()->deleteLater();
  // The entry holds a null pointer after the release, so it must go at once: isPending only looks
  // for the key.
  pending.erase(it);
}

// One secret draft written (or removed, for ""); the store is held across the wait so that a
// store swapped meanwhile still answers.
QCoro::Task<void> writeSecret(QString key, QString text) {
  const auto store = platform::secureStore();
  try {
    if (text.isEmpty()) {
      co_await store->remove(key);
    } else {
      co_await store->write(key, text);
    }
  } catch (const platform::SecureStoreError& e) {
    platform::diag(
        QStringLiteral("DRAFT"),
        QStringLiteral("secret draft %1 not kept: %2").arg(key, QString::fromUtf8(e.what())));
  }
}

// Callers cancel the key first, so the final assignment does not destroy a timer that is still in
// the map. With "a" saved and then "ab" before the delay ends, the first timer is gone and only
// "ab" is written.
void startTimer(const QString& key, std::function<void()> write) {
  auto timer = std::make_unique<QTimer>();
  timer->setSingleShot(true);
  timer->setInterval(DraftManager::kSaveDelay);
  QObject::connect(timer.get(), &QTimer::timeout, timer.get(), [key, write = std::move(write)] {
    write();
    // Comes after the write, and is what makes isPending false again once the timer has fired.
    cancel(key);
  });
  timer->start();
  timers()[key] = std::move(timer);
}

}  // namespace

bool DraftKeys::isSecret(const QString& key) {
  static const QStringList secretKeys = {QStringLiteral("draft_vault_family_key_1"),
                                         QStringLiteral("draft_vault_family_key_2"),
                                         QStringLiteral("draft_vault_family_key_3"),
                                         QStringLiteral("draft_claim_family_keyword"),
                                         QStringLiteral("draft_claim_family_keyword_2"),
                                         QStringLiteral("draft_claim_family_keyword_3")};
  return secretKeys.contains(key);
}

QString DraftKeys::moxSpeak(const QString& peerId) {
  return QStringLiteral("draft_mox_speak_") + peerId;
}

void DraftManager::save(const QString& key, const QString& text) {
  cancel(key);
  // A secret key passed here is never written as plain text; its text is dropped, and saveSecret
  // is the way to keep it.
  if (DraftKeys::isSecret(key)) {
    // A copy left by an older build goes too.
    platform::Preferences::remove(key);
    return;
  }
  startTimer(key, [key, text] {
    if (text.isEmpty()) {
      platform::Preferences::remove(key);
    } else {
      platform::Preferences::setString(key, text);
    }
  });
}

// Reads only what has been written: text still waiting on a timer is not returned.
QString DraftManager::load(const QString& key) {
  if (DraftKeys::isSecret(key)) return {};
  return platform::Preferences::getString(key);
}

void DraftManager::clear(const QString& key) {
  cancel(key);
  platform::Preferences::remove(key);
}

void DraftManager::clearAll(const QStringList& keys) {
  for (const QString& key : keys) clear(key);
}

bool DraftManager::isPending(const QString& key) {
  return timers().count(key) != 0;
}

void DraftManager::saveSecret(const QString& key, const QString& text) {
  cancel(key);
  // Nobody awaits this task, so writeSecret takes its arguments by value and handles store errors
  // itself.
  startTimer(key, [key, text] { writeSecret(key, text); });
}

QCoro::Task<QString> DraftManager::loadSecret(QString key) {
  const auto store = platform::secureStore();
  try {
    const std::optional<QString> value = co_await store->read(key);
    // A missing draft and a failed read both come back as an empty string.
    co_return value.value_or(QString());
  } catch (const platform::SecureStoreError& e) {
    platform::diag(
        QStringLiteral("DRAFT"),
        QStringLiteral("secret draft %1 not read: %2").arg(key, QString::fromUtf8(e.what())));
  }
  co_return QString();
}

QCoro::Task<void> DraftManager::clearSecrets(QStringList keys) {
  // All timers are cancelled before the first wait; otherwise one could fire during a removal and
  // store its draft again.
  for (const QString& key : keys) cancel(key);
  for (const QString& key : keys) co_await writeSecret(key, QString());
}

}  // namespace mox::sdk
