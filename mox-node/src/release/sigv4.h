#pragma once
// AWS Signature Version 4 for one request to an S3-compatible store: the headers that sign it
// (Host, X-Amz-Date, X-Amz-Content-SHA256, Authorization) over the method, the path, the body's
// SHA-256 and those three headers. The secret never leaves this function's inputs.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http_client.h"

namespace mox::node::release {

struct SigV4Key {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string region;
  std::string service = "s3";
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// `amzDate` is the request time as YYYYMMDD'T'HHMMSS'Z' (UTC).
Headers sigV4Headers(std::string_view method, const http::Url& url, std::string_view body,
                     const SigV4Key& key, std::string_view amzDate);

// Now, in the form sigV4Headers takes.
std::string amzDateNow();

// "/a b/c" → "/a%20b/c": every byte but unreserved characters and "/" percent-encoded.
std::string uriEncodePath(std::string_view path);

}  // namespace mox::node::release
