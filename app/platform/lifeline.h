#pragma once
// The one guard for work an object starts and does not finish at once: a coroutine that
// resumes after a co_await, a callback that a signal or a timer runs later. The object keeps a
// Lifeline as a member (the last one, so that it ends first); the work takes a Token when it
// starts and, after every co_await, goes on only while the token is still alive:
//
//   QCoro::Task<void> ContactsLogic::load() {
//     const auto alive = _lifeline.token();
//     auto contacts = co_await _services.contacts();
//     if (!alive) co_return;  // the screen closed meanwhile: touch nothing of it
//     _contacts = std::move(contacts);
//
// Work the object hands out as a callback is wrapped by guard() instead. Work that must be
// waited for at the app's end is also handed to platform::Background (detach), which counts it.
// The app's event loop only.

#include <memory>
#include <utility>

namespace mox::platform {

class Lifeline {
 public:
  class Token {
   public:
    Token() = default;  // never alive
    explicit operator bool() const { return !_alive.expired(); }

   private:
    friend class Lifeline;
    explicit Token(std::weak_ptr<const int> alive) : _alive(std::move(alive)) {}
    std::weak_ptr<const int> _alive;
  };

  Lifeline() = default;
  Lifeline(const Lifeline&) = delete;
  Lifeline& operator=(const Lifeline&) = delete;
  ~Lifeline() { end(); }

  Token token() const { return Token(_alive); }
  bool alive() const { return _alive != nullptr; }

  // `work` wrapped so that it runs only while this lifeline lasts.
  template <typename F>
  auto guard(F work) const {
    return [token = token(), work = std::move(work)](auto&&... args) mutable {
      if (token) work(std::forward<decltype(args)>(args)...);
    };
  }

  // Tokens taken so far, and guarded work, find it ended from now on.
  void end() { _alive.reset(); }

 private:
  std::shared_ptr<const int> _alive = std::make_shared<const int>(0);
};

}  // namespace mox::platform
