#include "storage/core_schema.h"

namespace mox::node::storage {

const std::vector<sqlite::Migration>& coreSchema() {
  // Amounts are integer seeds. A balance row changes only by compare-and-set on `version`
  // (UPDATE ... WHERE quendal_id = ? AND version = ?), so two writers never both win.
  static const std::vector<sqlite::Migration> steps{
      {1,
       R"sql(
CREATE TABLE balances (
  quendal_id     TEXT PRIMARY KEY,
  balance_seeds  INTEGER NOT NULL DEFAULT 0 CHECK (balance_seeds >= 0),
  locked_seeds   INTEGER NOT NULL DEFAULT 0 CHECK (locked_seeds >= 0),
  last_nonce     INTEGER NOT NULL DEFAULT 0,
  version        INTEGER NOT NULL DEFAULT 0,
  updated_at     INTEGER NOT NULL
);
CREATE TABLE transactions (
  tx_id               TEXT PRIMARY KEY,
  tx_hash             TEXT NOT NULL DEFAULT '',
  kind                TEXT NOT NULL,
  from_id             TEXT NOT NULL,
  to_id               TEXT NOT NULL,
  amount_seeds        INTEGER NOT NULL CHECK (amount_seeds >= 0),
  fee_seeds           INTEGER NOT NULL DEFAULT 0 CHECK (fee_seeds >= 0),
  memo                TEXT NOT NULL DEFAULT '',
  payment_request_id  TEXT NOT NULL DEFAULT '',
  nonce               INTEGER,
  signature           TEXT NOT NULL DEFAULT '',
  status              TEXT NOT NULL,
  created_at          INTEGER NOT NULL,
  confirmed_at        INTEGER,
  source_node         TEXT NOT NULL DEFAULT ''
);
CREATE INDEX transactions_by_sender ON transactions (from_id, created_at);
CREATE INDEX transactions_by_recipient ON transactions (to_id, created_at);
CREATE INDEX transactions_by_hash ON transactions (tx_hash);
CREATE TABLE nonces (
  quendal_id  TEXT NOT NULL,
  nonce       INTEGER NOT NULL,
  tx_id       TEXT NOT NULL,
  used_at     INTEGER NOT NULL,
  PRIMARY KEY (quendal_id, nonce)
);
CREATE TABLE governance_params (
  param_key    TEXT PRIMARY KEY,
  param_value  TEXT NOT NULL,
  updated_at   INTEGER NOT NULL
);
CREATE TABLE supply_pools (
  pool_id            TEXT PRIMARY KEY,
  allocated_seeds    INTEGER NOT NULL CHECK (allocated_seeds >= 0),
  remaining_seeds    INTEGER NOT NULL CHECK (remaining_seeds >= 0),
  distributed_seeds  INTEGER NOT NULL DEFAULT 0 CHECK (distributed_seeds >= 0),
  updated_at         INTEGER NOT NULL
);
CREATE TABLE pool_inflows (
  id         INTEGER PRIMARY KEY,
  period_id  INTEGER NOT NULL,
  pool_id    TEXT NOT NULL,
  source     TEXT NOT NULL,
  seeds      INTEGER NOT NULL CHECK (seeds >= 0),
  ts         INTEGER NOT NULL
);
CREATE INDEX pool_inflows_by_period ON pool_inflows (pool_id, period_id);
)sql",
       {}},
      // Transactions are looked up by hash only when a citizen names one of their own in a
      // dispute, which the sender and recipient indexes narrow to that citizen's rows. A hash
      // is random: its index put one more random page in the log of every transfer, about a
      // tenth of the ledger's write rate.
      {2, "DROP INDEX IF EXISTS transactions_by_hash;", {}},
  };
  return steps;
}

}  // namespace mox::node::storage
