// The recipient's notice of a transfer, written straight to text, says what its fields say.

#include <gtest/gtest.h>

#include "common/protocol/envelope.h"
#include "common/protocol/frame_text.h"
#include "ledger/ledger_store.h"

namespace mox::node::ledger {
namespace {

TEST(TransferNotice, TextIsTheCompactFrameOfItsFields) {
  LedgerEntry entry{"tx-1", std::string(64, 'a'), "transfer", "MOX-AAAA000000000001",
                    "MOX-BBBB000000000002", 1'234'567, 1'234, "", "", 7, "sig", 1'700'000'000'000,
                    "node"};
  for (const auto* memo : {"", "lunch \"at\" noon\n\\ caf\xc3\xa9", "\xff broken"}) {
    for (const std::int64_t seeds : {1LL, 1'000'000LL, 1'234'567LL, 21'000'000'000'000'000LL}) {
      entry.memo = memo;
      entry.amountSeeds = seeds;
      protocol::NodeFrameText text("MOX_TRANSFER_RECEIVED");
      writeTransferReceived(text, entry);
      EXPECT_EQ(text.take(), json::compact(protocol::nodeFrame("MOX_TRANSFER_RECEIVED",
                                                               transferReceivedFields(entry))))
          << memo << " " << seeds;
    }
  }
}

}  // namespace
}  // namespace mox::node::ledger
