#pragma once
// State that KeyManager's files share (identity, spend lock, hardware lock). Internal to the
// key manager; nothing else includes it.

#include <QString>

#include <memory>
#include <optional>

#include "common/crypto/crypto.h"
#include "keys/hardware_lock.h"
#include "keys/key_manager.h"
#include "platform/async_mutex.h"
#include "platform/secure_store.h"

namespace mox::sdk::key_manager_detail {

struct State {
  // The unlock session: the seed in guarded memory that is wiped when the session ends, and
  // never persisted.
  std::optional<crypto::SecretBytes> sessionSeed;
  std::optional<qint64> sessionExpiryMs;
  bool storageResolved = false;
  // One counter step (read, add one, write) at a time.
  platform::AsyncMutex nonceMutex;
  // Identity and lock changes one at a time, so seed, blob, sealed value and flags never change
  // under each other.
  platform::AsyncMutex lockMutex;
  std::shared_ptr<HardwareScriptRunner> hardwareRunner;
};

inline State& state() {
  return KeyManager::Instance::current();
}
void clearSession();
void openSession(crypto::SecretBytes seed);
// Throws std::invalid_argument for malformed seed hex.
void openSession(const QString& seedHex);
std::shared_ptr<platform::SecureStore> store();
std::shared_ptr<HardwareScriptRunner> hardwareRunner();

}  // namespace mox::sdk::key_manager_detail
