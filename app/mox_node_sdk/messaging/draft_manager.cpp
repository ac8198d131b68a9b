#include "messaging/draft_manager.h"

#include <QTimer>

#include <map>
#include <memory>

#include "platform/preferences.h"
#include "platform/owned_state_impl.h"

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
  pending.erase(it);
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
  if (DraftKeys::isSecret(key)) {
    // A copy left by an older build goes too.
    platform::Preferences::remove(key);
    return;
  }
  auto timer = std::make_unique<QTimer>();
  timer->setSingleShot(true);
  timer->setInterval(kSaveDelay);
  QObject::connect(timer.get(), &QTimer::timeout, timer.get(), [key, text] {
    if (text.isEmpty()) {
      platform::Preferences::remove(key);
    } else {
      platform::Preferences::setString(key, text);
    }
    cancel(key);
  });
  timer->start();
  timers()[key] = std::move(timer);
}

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

}  // namespace mox::sdk
