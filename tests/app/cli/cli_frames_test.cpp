// What the command line puts on the wire, seen by a scripted node: signed requests keep their
// full operation name, and the signature covers it.

#include <gtest/gtest.h>

#include <sstream>

#include "common/crypto/crypto.h"
#include "common/ids/bip39.h"
#include "common/protocol/envelope.h"
#include "fakenode/fake_node.h"
#include "keys/key_manager.h"
#include "mox_cli/mox_cli.h"
#include "platform/secure_store.h"
#include "support/qt_coro_test.h"

namespace mox::cli {
namespace {

using json::Json;

// Runs whole command lines in the test's process and inspects the signed transfer as the scripted
// node received it. The wallet is restored from a random phrase through the command line itself,
// then a send is made to the node. The test derives the id and public key from the same phrase on
// its own, so the signature is checked against values that do not come from the command.
class CliFrames : public mox::testing::AppDataFixture {
 protected:
  void SetUp() override {
    AppDataFixture::SetUp();
    _store = std::make_unique<platform::ScopedSecureStore>(
        std::make_shared<platform::MemorySecureStore>());
  }
  void TearDown() override {
    _store.reset();
    AppDataFixture::TearDown();
  }
  // Leaves the output in _out and _err, replaced by each call, so a failed assertion can show what
  // the latest command printed.
  int run(QStringList words) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    MoxCLI cli(services());
    const int code = mox::testing::runTask(cli.run(words));
    _out = ::testing::internal::GetCapturedStdout();
    _err = ::testing::internal::GetCapturedStderr();
    return code;
  }

  std::unique_ptr<platform::ScopedSecureStore> _store;
  std::string _out;
  std::string _err;
};

TEST_F(CliFrames, SignedTransferCarriesItsNameAndTheSignatureCoversIt) {
  fakenode::ScriptedNode node;
  // The transaction id is chosen by the sender, so the reply repeats the one in the request.
  node.reply("MOX_TRANSFER", "MOX_TRANSFER_RESULT", [](const Json& request) {
    return fakenode::echo(request, {"tx_id"}, Json{{"success", true}, {"fee_seeds", 0}});
  });
  const std::string phrase = ids::Bip39::entropyToMnemonic(crypto::randomBytes(16));
  std::vector<std::string> words;
  std::istringstream in(phrase);
  for (std::string w; in >> w;) words.push_back(w);
  const std::string id = ids::Bip39::mnemonicToQuendalId(words);
  // The master key hash, decoded from hex, serves as the Ed25519 seed.
  const auto seed = crypto::fromHex(ids::Bip39::mnemonicToMasterKeyHash(words));
  const auto publicKey = crypto::ed25519FromSeed(*seed)->publicKey;
  // Must come before the send, which signs with the key restored here.
  ASSERT_EQ(run({"restore", "--seed", QString::fromStdString(phrase)}), 0) << _err;

  const QString url = QStringLiteral("wss://") + node.hostPort();
  ASSERT_EQ(run({"send", "--to", "mox-5e5f0a7c9b3d2e10", "--amount", "1", "--node", url}), 0)
      << _err;
  const auto frame = node.lastOf("MOX_TRANSFER");
  ASSERT_TRUE(frame);
  std::vector<std::string> keys;
  for (auto it = frame->begin(); it != frame->end(); ++it) keys.push_back(it.key());
  // The exact list, so an added, missing or moved member fails the test; the type comes first and
  // the signature last.
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "from_quendal_id", "to_quendal_id",
                                            "amount_seeds", "tx_id", "tx_nonce", "node_id",
                                            "timestamp", "nonce", "signature"}));
  EXPECT_EQ((*frame)["type"], "MOX_TRANSFER");
  EXPECT_EQ((*frame)["to_quendal_id"], "MOX-5E5F0A7C9B3D2E10");  // typed in lower case
  EXPECT_TRUE(protocol::verifyTransferSignature(*frame, id, publicKey));
  // The name is part of what was signed: without it the signature does not verify.
  Json unnamed = *frame;
  // Erased from a copy with the signature left as it was, so the missing name is the only
  // difference from the frame that verified above.
  unnamed.erase("type");
  EXPECT_FALSE(protocol::verifyTransferSignature(unnamed, id, publicKey));
}

}  // namespace
}  // namespace mox::cli
