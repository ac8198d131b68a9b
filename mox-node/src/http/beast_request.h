#pragma once
// The plain Request of a request Beast has parsed: shared by the server, which reads requests
// off its connections, and parseRequest, which reads one from bytes. Only those two include it,
// so that nothing else compiles the HTTP library.

#include <cctype>
#include <string>

#include <boost/beast/http.hpp>

#include "http/http_types.h"

namespace mox::node::http {

inline Request fromBeast(const boost::beast::http::request<boost::beast::http::string_body>& in) {
  Request out;
  out.method = std::string(in.method_string());
  out.target = std::string(in.target());
  const auto question = out.target.find('?');
  out.path = out.target.substr(0, question);
  if (question != std::string::npos) out.query = out.target.substr(question + 1);
  for (const auto& field : in) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  out.body = in.body();
  return out;
}

}  // namespace mox::node::http
