#pragma once
// The state behind a facade of static functions (KeyManager, RelayConnector, ContactsDb, ...):
// one instance, made by whoever owns the app's services (the start-up's AppRuntime, or a test),
// reachable from the facade's functions while it lives.
//
// The facade's header names its state type without defining it and declares the owner:
//
//   namespace key_manager_detail { struct State; }
//   extern template class platform::Owned<key_manager_detail::State>;
//   class KeyManager { public: using Instance = platform::Owned<key_manager_detail::State>; ...
//
// and its implementation file defines the state, includes "platform/owned_state_impl.h" and
// instantiates the owner (`template class platform::Owned<key_manager_detail::State>;`), so the
// state's members stay private to the facade's files.
//
// Owners nest: a second instance (a test's "next start of the app") takes over while it lives
// and hands back to the previous one when it goes.

#include <memory>
#include <stdexcept>

namespace mox::platform {

// A facade was used while no owner of its state lived.
struct NoOwnedState : std::logic_error {
  using std::logic_error::logic_error;
};

template <class State>
class Owned {
 public:
  Owned();
  // The state goes first, while it is still the current one (its teardown may use the facade),
  // then the previous owner's state is current again.
  ~Owned();
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;

  // The current state; throws NoOwnedState when no owner lives.
  static State& current();
  static bool exists() noexcept;

 private:
  static State*& slot() noexcept;

  std::unique_ptr<State> _state;
  State* _previous = nullptr;
};

}  // namespace mox::platform
