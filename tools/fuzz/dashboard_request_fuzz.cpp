// Any bytes arriving on the dashboard's port: the request as the server reads it, and what the
// dashboard takes from it (the Host it names, the session cookie, the sign-in form), must be
// refused or read without crashing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/wire_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace http = mox::node::http;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto request = http::parseRequest(bytes, 64 * 1024);
  if (!request) return 0;
  const auto host = request->header("host");
  for (const std::uint16_t port : {80, 8080}) (void)http::isLoopbackHost(host, port);
  (void)request->cookie("mox_dashboard");
  (void)http::formValue(request->body, "password");
  return 0;
}
