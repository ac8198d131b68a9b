/*
 * Overwrites one poll's closing time directly in the node's database; a poll ID that matches no
 * row leaves the table unchanged.
 */
#include "screens/governance/node_poll_clock.h"

#include "../node/support/node_database.h"

namespace mox::screens::testing {

void setPollClosesAt(const std::filesystem::path& dataDir, const std::string& pollId,
                     std::int64_t closesAtMs) {
  test::NodeDatabase database(dataDir);
  database.db().execute("UPDATE gov_polls SET closes_at = ?2 WHERE poll_id = ?1", pollId,
                        closesAtMs);
}

}  // namespace mox::screens::testing
