/*
 * Judges the operator's ID and words what start-up can show about it. A verdict comes from the ID
 * and two facts about the start, and the text functions only return lines, so printing and
 * stopping are left to the caller.
 */
#include "startup/operator_id.h"

#include <algorithm>
#include <cctype>

namespace mox::node {

// Only 20 characters can pass: the prefix's 4 and 16 digits. The prefix must be in capitals though
// the digits may be in either case, so this relies on the upper-casing in Settings::load.
bool isWellFormedOperatorId(std::string_view id) {
  constexpr std::string_view kPrefix = "MOX-";
  if (id.size() != kPrefix.size() + 16 || id.substr(0, kPrefix.size()) != kPrefix) return false;
  const auto digits = id.substr(kPrefix.size());
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

OperatorIdVerdict checkOperatorId(std::string_view id, bool firstRun, bool joinsExistingNetwork) {
  // An empty ID is never Malformed. It is refused only when both flags are true.
  if (id.empty()) {
    return firstRun && joinsExistingNetwork ? OperatorIdVerdict::MissingJoin
                                            : OperatorIdVerdict::MissingWarn;
  }
  return isWellFormedOperatorId(id) ? OperatorIdVerdict::Ok : OperatorIdVerdict::Malformed;
}

std::vector<std::string> operatorIdProblemBlock(OperatorIdVerdict verdict, std::string_view id) {
  const std::string rule(60, '=');
  std::vector<std::string> lines{rule, "  CANNOT START — operator Quendal ID problem", ""};
  // Every verdict but Malformed gets the empty-ID text.
  if (verdict == OperatorIdVerdict::Malformed) {
    lines.push_back("  OPERATOR_QUENDAL_ID is \"" + std::string(id) + "\".");
    lines.push_back("  It must be \"MOX-\" followed by 16 hexadecimal digits,");
    lines.push_back("  for example MOX-0123456789ABCDEF (your citizen ID in the app).");
  } else {
    lines.push_back("  OPERATOR_QUENDAL_ID is empty, and this first run joins an");
    lines.push_back("  existing network: a node without an operator cannot join it.");
  }
  lines.push_back("");
  lines.push_back("  Set OPERATOR_QUENDAL_ID in the environment or in the .env file");
  lines.push_back("  and start the node again.");
  lines.push_back(rule);
  return lines;
}

std::vector<std::string> operatorIdMissingWarning() {
  return {
      "[OPERATOR] OPERATOR_QUENDAL_ID is not set: this node runs, but its operator earns "
      "nothing for its work. Set it to your citizen ID (MOX- and 16 hex digits)."};
}

}  // namespace mox::node
