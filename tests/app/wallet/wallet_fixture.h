#pragma once
// A fresh app-data root per test, a memory secure store holding an own citizen ID, a pinned
// clock, and the wallet and packet databases closed again afterwards so the next test's root
// gets its own files.

#include <memory>

#include "wallet/dtn_store.h"
#include "keys/key_manager.h"
#include "wallet/wallet_engine.h"
#include "platform/clock.h"
#include "platform/secure_store.h"
#include "support/qt_coro_test.h"

namespace mox::sdk::testing {

inline constexpr qint64 kNow = 1'700'000'000'000;
inline const QString kOwnId = QStringLiteral("MOX-OWN0-0001");

class WalletFixture : public mox::testing::AppDataFixture {
 protected:
  void SetUp() override {
    AppDataFixture::SetUp();
    _store = std::make_shared<platform::MemorySecureStore>();
    _scopedStore = std::make_unique<platform::ScopedSecureStore>(_store);
    setOwnId(kOwnId);
    _clock = std::make_unique<platform::ScopedFakeClock>(kNow);
  }
  void TearDown() override {
    mox::testing::runTask(WalletEngine::closeDb());
    mox::testing::runTask(DTNStore::closeDb());
    _clock.reset();
    _scopedStore.reset();
    AppDataFixture::TearDown();
  }

  // The identity's secure-store entry that KeyManager reads the citizen ID from.
  void setOwnId(const QString& id) { _store->setEntry(KeyManager::kQuendalId, id); }
  platform::MemorySecureStore& store() { return *_store; }
  // Moves the pinned clock on.
  void advanceClock(qint64 ms) { _clock->advance(ms); }

 private:
  std::shared_ptr<platform::MemorySecureStore> _store;
  std::unique_ptr<platform::ScopedSecureStore> _scopedStore;
  std::unique_ptr<platform::ScopedFakeClock> _clock;
};

}  // namespace mox::sdk::testing
