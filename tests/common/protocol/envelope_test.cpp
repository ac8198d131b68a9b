/*
 * Checks how an outgoing JSON frame gets its envelope and how the receiver proves it genuine.
 * completeEnvelope() adds the sender id and time, swaps the type for its code and lets a
 * FrameSigner supply nonce and signature; the verify functions then rebuild the signed text from
 * the frame alone, so both sides must agree on field order and on which values count. Further
 * tests cover the node's own frames, built as JSON or written straight to text, and the choice of
 * operation for an incoming frame. Key order is compared throughout because the digest is taken
 * over the serialised text.
 */
#include "common/protocol/envelope.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/protocol/codebook.h"
#include "common/protocol/frame_text.h"

namespace mox::protocol {
namespace {

constexpr std::string_view kCitizen = "MOX-US-7F3A-91C2";
// A fixed time in milliseconds, handed to the functions as an argument, so that digests and
// signatures do not depend on when the test runs.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Fixed identity, so failures reproduce.
struct Identity {
  crypto::Bytes seed =
      *crypto::fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  // Must stay declared after seed: members are initialised in declaration order, and the key is
  // derived from the seed.
  crypto::Bytes publicKey = crypto::ed25519FromSeed(crypto::asBytes(seed))->publicKey;
  // The last nonce used. It belongs to the identity, so several frames signed in one test get
  // rising numbers.
  std::int64_t counter = 0;

  // The app-side signer: next counter value, key, frame as it stands.
  FrameSigner signer() {
    // The lambda holds a pointer to this Identity, which must therefore outlive the signer.
    // Incrementing before use makes the first nonce 1.
    return [this](const Json& frame) {
      return signFrame(frame, kCitizen, ++counter, crypto::asBytes(seed), kNow);
    };
  }
};

// Gives the keys in the order in which they will be serialised, which is what the position checks
// below compare.
std::vector<std::string> keysOf(const Json& frame) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : frame.items()) keys.push_back(key);
  return keys;
}

// The name must have a code, since the optional is dereferenced unchecked. A reply name would not
// do here; those go through codeForReply().
std::string code(std::string_view name) {
  return std::string(*encode(name));
}

// addOpCode() acts only if the type is text, has a code and no op is present yet. In the other
// cases the frame must stay exactly as it was.
TEST(AddOpCode, ReplacesKnownTypesOnly) {
  struct Case {
    const char* what;
    Json in;
    Json out;
  };
  // The first two rows cross the aliases on purpose: HEARTBEAT is expected to give the code of
  // PING and the other way round.
  const Case cases[] = {
      {"coded type", {{"type", "HEARTBEAT"}, {"a", 1}}, {{"a", 1}, {"op", code("PING")}}},
      {"alias, same code", {{"type", "PING"}, {"a", 1}}, {{"a", 1}, {"op", code("HEARTBEAT")}}},
      {"full-name operation", {{"type", "LIVENESS_CHECK"}}, {{"type", "LIVENESS_CHECK"}}},
      {"already has op", {{"type", "PING"}, {"op", "zz"}}, {{"type", "PING"}, {"op", "zz"}}},
      {"type not text", {{"type", 5}}, {{"type", 5}}},
      {"no type", {{"a", 1}}, {{"a", 1}}},
  };
  for (const auto& c : cases) {
    // Works on a copy because addOpCode() changes the frame in place.
    Json frame = c.in;
    addOpCode(frame);
    // Comparing the text makes key order count too: the type disappears and op goes to the end,
    // after "a".
    EXPECT_EQ(json::compact(frame), json::compact(c.out)) << c.what;
  }
}

// Fixes the exact bytes that are signed. Any change to the separators, the order of the parts or
// the serialisation would make existing signers and verifiers disagree.
TEST(SignedText, UncodedMapSignsWithEmptyTypePart) {
  const Json frame = {{"b", 2}, {"a", "é"}, {"timestamp", kNow}};
  const std::string digest = frameDigest(frame);
  // The keys keep their insertion order, b before a, and the accented letter is hashed as raw
  // UTF-8 instead of an escape.
  EXPECT_EQ(digest, crypto::sha256Hex(
                        std::string_view("{\"b\":2,\"a\":\"é\",\"timestamp\":1700000000000}")));

  // The parts are id, nonce, timestamp, type and digest. This frame has no type, so its place
  // stays empty and two bars stand side by side.
  const std::string expected = std::string(kCitizen) + "|7|1700000000000||" + digest;
  EXPECT_EQ(signedText(kCitizen, 7, kNow, "", digest), expected);

  Identity id;
  // The time passed in is 5 ms later than the one in the frame. The check against the expected
  // text still succeeds, which shows that the frame's own timestamp is the one signed.
  auto result = signFrame(frame, kCitizen, 7, crypto::asBytes(id.seed), kNow + 5);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->nonce, 7);
  // An Ed25519 signature has 64 bytes, written as 128 hex digits.
  EXPECT_EQ(result->signature.size(), 128u);
  EXPECT_TRUE(crypto::ed25519Verify(crypto::asBytes(id.publicKey), crypto::asBytes(expected),
                                    crypto::asBytes(*crypto::fromHex(result->signature))));
  // A key of the wrong length yields an empty result, not an exception.
  EXPECT_FALSE(signFrame(frame, kCitizen, 7, crypto::asBytes(std::string_view("short")), kNow));
}

