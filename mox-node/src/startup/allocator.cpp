#include "startup/allocator.h"

#ifdef MOX_JEMALLOC
#include <jemalloc/jemalloc.h>

#include <cstdint>
#include <string>
#else
#include <malloc.h>
#endif

#ifdef MOX_JEMALLOC
// Read by the allocator as it starts, before main.
// - Each thread allocates from a cache of its own and its own arena (a few per core): the loop,
//   the network threads and the signature checkers no longer wait on each other's locks, which
//   with the system allocator's few shared arenas cost the loop a quarter of its time.
// - Pages left free go back to the system on the allocator's own threads, over a minute, so a
//   wave of connections leaves no memory held once it has passed, without a pause on ours.
//   Not sooner: handshakes free and take again the same few tens of KiB each, and waves of them
//   come seconds apart (apps that closed come back). A page given back is faulted in again by
//   the next wave, a trip into the kernel and a page zeroed: given back after two seconds, that
//   cost a resumed handshake a third of its time. The allocator gives freed pages back along a
//   curve that starts at once, so over ten seconds a fifth of a wave's pages were gone three
//   seconds later, and the waves that found them gone took a quarter more time on the node;
//   over a minute, fewer than one in a hundred are. (A quiet server gives its free memory back at
//   once anyway: see giveBackFree.)
const char* malloc_conf = "background_thread:true,dirty_decay_ms:60000,muzzy_decay_ms:0";
#endif

namespace mox::node::allocator {

#ifdef MOX_JEMALLOC

void bound() {
  // Everything is in malloc_conf; this keeps it linked into every program that starts the
  // node's threads.
  static const char* const conf = malloc_conf;
  (void)conf;
}

void giveBackFree(std::size_t atLeast) {
  std::uint64_t epoch = 1;
  std::size_t size = sizeof epoch;
  ::mallctl("epoch", &epoch, &size, &epoch, size);
  std::size_t resident = 0;
  std::size_t active = 0;
  size = sizeof resident;
  if (::mallctl("stats.resident", &resident, &size, nullptr, 0) != 0) return;
  size = sizeof active;
  if (::mallctl("stats.active", &active, &size, nullptr, 0) != 0) return;
  if (resident < active || resident - active < atLeast) return;
  const std::string purge = "arena." + std::to_string(MALLCTL_ARENAS_ALL) + ".purge";
  ::mallctl(purge.c_str(), nullptr, nullptr, nullptr, 0);
}

#else

// The system allocator gives each thread that allocates an arena of its own, up to eight per
// core, and memory freed into an arena stays there: with a dozen threads handing connections'
// buffers to each other, that is memory held for nothing. A few arenas are enough.
constexpr int kAllocatorArenas = 4;

// Freed memory at the top of an arena goes back to the system only when this much gathers
// there. Below it, every free at the top would give pages back and the next allocation take
// them again: each time a flush of every core's address cache, which under a wave of
// handshakes cost more than the handshakes. Idle memory goes back through giveBackFree.
constexpr int kTrimThreshold = 64 * 1024 * 1024;

void bound() {
  ::mallopt(M_ARENA_MAX, kAllocatorArenas);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

void giveBackFree(std::size_t atLeast) {
  if (::mallinfo2().fordblks > atLeast) ::malloc_trim(0);
}

#endif

}  // namespace mox::node::allocator
