#pragma once
// The one include for Asio's coroutine support: Boost 1.74's awaitable header needs <utility>
// before it under C++20.

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mox::node {
namespace asio = boost::asio;
}  // namespace mox::node
