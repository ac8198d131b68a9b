#include "gateway/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

namespace mox::node::ws {
namespace {

using error_code = boost::system::error_code;
using tcp = asio::ip::tcp;

// At most this much is read from the socket at once; TLS takes it a record at a time.
constexpr std::size_t kMaxFill = 64 * 1024;
// A server's first flight with our certificate, or a small frame, fits.
constexpr std::size_t kFlightBytes = 4096;

struct Buffers {
  std::vector<unsigned char>* in;
  std::size_t* inTaken;
  std::vector<unsigned char>* out;
};

// The BIO between TLS and the connection's byte vectors. Reading with nothing held asks TLS to
// retry: the stream then fills the input from the socket and calls TLS again. Writing always
// succeeds; the stream writes what gathered once the TLS call returns.
int bioWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  auto* buffers = static_cast<Buffers*>(BIO_get_data(bio));
  if (length <= 0) return 0;
  // A handshake's flight comes a record at a time: room for all of it at once, rather than
  // a copy of what came before at each record.
  if (buffers->out->capacity() == 0) buffers->out->reserve(kFlightBytes);
  buffers->out->insert(buffers->out->end(), data, data + length);
  return length;
}

int bioRead(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  auto* buffers = static_cast<Buffers*>(BIO_get_data(bio));
  auto& in = *buffers->in;
  auto& taken = *buffers->inTaken;
  const std::size_t held = in.size() - taken;
  if (held == 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  const auto n = std::min<std::size_t>(held, static_cast<std::size_t>(std::max(length, 0)));
  std::memcpy(data, in.data() + taken, n);
  taken += n;
  if (taken == in.size()) {
    // All taken: give the memory back rather than keep it for the next record.
    std::vector<unsigned char>().swap(in);
    taken = 0;
  }
  return static_cast<int>(n);
}

long bioCtrl(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
  auto* buffers = static_cast<Buffers*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return buffers ? static_cast<long>(buffers->in->size() - *buffers->inTaken) : 0;
    case BIO_CTRL_WPENDING:
      return buffers ? static_cast<long>(buffers->out->size()) : 0;
    default:
      return 0;
  }
}

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int bioDestroy(BIO* bio) {
  delete static_cast<Buffers*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD* bioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "mox stream");
    if (!m) throw std::runtime_error("TLS: cannot make the stream's BIO method");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    BIO_meth_set_destroy(m, bioDestroy);
    return m;
  }();
  return method;
}

// One call into TLS, with what it left in this thread's error queue.
struct Step {
  int result = 0;
  int error = SSL_ERROR_NONE;
  unsigned long code = 0;
};

template <typename Call>
Step step(SSL* ssl, Call call) {
  ERR_clear_error();
  Step s;
  s.result = call();
  if (s.result <= 0) {
    s.error = SSL_get_error(ssl, s.result);
    s.code = ERR_get_error();
  }
  ERR_clear_error();
  return s;
}

error_code failure(const Step& s) {
  switch (s.error) {
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    case SSL_ERROR_SSL:
      if (s.code != 0) {
        return error_code(static_cast<int>(s.code), asio::error::get_ssl_category());
      }
      return asio::ssl::error::unexpected_result;
    case SSL_ERROR_SYSCALL:
      return asio::ssl::error::stream_truncated;
    default:
      return asio::ssl::error::unexpected_result;
  }
}

// Set while a server handshake step runs on the connection's own thread with a `cpu` at hand.
thread_local bool deferrable = false;
// Set while a deferred step runs on `cpu`.
thread_local bool deferred = false;

// Runs `call` on `cpu` and resumes the awaiting coroutine on its own executor.
template <typename Call>
asio::awaitable<Step> stepOn(asio::any_io_executor cpu, Call call) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(Step)>(
      [cpu](auto handler, Call step) {
        // The connection's threads count the step as their work until it is back.
        auto home = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        asio::post(cpu, [handler = std::move(handler), step = std::move(step), home]() mutable {
          deferred = true;
          const Step done = step();
          deferred = false;
          asio::post(home,
                     [handler = std::move(handler), done]() mutable { std::move(handler)(done); });
        });
      },
      asio::use_awaitable, std::move(call));
}

}  // namespace

