#pragma once
// `mox-node release …`: the release operator's commands. Each runs and exits (0 on success, 1
// with the reason on standard error) without starting the node's server.
//
//   release keygen                      makes this data folder's release key; prints its public key
//   release build --version V [--artifact PLATFORM URL FILE]… [--pool-count N
//                 --pool-fingerprint F] [--gov-version N] [--threshold N] [--out FILE]
//                                       writes a manifest: digests and sizes from the files
//   release sign FILE [--out FILE]      adds (or replaces) this release key's signature
//   release adopt FILE                  hands a signed manifest to the node of this data folder

#include <string>
#include <vector>

#include "startup/settings.h"

namespace mox::node::release {

// `args` are the words after "release".
int runReleaseCommand(const std::vector<std::string>& args, const Environment& env);

}  // namespace mox::node::release
