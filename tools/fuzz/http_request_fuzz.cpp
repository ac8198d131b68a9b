// Any bytes arriving on the node's public HTTP port: the request as the server reads it, and
// what the public routes take from it (query values, JSON bodies), must be refused or read
// without crashing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json/json.h"
#include "http/wire_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace http = mox::node::http;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto request = http::parseRequest(bytes, 64 * 1024);
  if (!request) return 0;
  for (const char* name : {"code", "session_id", "platform_id", "since"}) {
    (void)http::formValue(request->query, name);
  }
  (void)request->header("content-type");
  if (auto body = mox::json::parse(request->body)) (void)mox::json::compact(*body);
  return 0;
}
