#pragma once
// Test support for engines behind the real citizen gateway, without sockets: citizens enrolled
// straight into a node database with coins from the enrolment pool, and fake links greeted as
// them, each frame handed over and the loop run until it is idle. Header-only.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/json/json.h"
#include "common/sqlite/sqlite.h"
#include "gateway/citizen_gateway.h"
#include "ledger/ledger_store.h"
#include "support/fake_link.h"

namespace mox::test {

// An enrolled citizen whose wallet holds `coins`, taken from the enrolment pool.
inline void enrolFunded(sqlite::Database& db, const std::string& citizenId, std::int64_t coins,
                        std::int64_t nowMs) {
  namespace ledger = node::ledger;
  db.execute("INSERT INTO citizens (quendal_id, public_key) VALUES (?1, '')", citizenId);
  ledger::createWallet(db, citizenId, nowMs);
  if (coins <= 0) return;
  ledger::creditWallet(
      db, citizenId,
      ledger::takeFromPool(db, ledger::kEnrollmentPool, coins * 1'000'000, nowMs), nowMs);
}

// Hands `frame` to the gateway as if it came on `link`, and lets everything it set off run.
inline void deliver(node::CitizenGateway& gateway, node::asio::io_context& io,
                    const std::shared_ptr<FakeLink>& link, const json::Json& frame) {
  gateway.linkText(link, json::compact(frame));
  io.run();
  io.restart();
}

// A new link, number `id`, greeted as `citizenId` at `nowMs`.
inline std::shared_ptr<FakeLink> greetedLink(node::CitizenGateway& gateway,
                                             node::asio::io_context& io, std::uint64_t id,
                                             const std::string& citizenId, std::int64_t nowMs) {
  auto link = std::make_shared<FakeLink>(id);
  gateway.linkOpened(link);
  deliver(gateway, io, link, signedHello(citizenId, nowMs, gateway.nodeId()));
  EXPECT_EQ(link->ofType("HELLO_ACK").size(), 1u);
  return link;
}

}  // namespace mox::test
