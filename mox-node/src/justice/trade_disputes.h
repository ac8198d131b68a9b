#pragma once
// Disputed exchange trades go before the justice engine's juries: a dispute on a filled order
// opens a case whose claim is the escrow, and the case's end settles that escrow.

namespace mox::node {

class ExchangeEngine;
class JusticeEngine;

void hearTradeDisputes(ExchangeEngine& exchange, JusticeEngine& justice);

}  // namespace mox::node
