#pragma once
// A TLS stream over a TCP socket that holds no record buffer while its connection is idle.
//
// Asio's own TLS stream keeps four record-sized buffers per connection for its whole life,
// about 68 KiB, which is most of what an idle connection costs; a node holds thousands of
// them. Here TLS talks to a memory BIO of our own: bytes read from the socket are held only
// until TLS has taken them, bytes TLS produced only until the socket has taken them, and the
// record buffers inside TLS are released between records (SSL_MODE_RELEASE_BUFFERS on the
// context). An idle connection waits with a read of a small buffer of its own under way, which
// takes a small frame whole when it comes: one receive, without a look at how much is there
// nor a change of what the socket waits for.
//
// What TLS produced leaves before the stream waits for the peer, and with every write; a
// finished handshake's last bytes (a server's session ticket, a client's Finished) go out with
// the first frame after it, in one send.
//
// Because TLS never touches the socket, the costly step of a handshake (the server's
// signature) can run on threads of their own while the connection's network thread keeps
// serving established connections.
//
// One read and one write may be outstanding at once, as Beast's WebSocket stream does; every
// call and every completion belongs to the socket's executor (one thread, or a strand).
// Include this header only where Beast is compiled anyway (ws_server.cpp).

#include <array>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <openssl/ssl.h>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/role.hpp>

#include "startup/asio.h"

namespace mox::node::ws {

class TlsStream {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;
  using next_layer_type = asio::ip::tcp::socket;
  using error_code = boost::system::error_code;

  // The socket's executor should run on one thread, or be a strand: the stream is not safe
  // across threads.
  TlsStream(asio::ip::tcp::socket socket, asio::ssl::context& context);
  // Closes the socket: pending operations end with operation_aborted.
  ~TlsStream();
  TlsStream(TlsStream&&) noexcept = default;
  TlsStream& operator=(TlsStream&&) = delete;

  executor_type get_executor() noexcept;
  asio::ip::tcp::socket& next_layer() noexcept;
  SSL* native_handle() noexcept;

  // The TLS handshake, its calls into TLS on the socket's executor. With `cpu` given, a server
  // step that a ClientHello callback defers (see mayDeferCostlySteps) runs there instead; the
  // socket is used on its own executor only.
  asio::awaitable<error_code> handshake(asio::ssl::stream_base::handshake_type type,
                                        asio::any_io_executor cpu = {});
  // Waits for the peer's first bytes (a client's ClientHello) and takes them, so that a server
  // handshake started afterwards finds them in hand. Fails as a read does: eof, the socket
  // closed.
  asio::awaitable<error_code> awaitInput();
  // For a ClientHello callback: true while the step runs on the connection's own thread and
  // another executor is at hand for costly steps. Answering SSL_CLIENT_HELLO_RETRY then makes
  // the stream repeat the step on that executor, where this is false.
  static bool mayDeferCostlySteps() noexcept;
  // For a ClientHello callback: true while the step runs on that other executor, after the
  // callback asked for it.
  static bool runsDeferredStep() noexcept;

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      if (asio::mutable_buffer b(*it); b.size() > 0) {
        first = b;
        break;
      }
    }
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this, first](auto handler) { _start(_core->readSome(_core, first), std::move(handler)); },
        token);
  }

  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    // A frame header and its payload come as two buffers: gathered, they leave in one record.
    std::string gathered;
    asio::const_buffer first;
    std::size_t parts = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (parts++ == 0) first = b;
    }
    if (parts > 1 && first.size() < kRecordBytes) {
      for (auto it = asio::buffer_sequence_begin(buffers);
           it != asio::buffer_sequence_end(buffers) && gathered.size() < kRecordBytes; ++it) {
        asio::const_buffer b(*it);
        const auto take = std::min(b.size(), kRecordBytes - gathered.size());
        gathered.append(static_cast<const char*>(b.data()), take);
      }
    }
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this, first](auto handler, std::string owned) {
          _start(_core->writeSome(_core, std::move(owned), first), std::move(handler));
        },
        token, std::move(gathered));
  }

  // Frees the TLS state once the connection is over, on the connection's executor, so that whoever
  // drops the last reference (the event loop) has no TLS work left to do. Every later operation
  // fails with operation_aborted.
  void release() noexcept;

  // Sends close_notify; does not wait for the peer's.
  template <typename Token>
  auto async_shutdown(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler) { _start(_core->shutdown(_core), std::move(handler)); }, token);
  }

 private:
  static constexpr std::size_t kRecordBytes = 16 * 1024;
  using Transferred = std::pair<error_code, std::size_t>;

  struct Core {
    Core(asio::ip::tcp::socket s, asio::ssl::context& context);
    ~Core();
    // Each operation holds its core alive until it ends.
    asio::awaitable<Transferred> readSome(std::shared_ptr<Core> keepAlive, asio::mutable_buffer to);
    // Writes `gathered` when it is not empty, `from` otherwise.
    asio::awaitable<Transferred> writeSome(std::shared_ptr<Core> keepAlive, std::string gathered,
                                           asio::const_buffer from);
    asio::awaitable<error_code> shutdown(std::shared_ptr<Core> keepAlive);
    // Reads what the socket holds (waiting for some when it holds nothing) for TLS to take;
    // first writes what TLS produced, as the peer may be waiting for it.
    asio::awaitable<error_code> fill();
    // Appends `got` bytes to `in`, dropping what TLS has taken.
    void take(const unsigned char* from, std::size_t got);
    // Writes what TLS produced to the socket.
    asio::awaitable<error_code> flush();
    void release() noexcept;

    asio::ip::tcp::socket socket;
    SSL* ssl = nullptr;
    std::vector<unsigned char> in;  // read from the socket, not yet taken by TLS
    std::size_t inTaken = 0;
    std::vector<unsigned char> out;  // produced by TLS, not yet written
    bool flushing = false;
    bool filling = false;
    // Where a read waits; a small frame fits whole. See fill().
    std::array<unsigned char, 1024> waiting;
  };

  template <typename T, typename Handler>
  void _start(asio::awaitable<T> operation, Handler handler) {
    auto executor = asio::get_associated_executor(handler, get_executor());
    asio::co_spawn(get_executor(), std::move(operation),
                   asio::bind_executor(executor, [handler = std::move(handler)](
                                                     std::exception_ptr failure, T result) mutable {
                     if constexpr (std::is_same_v<T, error_code>) {
                       std::move(handler)(failure ? error_code(asio::error::no_memory) : result);
                     } else {
                       if (failure) result = {asio::error::no_memory, 0};
                       std::move(handler)(result.first, result.second);
                     }
                   }));
  }

  std::shared_ptr<Core> _core;
};

// Beast's WebSocket stream ends a TLS connection through these.
void teardown(boost::beast::role_type, TlsStream& stream, boost::system::error_code& ec);

template <typename Handler>
void async_teardown(boost::beast::role_type, TlsStream& stream, Handler&& handler) {
  stream.async_shutdown(std::forward<Handler>(handler));
}

}  // namespace mox::node::ws
