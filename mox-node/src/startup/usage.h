#pragma once
// What the node's own command line accepts: nothing (run the node), `--help`, or the release
// operator's `release …` commands. Anything else is refused before a port or a file is touched,
// so that a mistyped option never starts a node on the default ports and data folder.

#include <string>
#include <string_view>
#include <vector>

#include "startup/settings.h"

namespace mox::node {

enum class Invocation { Run, Help, Release, Unknown };

// Exit code of a command line the node does not accept.
inline constexpr int kExitUsage = 2;

// The first argument decides; `args` excludes the program's name.
Invocation invocationOf(const std::vector<std::string>& args);

// The usage: the commands, the settings read from the environment and `.env`, and the data
// folder this environment resolves to.
std::string usageText(const Environment& env);

}  // namespace mox::node
