#pragma once
// Admits a bounded number of TLS handshakes; the others wait their turn in order, their
// ClientHello in the kernel's buffer. A handshake holds about 40 KiB while it runs (the
// handshake buffer, a record buffer, the key exchange): when a town's apps come back at once,
// ten thousand of them under way together held hundreds of megabytes, each page fresh from the
// system and faulted in, and every connection finished at the end of the wave. A bounded number
// keeps every thread busy, reuses the same memory, and finishes in the order they came. It has
// to cover the peers' round trips too: a turn lasts until the client's last handshake message.
// Used from every network thread.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "startup/asio.h"

namespace mox::node::ws {

class HandshakeGate {
 public:
  explicit HandshakeGate(std::size_t slots) : _free(slots) {}

  // Completes, on the awaiting coroutine's executor, once a slot is the caller's.
  asio::awaitable<void> enter();
  // Gives the caller's slot to the first waiting, or back.
  void leave();
  // Lets everyone through from now on (the server stops: whoever waits finds it stopped).
  void open();

 private:
  std::mutex _mutex;
  std::size_t _free;
  bool _opened = false;
  std::deque<std::function<void()>> _waiting;
};

}  // namespace mox::node::ws
