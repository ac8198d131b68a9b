#pragma once
// What citizens may put to a governance poll, shared by the node (which accepts only these
// polls and petitions) and the app (whose constitution page offers them):
//  - the nine network protocols, each put to an activation poll with the options "Activate"
//    and "Keep dormant"; all but the exchange fee (in force from the start) have a switch, a
//    governance key that a won activation sets to "1";
//  - the 24 governance settings, each with the values a poll may choose between;
//  - the eight switches citizens may petition to turn off, in the order the petitions page
//    lists them.

#include <optional>
#include <span>
#include <string_view>

namespace mox::protocol::governance {

inline constexpr std::string_view kActivate = "Activate";
inline constexpr std::string_view kKeepDormant = "Keep dormant";
inline constexpr std::string_view kDeactivate = "Deactivate";
inline constexpr std::string_view kKeepActive = "Keep active";
// A switch is on when its key holds exactly this text.
inline constexpr std::string_view kSwitchOn = "1";
inline constexpr std::string_view kSwitchOff = "0";

struct Protocol {
  std::string_view title;
  std::string_view tag;        // what a poll names
  std::string_view switchKey;  // the governance key it turns on; empty: none
  std::string_view description;
  // The constitution page shows the protocol active from its switch (only the forum's is
  // shown; the other rows show only whether a vote is open).
  bool switchShown = false;
};

struct Setting {
  std::string_view title;
  std::string_view key;  // a poll names the key itself
  std::span<const std::string_view> options;
  std::string_view unit;  // appended to the value where it is shown; empty: none
  std::string_view description;
};

std::span<const Protocol> protocols();
std::span<const Setting> settings();
// The switch keys a petition may name, in the petitions page's order.
std::span<const std::string_view> petitionSwitches();

std::optional<Protocol> findProtocol(std::string_view tag);
std::optional<Setting> findSetting(std::string_view key);
// The protocol whose switch is `key`.
std::optional<Protocol> protocolOfSwitch(std::string_view key);

// The options a poll on `tag` must offer, in order: the activation pair for a protocol, the
// setting's values for a setting; empty for anything else.
std::span<const std::string_view> pollOptions(std::string_view tag);
// The options of the poll a petition against a switch forces.
std::span<const std::string_view> petitionPollOptions();

}  // namespace mox::protocol::governance
