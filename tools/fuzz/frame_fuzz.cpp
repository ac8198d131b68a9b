// Any text arriving on a citizen connection: everything the node does with a frame before an
// engine sees it (parse, dispatch name, codebook look-ups, re-serialising, the envelope and
// transfer signature checks) must refuse or answer without crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/protocol/codebook.h"
#include "common/protocol/envelope.h"

namespace {

const mox::crypto::Bytes& fixedPublicKey() {
  static const mox::crypto::Bytes key =
      mox::crypto::ed25519FromSeed(mox::crypto::Bytes(32, 0x42))->publicKey;
  return key;
}

void lookUp(std::string_view name) {
  mox::protocol::encode(name);
  mox::protocol::decode(name);
  mox::protocol::requestNameForCode(name);
  mox::protocol::codeForReply(name);
  mox::protocol::appNameForNodeName(mox::protocol::canonicalNodeName(name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = mox::json::parse(input);
  lookUp(input);
  if (!parsed || !parsed->is_object()) return 0;
  auto frame = std::move(*parsed);

  // Whatever compact() writes must read back.
  const auto text = mox::json::compact(frame);
  if (!mox::json::parse(text)) std::abort();

  const auto name = mox::protocol::dispatchName(frame);
  if (name && name->empty()) std::abort();
  if (name) lookUp(*name);
  lookUp(mox::json::getString(frame, "op"));
  lookUp(mox::json::getString(frame, "type"));

  const auto citizenId = mox::json::getString(frame, "node_id");
  mox::protocol::verifyFrameSignature(frame, citizenId, fixedPublicKey());
  mox::protocol::verifyTransferSignature(frame, citizenId, fixedPublicKey());

  auto coded = frame;
  mox::protocol::addOpCode(coded);
  mox::protocol::dispatchName(coded);
  mox::json::compact(coded);
  return 0;
}
