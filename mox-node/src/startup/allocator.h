#pragma once

#include <cstddef>

// How the node's memory allocator is set up, and how it gives memory back after a wave.
namespace mox::node::allocator {

// Called once, before the first thread pool starts.
void bound();

// Gives memory the allocator holds free back to the system, if at least `atLeast` bytes of it
// are held. Costs the threads that allocate a pause: call it only when the node is quiet.
void giveBackFree(std::size_t atLeast);

}  // namespace mox::node::allocator