// Signs one frame, confirms that it verifies, then alters one thing at a time. Each altered frame
// must be refused, which shows that the field is covered by the signature.
TEST(Envelope, SignedFrameVerifiesAndAnyChangeBreaksIt) {
  Identity id;
  Json frame = {{"type", "MESSAGE_SEND"}, {"to", "MOX-DE-1111-2222"}, {"body", "hallo ✓"}};
  completeEnvelope(frame, kCitizen, kNow, id.signer());

  // The type is gone and its code comes after the timestamp; nonce and signature follow last, as
  // they are added once the rest is in place.
  EXPECT_EQ(keysOf(frame), (std::vector<std::string>{"to", "body", "node_id", "timestamp", "op",
                                                     "nonce", "signature"}));
  EXPECT_EQ(frame["node_id"], kCitizen);
  EXPECT_EQ(frame["timestamp"], kNow);
  EXPECT_EQ(frame["nonce"], 1);
  // An ASSERT because the refusals below would mean nothing if the untouched frame did not verify
  // either.
  ASSERT_TRUE(verifyFrameSignature(frame, kCitizen, crypto::asBytes(id.publicKey)));
  // Through the wire and back: the node re-serialises what it parsed.
  auto received = json::parse(json::compact(frame));
  ASSERT_TRUE(received);
  EXPECT_TRUE(verifyFrameSignature(*received, kCitizen, crypto::asBytes(id.publicKey)));
  // The id is part of the signed text, so the right key under another citizen's id is not enough.
  EXPECT_FALSE(verifyFrameSignature(frame, "MOX-DE-1111-2222", crypto::asBytes(id.publicKey)));
  EXPECT_FALSE(
      verifyFrameSignature(frame, kCitizen, crypto::asBytes(crypto::ed25519Generate().publicKey)));

  // Changes just the first hex digit, so the signature keeps its length and stays valid hex; the
  // refusal comes from the signature check and not from parsing.
  const std::string flipped = (frame["signature"].get<std::string>()[0] == '0' ? "1" : "0") +
                              frame["signature"].get<std::string>().substr(1);
  const std::vector<std::pair<const char*, std::function<void(Json&)>>> changes = {
      {"node_id", [](Json& f) { f["node_id"] = "MOX-DE-1111-2222"; }},
      {"timestamp", [](Json& f) { f["timestamp"] = kNow + 1; }},
      {"op", [](Json& f) { f["op"] = code("MESSAGE_READ"); }},
      {"request field", [](Json& f) { f["body"] = "hallo ✗"; }},
      {"added field", [](Json& f) { f["extra"] = true; }},
      {"nonce", [](Json& f) { f["nonce"] = 2; }},
      {"signature", [&](Json& f) { f["signature"] = flipped; }},
      {"no signature", [](Json& f) { f.erase("signature"); }},
      {"no timestamp", [](Json& f) { f.erase("timestamp"); }},
  };
  for (const auto& [what, change] : changes) {
    // A fresh copy for each row, so that a failure points to a single change.
    Json tampered = frame;
    change(tampered);
    EXPECT_FALSE(verifyFrameSignature(tampered, kCitizen, crypto::asBytes(id.publicKey))) << what;
  }
}

