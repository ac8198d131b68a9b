/*
 * Keeps routes in a vector in the order they were added and answers a request by scanning the
 * whole of it for the best match. Dispatch then runs the handler found, answers 405 when only the
 * method failed, or turns to the fallback and last to 404.
 */
#include "http/http_routes.h"

namespace mox::node::http {

Routes& Routes::add(std::string method, std::string path, Handler handler) {
  _routes.push_back({std::move(method), std::move(path), false, std::move(handler)});
  return *this;
}

Routes& Routes::addPrefix(std::string method, std::string prefix, Handler handler) {
  _routes.push_back({std::move(method), std::move(prefix), true, std::move(handler)});
  return *this;
}

Routes& Routes::setFallback(Handler handler) {
  _fallback = std::move(handler);
  return *this;
}

asio::awaitable<Response> Routes::dispatch(const Request& request) const {
  const Route* best = nullptr;
  bool pathKnown = false;
  for (const auto& route : _routes) {
    const bool matches =
        route.prefix ? request.path.starts_with(route.path) : request.path == route.path;
    if (!matches) continue;
    pathKnown = true;
    if (route.method != kAnyMethod && route.method != request.method) continue;
    // Among equals the first added stays, as nothing here replaces an equal match. With prefixes
    // /a and /a/b, a request for /a/b/c goes to /a/b.
    const bool better = !best || (best->prefix && !route.prefix) ||
                        (best->prefix && route.prefix && route.path.size() > best->path.size());
    if (better) best = &route;
  }
  if (best) co_return co_await best->handler(request);
  if (pathKnown) co_return Response::text(405, "Method not allowed");
  if (_fallback) co_return co_await _fallback(request);
  co_return Response::text(404, "Not found");
}

}  // namespace mox::node::http
