/*
 * Reads prices out of chat messages and walks a thread once, in the order given, to decide whether
 * the seller agreed to a price.
 */
#include "exchange/price_agreement.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace mox::node::exchange {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Prices travel as the shortest text that reads back as the same number, so equal prices
// compare equal; the margin only forgives a client that rounds differently in the last digit.
bool samePrice(double a, double b) {
  // The margin is relative above 1 and absolute below: 9.5e-7 at 950, 1e-9 at 0.5.
  return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(a));
}

}  // namespace

std::optional<double> markedPrice(std::string_view content, std::string_view marker) {
  if (!content.starts_with(marker)) return std::nullopt;
  auto rest = content.substr(marker.size());
  while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && isBlank(rest.back())) rest.remove_suffix(1);
  // An empty rest must stop here: strtod would consume nothing, end where the text ends and pass
  // as 0.
  if (rest.empty() || rest.size() > 64) return std::nullopt;
  // strtod needs a terminating null, which a view does not promise.
  const std::string text(rest);
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // "950 each" stops short of the end; "inf" and "1e999" parse whole but are not finite.
  if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

bool sellerAgreed(const std::vector<ThreadLine>& thread, std::string_view sellerId,
                  std::string_view buyerId, double price) {
  auto names = [price](const std::string& content, std::string_view marker) {
    const auto marked = markedPrice(content, marker);
    return marked.has_value() && samePrice(marked.value_or(0), price);
  };
  bool sellerOffered = false;
  for (const auto& line : thread) {
    const bool accepts = names(line.content, kAcceptMarker);
    if (line.fromId == sellerId) {
      if (accepts) return true;
      // Once set it stays set, even after an offer at another price; a buyer's accept counts only
      // after it.
      sellerOffered = sellerOffered || names(line.content, kOfferMarker);
    } else if (line.fromId == buyerId && sellerOffered && accepts) {
      return true;
    }
  }
  return false;
}

}  // namespace mox::node::exchange