TEST(Envelope, ProvisionalIdSignsAsTheEmptyNodeIdItTravelsAs) {
  // A device still on its provisional identity enrols: the node can only rebuild the signed
  // text from what the frame carries.
  Identity id;
  const std::string provisional = "PV-2026-3FA91C";
  Json frame = {{"type", "ENROLLMENT_REGISTER"}, {"quendal_id", kCitizen}};
  // The signer is given the full provisional id. The checks below pass only because signFrame()
  // reduces it to the empty id, as the envelope does.
  completeEnvelope(frame, provisional, kNow, [&](const Json& state) {
    return signFrame(state, provisional, 1, crypto::asBytes(id.seed), kNow);
  });
  EXPECT_EQ(frame["node_id"], "");
  // Uses the id found in the frame, as the node has to. The signed text here starts with a bar:
  // "|1|1700000000000||" and then the digest.
  EXPECT_TRUE(verifyFrameSignature(frame, json::getString(frame, "node_id"),
                                   crypto::asBytes(id.publicKey)));
  // The verifier takes the id as given and does not strip it, so the caller has to pass the one
  // from the frame.
  EXPECT_FALSE(verifyFrameSignature(frame, provisional, crypto::asBytes(id.publicKey)));
}

// A type can survive for two reasons: the frame already had an op, or the operation has no code.
// In both cases it must be covered by the signature, or a frame could be turned into another
// operation.
TEST(Envelope, FrameThatKeepsItsTypeSignsWithIt) {
  Identity id;
  Json withOp = {{"type", "CUSTOM_PROBE"}, {"op", code("PING")}};
  Json fullName = {{"type", "LIVENESS_CHECK"}, {"proof_hash", "ab"}};
  // Pointers, so that the originals are completed and fullName can still be inspected after the
  // loop.
  for (Json* frame : {&withOp, &fullName}) {
    completeEnvelope(*frame, kCitizen, kNow, id.signer());
    ASSERT_TRUE(frame->contains("type"));
    EXPECT_TRUE(verifyFrameSignature(*frame, kCitizen, crypto::asBytes(id.publicKey)));
    Json retyped = *frame;
    retyped["type"] = "OTHER";
    EXPECT_FALSE(verifyFrameSignature(retyped, kCitizen, crypto::asBytes(id.publicKey)));
  }
  EXPECT_FALSE(fullName.contains("op"));
}

// A transfer may bring its own text nonce, which the envelope's number replaces. Afterwards
// tx_nonce holds the only copy of "tx-8f2c", so the transfer needs a verifier that knows about
// this second shape.
TEST(Envelope, TransferOwnNonceKeepsItsPositionAndVerifiesAsShapeB) {
  Identity id;
  // Starting at 41 makes the envelope nonce 42, which cannot be mistaken for a counter that was
  // reset.
  id.counter = 41;
  Json transfer = {{"type", "MOX_TRANSFER"}, {"to", "MOX-DE-1111-2222"}, {"amount_seeds", 2500},
                   {"nonce", "tx-8f2c"},     {"tx_nonce", "tx-8f2c"},    {"memo", "rent"}};
  completeEnvelope(transfer, kCitizen, kNow, id.signer());

  // The number takes over the existing nonce's place between amount_seeds and tx_nonce; only the
  // signature is appended at the end.
  EXPECT_EQ(keysOf(transfer),
            (std::vector<std::string>{"to", "amount_seeds", "nonce", "tx_nonce", "memo", "node_id",
                                      "timestamp", "op", "signature"}));
  EXPECT_EQ(transfer["nonce"], 42);
  const auto key = crypto::asBytes(id.publicKey);
  EXPECT_TRUE(verifyTransferSignature(transfer, kCitizen, key));
  EXPECT_FALSE(verifyFrameSignature(transfer, kCitizen, key));  // shape A alone cannot

  // tx_nonce must be bound by the signature as well, otherwise a signed transfer could be sent
  // again under a new transaction nonce.
  Json otherTxNonce = transfer;
  otherTxNonce["tx_nonce"] = "tx-0000";
  EXPECT_FALSE(verifyTransferSignature(otherTxNonce, kCitizen, key));
  Json otherAmount = transfer;
  otherAmount["amount_seeds"] = 25000;
  EXPECT_FALSE(verifyTransferSignature(otherAmount, kCitizen, key));
}

// verifyTransferSignature() has to accept the ordinary shape too, since a transfer without its own
// nonce is signed like other frames.
TEST(Envelope, TransferWithoutOwnNonceVerifiesAsShapeA) {
  Identity id;
  Json transfer = {{"type", "MOX_TRANSFER"}, {"to", "MOX-DE-1111-2222"}, {"amount_seeds", 10}};
  completeEnvelope(transfer, kCitizen, kNow, id.signer());
  const auto key = crypto::asBytes(id.publicKey);
  EXPECT_TRUE(verifyTransferSignature(transfer, kCitizen, key));
  Json changed = transfer;
  changed["to"] = "MOX-DE-3333-4444";
  EXPECT_FALSE(verifyTransferSignature(changed, kCitizen, key));
}

