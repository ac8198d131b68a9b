#pragma once
// Prices agreed in the negotiation chat. The two parties of an order put prices on the table
// as ordinary chat messages: "[[OFFER]]950" proposes a price per coin, "[[ACCEPT]]950" agrees
// to one. A buyer may fill an order listed without a price at a price the seller has agreed
// to: the seller accepted it, or the seller offered it and the buyer accepted.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mox::node::exchange {

inline constexpr std::string_view kOfferMarker = "[[OFFER]]";
inline constexpr std::string_view kAcceptMarker = "[[ACCEPT]]";

// The price after `marker` when `content` begins with it (case matters) and the rest, white
// space around it allowed, is a finite number; nothing otherwise.
std::optional<double> markedPrice(std::string_view content, std::string_view marker);

struct ThreadLine {
  std::string fromId;
  std::string content;
};

// Whether the thread, oldest message first, shows the seller's agreement to `price`.
bool sellerAgreed(const std::vector<ThreadLine>& thread, std::string_view sellerId,
                  std::string_view buyerId, double price);

}  // namespace mox::node::exchange
