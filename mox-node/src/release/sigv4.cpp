/*
 * Signs one HTTP request with AWS Signature Version 4. The request is reduced to a canonical text,
 * the hash of that text goes into a string to sign, and a key derived from the secret by a chain
 * of HMACs signs it. The caller passes the time in, usually from amzDateNow, so the same inputs
 * give the same headers.
 */
#include "release/sigv4.h"

#include <cctype>
#include <chrono>
#include <ctime>

#include "common/crypto/crypto.h"

namespace mox::node::release {

namespace {

crypto::Bytes hmac(crypto::ByteView key, std::string_view text) {
  return crypto::hmacSha256(key, crypto::asBytes(text));
}

}  // namespace

std::string uriEncodePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : path) {
    // The unsigned byte keeps isalnum defined and the shift in range for bytes above 0x7F: 0xC3
    // becomes "%C3".
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::string amzDateNow() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  // Sixteen characters, as in "20240131T120000Z", and the closing null.
  char text[17];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

Headers sigV4Headers(std::string_view method, const http::Url& url, std::string_view body,
                     const SigV4Key& key, std::string_view amzDate) {
  const std::string host = http::hostHeader(url);
  const std::string payloadHash = crypto::sha256Hex(body);
  const std::string_view path = std::string_view(url.target).substr(0, url.target.find('?'));
  const std::string signedHeaders = "host;x-amz-content-sha256;x-amz-date";
  // Header lines stand in the same sorted, lower-case order as signedHeaders; the store rebuilds
  // this text byte for byte, so one changed newline breaks the signature.
  const std::string canonicalRequest =
      std::string(method) + "\n" + uriEncodePath(path) + "\n\n" + "host:" + host + "\n" +
      "x-amz-content-sha256:" + payloadHash + "\n" + "x-amz-date:" + std::string(amzDate) + "\n\n" +
      signedHeaders + "\n" + payloadHash;
  const std::string day(amzDate.substr(0, 8));
  const std::string scope = day + "/" + key.region + "/" + key.service + "/aws4_request";
  const std::string stringToSign = "AWS4-HMAC-SHA256\n" + std::string(amzDate) + "\n" + scope +
                                   "\n" + crypto::sha256Hex(canonicalRequest);
  // Each HMAC result keys the next, in the order of the scope: day, region, service,
  // "aws4_request".
  auto signingKey = hmac(crypto::asBytes("AWS4" + key.secretAccessKey), day);
  signingKey = hmac(signingKey, key.region);
  signingKey = hmac(signingKey, key.service);
  signingKey = hmac(signingKey, "aws4_request");
  const std::string signature = crypto::toHex(hmac(signingKey, stringToSign));
  crypto::wipe(signingKey);
  return {{"Host", host},
          {"X-Amz-Date", std::string(amzDate)},
          {"X-Amz-Content-SHA256", payloadHash},
          {"Authorization", "AWS4-HMAC-SHA256 Credential=" + key.accessKeyId + "/" + scope +
                                ", SignedHeaders=" + signedHeaders + ", Signature=" + signature}};
}

}  // namespace mox::node::release
