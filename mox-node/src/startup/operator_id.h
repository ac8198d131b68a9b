#pragma once
// The operator's citizen ID decides who earns for this node's work; a mistyped ID would send
// the earnings nowhere, so a malformed value stops the node before it does anything.

#include <string>
#include <string_view>
#include <vector>

namespace mox::node {

enum class OperatorIdVerdict {
  Ok,           // a well-formed ID
  Malformed,    // not "MOX-" followed by 16 hexadecimal digits: cannot start
  MissingJoin,  // empty on a first run that joins an existing network: cannot start
  MissingWarn,  // empty otherwise: the node runs but earns nothing
};

// `id` is the setting as loaded (trimmed and upper-cased).
OperatorIdVerdict checkOperatorId(std::string_view id, bool firstRun, bool joinsExistingNetwork);

bool isWellFormedOperatorId(std::string_view id);

// The lines of the "CANNOT START — operator Quendal ID problem" block for a refused verdict.
std::vector<std::string> operatorIdProblemBlock(OperatorIdVerdict verdict, std::string_view id);

// The warning lines for MissingWarn.
std::vector<std::string> operatorIdMissingWarning();

}  // namespace mox::node