TEST(Envelope, OwnSignatureIsKept) {
  Identity id;
  // A site registration carrying its own proof and time keeps both.
  Json registration = {{"type", "PLATFORM_REGISTER"},
                       {"domain", "shop.example"},
                       {"timestamp", 1234},
                       {"signature", "own-proof"}};
  // The signer still runs, so the frame gets a nonce, but the signature and timestamp already
  // present are not overwritten. The type stays because PLATFORM_REGISTER has no code.
  completeEnvelope(registration, kCitizen, kNow, id.signer());
  EXPECT_EQ(registration["timestamp"], 1234);
  EXPECT_EQ(registration["signature"], "own-proof");
  EXPECT_EQ(registration["type"], "PLATFORM_REGISTER");
  EXPECT_EQ(registration["node_id"], kCitizen);
  EXPECT_EQ(registration["nonce"], 1);

  // A sign-in answer with only its own signature gets the envelope time.
  Json answer = {{"type", "MOX_LOGIN_RESPOND"}, {"session_id", "s1"}, {"signature", "own"}};
  completeEnvelope(answer, kCitizen, kNow, id.signer());
  // The signature keeps its early place and the nonce is added at the end, with no second
  // signature after it.
  EXPECT_EQ(keysOf(answer), (std::vector<std::string>{"session_id", "signature", "node_id",
                                                      "timestamp", "op", "nonce"}));
  EXPECT_EQ(answer["timestamp"], kNow);
  EXPECT_EQ(answer["signature"], "own");
  EXPECT_EQ(answer["op"], code("MOX_LOGIN_RESPOND"));
}

// Failing to sign must not stop a frame from being sent. It then carries neither nonce nor
// signature, so the receiver can see that it is unsigned.
TEST(Envelope, UnsignableFrameGoesOutUnsignedWithEmptyProvisionalId) {
  // Three ways to have no signature: no signer at all, one that returns nothing and one that
  // throws. The exception must not leave completeEnvelope().
  const FrameSigner signers[] = {
      {},
      [](const Json&) -> std::optional<SignResult> { return std::nullopt; },
      [](const Json&) -> std::optional<SignResult> {
        throw std::runtime_error("KeyManager not initialised");
      },
  };
  for (const auto& signer : signers) {
    Json frame = {{"type", "BALANCE_QUERY"}};
    completeEnvelope(frame, "PV-2026-3FA91C", kNow, signer);
    EXPECT_EQ(
        json::compact(frame),
        json::compact(Json{{"node_id", ""}, {"timestamp", kNow}, {"op", code("BALANCE_QUERY")}}));
  }
  EXPECT_EQ(stripAppId("PV-2026-3FA91C"), "");
  EXPECT_EQ(stripAppId(kCitizen), kCitizen);
  Json notAnObject = Json::array();
  // A non-object has no fields to fill, so this is reported as a caller's mistake, unlike a signer
  // that fails.
  EXPECT_THROW(completeEnvelope(notAnObject, kCitizen, kNow, {}), std::invalid_argument);
}

