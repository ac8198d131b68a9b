// The engines' shared check that a request names no other actor, and the shape of their
// refusals.

#include <gtest/gtest.h>

#include <string>

#include "common/json/json.h"
#include "gateway/engine_kit.h"

namespace mox::node {
namespace {

using json::Json;

// Feeds a table of frames to namesAnotherActor, then compares refusal and merged as compact JSON
// text, so the order of keys counts as much as their values.
constexpr const char* kSelf = "MOX-0123456789ABCDEF";

TEST(EngineKit, NamesAnotherActorOnlyForSomebodyElse) {
  struct Case {
    const char* what;
    Json frame;
    bool another;
  };
  // Only a text that is not blank and, once trimmed, differs from kSelf gives true; the number 7
  // does not. The last row puts kSelf first, so stopping at the first key would fail it.
  const Case cases[] = {
      {"no such field", Json{{"type", "X"}}, false},
      {"empty", Json{{"quendal_id", ""}}, false},
      {"blank", Json{{"quendal_id", " \t "}}, false},
      {"the actor", Json{{"quendal_id", kSelf}}, false},
      {"the actor among spaces", Json{{"quendal_id", std::string(" ") + kSelf + "\n"}}, false},
      {"not a text", Json{{"quendal_id", 7}}, false},
      {"somebody else", Json{{"quendal_id", "MOX-FEDCBA9876543210"}}, true},
      {"somebody else under the second key",
       Json{{"quendal_id", kSelf}, {"author_id", "MOX-FEDCBA9876543210"}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(namesAnotherActor(c.frame, kSelf, {"quendal_id", "author_id"}), c.another) << c.what;
  }
}

TEST(EngineKit, RefusalEchoesWhatTheRequestNamedBeforeTheError) {
  EXPECT_EQ(json::compact(refusal("NOT_FOUND", Json{{"order_id", "ORD-1"}})),
            R"({"success":false,"order_id":"ORD-1","error":"NOT_FOUND"})");
  // A key already present keeps its place and takes the new value: error stays second as LIMIT_2,
  // while max goes to the end.
  EXPECT_EQ(json::compact(merged(refusal("LIMIT"), Json{{"max", 3}, {"error", "LIMIT_2"}})),
            R"({"success":false,"error":"LIMIT_2","max":3})");
}

}  // namespace
}  // namespace mox::node
