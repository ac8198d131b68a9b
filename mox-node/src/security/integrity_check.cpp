/*
 * Proves the data folder usable by writing and removing a probe file, then tightens modes in two
 * passes. A missing or unwritable folder throws StartupError, while a mode that cannot be narrowed
 * does not stop the start. The named secret files go first, with a warning each, so the sweep of
 * the whole tree only counts what is left.
 */
#include "security/integrity_check.h"

#include <system_error>

#include <spdlog/spdlog.h>

#include "common/crypto/crypto.h"
#include "security/private_file.h"

namespace mox::node {

IntegrityCheck::IntegrityCheck(std::filesystem::path dataDir, std::vector<std::string> secretFiles)
    : _dataDir(std::move(dataDir)), _secretFiles(std::move(secretFiles)) {}

asio::awaitable<void> IntegrityCheck::start() {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(_dataDir, ec)) {
    throw StartupError("the data folder " + _dataDir.string() + " is not a folder");
  }
  const auto probe = _dataDir / (".write-probe-" + crypto::randomHex(4));
  try {
    writePrivateFile(probe, "probe");
  } catch (const std::system_error& e) {
    throw StartupError("the data folder " + _dataDir.string() + " is not writable: " + e.what());
  }
  fs::remove(probe, ec);

  for (const auto& name : _secretFiles) {
    const auto path = _dataDir / name;
    if (!fs::exists(path, ec) || !isSharedWithOthers(path)) continue;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ec);
    spdlog::warn("[INTEGRITY] {} was readable by other users; narrowed to the owner{}",
                 path.string(), ec ? " failed: " + ec.message() : std::string());
  }
  // The rest (the ledger, its log, the node's logs, the TLS key) is owner-only as well: what an
  // older node left readable is narrowed once.
  int narrowed = 0;
  for (auto it = fs::recursive_directory_iterator(_dataDir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code entry;
    // Changing a link's mode would reach through to its target, which may lie outside the data
    // folder.
    if (it->is_symlink(entry) || !isSharedWithOthers(it->path())) continue;
    // Removes only the group and other bits, so 0755 becomes 0700: a subfolder keeps its owner's
    // execute bit, without which the walk could not enter it.
    fs::permissions(it->path(), fs::perms::group_all | fs::perms::others_all,
                    fs::perm_options::remove, entry);
    if (!entry) ++narrowed;
  }
  if (narrowed > 0) {
    spdlog::warn("[INTEGRITY] {} files in {} were open to other users; narrowed to the owner",
                 narrowed, _dataDir.string());
  }
  co_return;
}

}  // namespace mox::node