TlsStream::Core::Core(tcp::socket s, asio::ssl::context& context) : socket(std::move(s)) {
  ssl = SSL_new(context.native_handle());
  if (!ssl) throw std::runtime_error("TLS: cannot make a connection");
  BIO* bio = BIO_new(bioMethod());
  if (!bio) {
    SSL_free(ssl);
    throw std::runtime_error("TLS: cannot make the connection's BIO");
  }
  BIO_set_data(bio, new Buffers{&in, &inTaken, &out});
  SSL_set_bio(ssl, bio, bio);
  // The socket only ever waits in this class, never in a read or write call.
  error_code ignored;
  if (socket.is_open() && !socket.non_blocking()) socket.non_blocking(true, ignored);
}

TlsStream::Core::~Core() {
  release();
}

void TlsStream::Core::release() noexcept {
  SSL_free(ssl);  // frees the BIO too
  ssl = nullptr;
  std::vector<unsigned char>().swap(in);
  inTaken = 0;
  std::vector<unsigned char>().swap(out);
}

void TlsStream::Core::take(const unsigned char* from, std::size_t got) {
  if (got == 0) return;
  if (inTaken > 0) {
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(inTaken));
    inTaken = 0;
  }
  in.insert(in.end(), from, from + got);
}

asio::awaitable<error_code> TlsStream::Core::fill() {
  error_code ec;
  if (!out.empty()) {
    ec = co_await flush();
    if (ec) co_return ec;
  }
  // A dialled socket is opened by its connect, after the constructor.
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  if (ec) co_return ec;
  std::size_t got = 0;
  if (!filling) {
    // Asio tries the read at once and waits only when nothing is there. (Waiting for
    // readability instead would change the socket's epoll registration on every wait.)
    filling = true;
    got = co_await socket.async_read_some(asio::buffer(waiting),
                                          asio::redirect_error(asio::use_awaitable, ec));
    filling = false;
    take(waiting.data(), got);
    if (!ec && got < waiting.size()) co_return error_code{};
  } else {
    // The other direction's fill holds the buffer: wait for readability alone.
    co_await socket.async_wait(tcp::socket::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec == asio::error::eof) co_return got > 0 ? error_code{} : asio::ssl::error::stream_truncated;
  if (ec) co_return ec;
  // The buffer filled, or the socket is readable: take what else is there without waiting.
  static thread_local std::array<unsigned char, kMaxFill> scratch;
  for (;;) {
    const std::size_t more = socket.read_some(asio::buffer(scratch), ec);
    take(scratch.data(), more);
    got += more;
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    // The peer left without closing TLS (what came before it is still TLS's to read).
    if (ec == asio::error::eof) {
      if (got > 0) break;
      co_return asio::ssl::error::stream_truncated;
    }
    if (ec) co_return ec;
    if (more < scratch.size()) break;
  }
  // Woken without anything to read: wait again.
  if (got == 0) co_return co_await fill();
  co_return error_code{};
}

asio::awaitable<error_code> TlsStream::Core::flush() {
  // A flush already under way takes these bytes too, in order.
  if (flushing) co_return error_code{};
  flushing = true;
  error_code ec;
  while (!ec && !out.empty()) {
    std::vector<unsigned char> sending;
    sending.swap(out);
    co_await asio::async_write(socket, asio::buffer(sending),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) std::vector<unsigned char>().swap(out);
  flushing = false;
  co_return ec;
}

asio::awaitable<TlsStream::Transferred> TlsStream::Core::readSome(
    std::shared_ptr<Core> /*keepAlive*/, asio::mutable_buffer to) {
  if (to.size() == 0) co_return Transferred{};
  for (;;) {
    if (!ssl) co_return Transferred{asio::error::operation_aborted, 0};
    std::size_t got = 0;
    // Reading can make TLS answer (a key update): the answer leaves with the next write, or
    // before the stream waits for the peer.
    const auto s = step(ssl, [&] { return SSL_read_ex(ssl, to.data(), to.size(), &got); });
    if (s.result == 1) co_return Transferred{error_code{}, got};
    if (s.error == SSL_ERROR_WANT_READ) {
      const error_code ec = co_await fill();
      if (ec) co_return Transferred{ec, 0};
      continue;
    }
    if (!out.empty()) co_await flush();  // an alert, or a close_notify answered
    co_return Transferred{failure(s), 0};
  }
}

asio::awaitable<TlsStream::Transferred> TlsStream::Core::writeSome(
    std::shared_ptr<Core> /*keepAlive*/, std::string gathered, asio::const_buffer from) {
  if (!gathered.empty()) from = asio::buffer(gathered);
  if (from.size() == 0) co_return Transferred{};
  for (;;) {
    if (!ssl) co_return Transferred{asio::error::operation_aborted, 0};
    std::size_t written = 0;
    const auto s = step(ssl, [&] { return SSL_write_ex(ssl, from.data(), from.size(), &written); });
    if (!out.empty()) {
      const error_code ec = co_await flush();
      if (ec) co_return Transferred{ec, 0};
    }
    if (s.result == 1) co_return Transferred{error_code{}, written};
    if (s.error == SSL_ERROR_WANT_READ) {
      const error_code ec = co_await fill();
      if (ec) co_return Transferred{ec, 0};
      continue;
    }
    co_return Transferred{failure(s), 0};
  }
}

asio::awaitable<error_code> TlsStream::Core::shutdown(std::shared_ptr<Core> /*keepAlive*/) {
  if (!ssl) co_return asio::error::operation_aborted;
  const auto s = step(ssl, [&] { return SSL_shutdown(ssl); });
  if (!out.empty()) {
    const error_code ec = co_await flush();
    if (ec) co_return ec;
  }
  // 0: ours is sent, the peer's not read (nor waited for); 1: both done.
  co_return s.result >= 0 ? error_code{} : failure(s);
}

TlsStream::TlsStream(tcp::socket socket, asio::ssl::context& context)
    : _core(std::make_shared<Core>(std::move(socket), context)) {}

TlsStream::~TlsStream() {
  if (_core) {
    error_code ignored;
    _core->socket.close(ignored);
  }
}

TlsStream::executor_type TlsStream::get_executor() noexcept {
  return _core->socket.get_executor();
}

tcp::socket& TlsStream::next_layer() noexcept {
  return _core->socket;
}

SSL* TlsStream::native_handle() noexcept {
  return _core->ssl;
}

bool TlsStream::mayDeferCostlySteps() noexcept {
  return deferrable;
}

bool TlsStream::runsDeferredStep() noexcept {
  return deferred;
}

void TlsStream::release() noexcept {
  _core->release();
}

asio::awaitable<error_code> TlsStream::awaitInput() {
  auto core = _core;
  if (!core->ssl) co_return asio::error::operation_aborted;
  co_return co_await core->fill();
}

asio::awaitable<error_code> TlsStream::handshake(asio::ssl::stream_base::handshake_type type,
                                                 asio::any_io_executor cpu) {
  auto core = _core;
  SSL* ssl = core->ssl;
  if (!ssl) co_return asio::error::operation_aborted;
  if (type == asio::ssl::stream_base::client) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  for (;;) {
    if (!core->ssl) co_return asio::error::operation_aborted;
    auto call = [ssl] { return step(ssl, [ssl] { return SSL_do_handshake(ssl); }); };
    // Most steps are cheap and run here; a trip to another thread costs more than they do. The
    // one that signs with the certificate's key goes to `cpu` when the ClientHello callback
    // asks for it. (No co_await inside a conditional expression: g++ 12 miscompiles it.)
    deferrable = cpu && type == asio::ssl::stream_base::server;
    Step s = call();
    deferrable = false;
    if (s.error == SSL_ERROR_WANT_CLIENT_HELLO_CB && cpu) {
      auto job = stepOn(cpu, call);
      const Step done = co_await std::move(job);
      s = done;
    }
    // The last bytes of a finished handshake wait for the first write (or wait) after it;
    // a flight the peer needs leaves as the stream waits for its answer (fill).
    if (s.result == 1) co_return error_code{};
    if (s.error == SSL_ERROR_WANT_READ) {
      const error_code ec = co_await core->fill();
      if (ec) co_return ec;
      continue;
    }
    // An alert tells the peer why.
    if (!core->out.empty()) co_await core->flush();
    co_return failure(s);
  }
}

void teardown(boost::beast::role_type, TlsStream& stream, boost::system::error_code& ec) {
  // Only the asynchronous close is used; a synchronous one just ends the connection.
  stream.next_layer().close(ec);
}

}  // namespace mox::node::ws
