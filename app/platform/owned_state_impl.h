#pragma once
// The members of platform::Owned, for the one file of a facade that defines its state and
// instantiates the owner.

#include <typeinfo>
#include <utility>

#include "platform/owned_state.h"

namespace mox::platform {

template <class State>
Owned<State>::Owned() : _state(std::make_unique<State>()), _previous(slot()) {
  slot() = _state.get();
}

template <class State>
Owned<State>::~Owned() {
  _state.reset();
  slot() = _previous;
}

template <class State>
State& Owned<State>::current() {
  State* state = slot();
  if (state == nullptr) {
    throw NoOwnedState(std::string("a service was used before the app's start-up made its state (") +
                       typeid(State).name() + ")");
  }
  return *state;
}

template <class State>
bool Owned<State>::exists() noexcept {
  return slot() != nullptr;
}

template <class State>
State*& Owned<State>::slot() noexcept {
  static State* current = nullptr;
  return current;
}

}  // namespace mox::platform
