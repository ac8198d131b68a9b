#pragma once
// State that KeyManager's files share (identity, spend lock, hardware lock). Internal to the
// key manager; nothing else includes it.

#include <QString>

#include <memory>
#include <optional>

#include "keys/hardware_lock.h"
#include "platform/async_mutex.h"
#include "platform/secure_store.h"

namespace mox::sdk::key_manager_detail {

struct State {
  // The unlock session: in memory only, ends with the process.
  std::optional<QString> sessionSeed;
  std::optional<qint64> sessionExpiryMs;
  bool storageResolved = false;
  // One counter step (read, add one, write) at a time.
  platform::AsyncMutex nonceMutex;
  // Identity and lock changes one at a time, so seed, blob, sealed value and flags never change
  // under each other.
  platform::AsyncMutex lockMutex;
  std::shared_ptr<HardwareScriptRunner> hardwareRunner;
};

State& state();
void clearSession();
void openSession(const QString& seedHex);
std::shared_ptr<platform::SecureStore> store();
std::shared_ptr<HardwareScriptRunner> hardwareRunner();

}  // namespace mox::sdk::key_manager_detail
