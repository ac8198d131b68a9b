#pragma once
// The tables every node has from its first start: the ledger (balances, transactions, spent
// nonces), the governance parameters and the supply pools. Engines add their own tables and
// missing columns when they start.

#include <vector>

#include "common/sqlite/sqlite.h"

namespace mox::node::storage {

const std::vector<sqlite::Migration>& coreSchema();

}  // namespace mox::node::storage
