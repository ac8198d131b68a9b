#pragma once
// The app's ways into the system that tests replace (the secure store, the process runner, the
// program finder, the start-on-login entry): one seat each, which a scoped owner fills for its
// life and hands back to the previous one at its end. The owner of the services' state
// (AppRuntime) fills each empty seat with the system's own; a test fills a seat before or after
// it with a fake. A seat nobody filled is a fault of the start-up, reported as NoOwnedState.
//
//   std::shared_ptr<SecureStore> secureStore();            // the one in the seat
//   class ScopedSecureStore = platform::Seated<SecureStore>
//
// Reading a seat from another thread is allowed (the SQLite worker's jobs do); filling it is
// the event loop's business, while no other thread reads it.

#include <memory>
#include <mutex>
#include <typeinfo>
#include <utility>

#include "platform/owned_state.h"

namespace mox::platform {

template <class T>
class Seat {
 public:
  // The occupant; throws NoOwnedState when the seat is empty.
  static std::shared_ptr<T> get() {
    std::lock_guard lock(mutex());
    if (!occupant()) {
      throw NoOwnedState(std::string("used before the app's start-up filled its seat (") +
                         typeid(T).name() + ")");
    }
    return occupant();
  }
  static bool filled() {
    std::lock_guard lock(mutex());
    return occupant() != nullptr;
  }
  // Puts `next` in the seat; returns the previous occupant.
  static std::shared_ptr<T> exchange(std::shared_ptr<T> next) {
    std::lock_guard lock(mutex());
    return std::exchange(occupant(), std::move(next));
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::shared_ptr<T>& occupant() {
    static std::shared_ptr<T> seated;
    return seated;
  }
};

// Fills the seat of T for its life.
template <class T>
class Seated {
 public:
  explicit Seated(std::shared_ptr<T> occupant)
      : _occupant(occupant), _previous(Seat<T>::exchange(std::move(occupant))) {}
  ~Seated() { Seat<T>::exchange(std::move(_previous)); }
  Seated(const Seated&) = delete;
  Seated& operator=(const Seated&) = delete;
  T& occupant() const { return *_occupant; }

 private:
  std::shared_ptr<T> _occupant;
  std::shared_ptr<T> _previous;
};

}  // namespace mox::platform
