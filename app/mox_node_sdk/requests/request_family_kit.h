#pragma once
// What the request families (exchange, governance, justice, allocations, academy, site sign-in)
// share: one request out, one typed reply back through RelayConnector, the fallbacks the
// screens expect when no reply comes, and the waits that tests shorten.

#include <QString>

#include <chrono>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "platform/owned_state.h"

namespace mox::sdk {
namespace request_kit_detail {
struct State;
}  // namespace request_kit_detail
}  // namespace mox::sdk

extern template class mox::platform::Owned<mox::sdk::request_kit_detail::State>;

namespace mox::sdk {

using json::Json;

class RequestKit {
 public:
  // The state behind these functions (a cap on waits, for tests); the start-up owns one.
  using Instance = platform::Owned<request_kit_detail::State>;

  RequestKit() = delete;

  // {"success": false, "error": "No response from relay"}.
  static Json noResponse();
  // The wait to use for a nominal wait (the nominal one unless a test capped it).
  static std::chrono::milliseconds wait(std::chrono::milliseconds nominal);
  // Caps every wait and pause of the families for the life of the services' state (tests
  // make them short); nothing lifts the cap.
  static void setWaitCap(std::optional<std::chrono::milliseconds> cap);

  // A request refused for the node's frame limit (20 frames a second) is asked for again once
  // that window has passed, at most this many times in all.
  static constexpr int kRefusedTries = 3;
  static constexpr std::chrono::milliseconds kRefusedPause{1'100};

  // Sends a copy of `request` (the envelope is applied to the copy) and waits for the first
  // reply of `replyType` that repeats the request's own keys. Nothing when not connected or on
  // time-out. A refusal for the frame limit is asked again (kRefusedTries, kRefusedPause);
  // the last one comes back as the reply.
  static QCoro::Task<std::optional<Json>> ask(Json request, const char* replyType,
                                              std::chrono::milliseconds nominalWait);
  // As ask (refusals for the frame limit included), and the reply must also repeat the
  // request's `matchField` (a poll or petition id that two requests in flight at once would
  // otherwise share one reply for).
  static QCoro::Task<std::optional<Json>> askMatching(Json request, const char* replyType,
                                                      std::chrono::milliseconds nominalWait,
                                                      const char* matchField);
  // The objects in the reply's array under the first of `keys` that holds an array; an empty
  // list for no reply or no such array.
  static std::vector<Json> mapsIn(const std::optional<Json>& reply,
                                  std::initializer_list<const char*> keys);
  // The reply, or the fallback when there was none.
  static Json orElse(std::optional<Json> reply, Json fallback);

  static std::string text(const QString& value) { return value.toStdString(); }
};

}  // namespace mox::sdk
