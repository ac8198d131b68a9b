#pragma once
// One HTTP/1.x request read from its bytes as the node's HTTP servers read them off a
// connection: the same parser, the same limits, the same plain Request.

#include <cstddef>
#include <optional>
#include <string_view>

#include "http/http_types.h"

namespace mox::node::http {

// The request the bytes begin with; nullopt when they hold no complete, valid request or its
// body is over `bodyLimit`. The remote address is left empty.
std::optional<Request> parseRequest(std::string_view bytes, std::size_t bodyLimit);

}  // namespace mox::node::http