// envelopeNowMs() reads the real clock, so no exact value can be expected. The stamp is bracketed
// between two readings, each shifted by the 90,000 ms offset.
TEST(Envelope, ClockOffsetShowsInTimestamp) {
  using namespace std::chrono;
  auto local = [] {
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  };
  const std::int64_t before = local();
  Json frame = {{"type", "PING"}};
  completeEnvelope(frame, kCitizen, envelopeNowMs(90'000), {});
  const std::int64_t after = local();
  const std::int64_t stamped = frame["timestamp"].get<std::int64_t>();
  EXPECT_GE(stamped, before + 90'000);
  EXPECT_LE(stamped, after + 90'000);
}

// Node frames carry op and type together, in front of the fields. A type or op among the fields is
// dropped, so a payload cannot change what the frame claims to be.
TEST(NodeFrame, CarriesCodeAndFullName) {
  Json ack = nodeFrame("HELLO_ACK", {{"node_id", "abc"}, {"type", "IGNORED"}});
  EXPECT_EQ(keysOf(ack), (std::vector<std::string>{"op", "type", "node_id"}));
  EXPECT_EQ(ack["type"], "HELLO_ACK");
  EXPECT_EQ(decode(ack["op"].get<std::string>()), "HELLO_ACK");

  // The reply shares the code of its request, so the expected value can be taken from the request
  // name.
  EXPECT_EQ(nodeFrame("EXCHANGE_ORDERS_LIST")["op"], code("EXCHANGE_VIEW_ORDERS"));
  EXPECT_EQ(nodeFrame("RELAY_HELLO")["op"].get<std::string>().size(),
            2u);  // coded for op-only readers
  Json error = nodeFrame("ERROR", {{"code", "STALE_TIMESTAMP"}});
  // A name without a code is written out in full in op, so op is present in any case.
  EXPECT_EQ(error["op"], "ERROR");
  EXPECT_EQ(error["type"], "ERROR");

  // Fields copied or taken make the same text, in the fields' order.
  const Json fields{{"tx_id", "t-1"}, {"op", "Zz"}, {"success", true}, {"nested", {{"a", 1}}}};
  Json taken = fields;
  // Moving the fields in and copying them must give the same text; the original is kept for the
  // second call.
  const auto text = json::compact(nodeFrame("MOX_TRANSFER_RESULT", std::move(taken)));
  EXPECT_EQ(text, json::compact(nodeFrame("MOX_TRANSFER_RESULT", fields)));
  EXPECT_EQ(text,
            R"({"op":")" + std::string(*codeForReply("MOX_TRANSFER_RESULT")) +
                R"(","type":"MOX_TRANSFER_RESULT","tx_id":"t-1","success":true,"nested":{"a":1}})");
}

// NodeFrameText writes the text directly, without building a JSON object first. It has to match
// the serialised nodeFrame() byte for byte, so the calls below follow the order of the fields.
TEST(NodeFrame, TextWrittenFieldByFieldIsTheFramesCompactText) {
  // Escapes, invalid and multi-byte UTF-8, extreme integers and doubles in both notations.
  const std::string memo = "tab\t \"quoted\" back\\slash \x01 caf\xc3\xa9 \xff\xfe end";
  for (const auto* type : {"MOX_TRANSFER_RESULT", "MOX_TRANSFER_RECEIVED", "NOT_A_CODED_NAME"}) {
    // Covers fractions, whole numbers held as doubles, values large and small enough for exponent
    // notation, and negative zero, whose sign must survive.
    for (const double amount : {0.001, 1.0, 1234.5, 1e21, 1e-7, -0.0}) {
      const auto text = NodeFrameText(type)
                            .text("tx_id", "t-1")
                            .text("memo", memo)
                            .boolean("success", false)
                            .integer("low", INT64_MIN)
                            .integer("high", INT64_MAX)
                            .number("amount", amount)
                            .text("", "")
                            .take();
      const Json fields{{"tx_id", "t-1"},     {"memo", memo},      {"success", false},
                        {"low", INT64_MIN},   {"high", INT64_MAX}, {"amount", amount},
                        {"", ""}};
      EXPECT_EQ(text, json::compact(nodeFrame(type, fields))) << type << " " << amount;
    }
  }
}

// Gives one name per operation, whether the frame holds a code, the app's name, the node's name or
// an alias, so a handler needs registering only once.
TEST(Dispatch, NamesTheOperationWhateverNameOrCodeArrives) {
  struct Case {
    Json frame;
    std::optional<std::string> expected;
  };
  // An op that names no request falls back to the type, as in the row with "zz", and a type may
  // itself hold a code. The code of a reply gives no name, so a returned HELLO_ACK is not
  // dispatched.
  const Case cases[] = {
      {{{"op", code("JUSTICE_DISPUTE_OPEN")}}, "JUSTICE_DISPUTE_OPEN"},
      {{{"type", "DISPUTE_OPEN"}}, "JUSTICE_DISPUTE_OPEN"},
      {{{"type", "JUSTICE_DISPUTE_OPEN"}}, "JUSTICE_DISPUTE_OPEN"},
      {{{"type", "HEARTBEAT"}}, "PING"},
      {{{"type", "NETWORK_STATS"}}, "NODE_STATS"},
      {{{"op", code("EXCHANGE_VIEW_ORDERS")}}, "EXCHANGE_VIEW_ORDERS"},
      {{{"type", code("PUBLIC_KEY_QUERY")}}, "PUBLIC_KEY_QUERY"},
      {{{"type", "LIVENESS_CHECK"}}, "LIVENESS_CHECK"},
      {{{"op", "zz"}, {"type", "MOX_TRANSFER"}}, "MOX_TRANSFER"},
      {{{"op", std::string(*codeForReply("HELLO_ACK"))}}, std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dispatchName(c.frame), c.expected) << json::compact(c.frame);
  }
}

}  // namespace
}  // namespace mox::protocol
