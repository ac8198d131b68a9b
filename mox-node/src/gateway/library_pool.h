#pragma once
// An OpenSSL library context of the calling thread's own. OpenSSL looks up every algorithm of
// a handshake (digests, key derivations, the key exchange) in its library context, under that
// context's locks and with counts of references that every user of an algorithm bumps: network
// threads sharing one spent a third more time per resumed handshake, in memory, than threads with
// one each. A thread that ends hands its context back for the next thread to start; the contexts
// themselves live as long as the process (whatever was made in one may outlive its thread).

#include <mutex>
#include <vector>

#include <openssl/types.h>

namespace mox::node::ws {

// The contexts that no running thread holds. Any thread.
class LibraryPool {
 public:
  // A free context, or a new one; nullptr when none can be made.
  OSSL_LIB_CTX* take();
  // Hands a context back for the next taker (nullptr is ignored).
  void give(OSSL_LIB_CTX* library);

 private:
  std::mutex _mutex;
  std::vector<OSSL_LIB_CTX*> _free;
};

// The calling thread's context, from one pool for the whole process; nullptr, OpenSSL's default
// context, when none can be made.
OSSL_LIB_CTX* threadLibrary();

}  // namespace mox::node::ws
