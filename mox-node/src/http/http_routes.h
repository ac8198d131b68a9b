#pragma once
// A route table for the HTTP server: exact paths and path prefixes, each for one method or
// any, and a fallback for the rest. A path that exists for another method answers 405.

#include <string>
#include <vector>

#include "http/http_server.h"

namespace mox::node::http {

class Routes {
 public:
  static constexpr const char* kAnyMethod = "*";

  Routes& add(std::string method, std::string path, Handler handler);
  Routes& addPrefix(std::string method, std::string prefix, Handler handler);
  Routes& setFallback(Handler handler);

  // Exact routes win over prefixes; the longest prefix wins among prefixes.
  asio::awaitable<Response> dispatch(const Request& request) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    bool prefix = false;
    Handler handler;
  };
  std::vector<Route> _routes;
  Handler _fallback;
};

}  // namespace mox::node::http
