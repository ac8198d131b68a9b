#pragma once
// Enrollment, a start-up component of its own: a new citizen registers the identity key
// (ENROLLMENT_REGISTER), then the palm template (PALM_EMBEDDING_REGISTER), which opens the wallet
// and pays the enrollment reward out of the citizen-enrollment pool. One human, one identity: a
// palm or face template too close to an enrolled one (similarity at or above a governance
// threshold) is refused. Palms are compared as the app compares them, centred
// (common/biometrics/palm_match.h); faces by plain cosine. Both requests are enveloped and must
// verify with the key being registered, since they may come before any handshake. The node keeps
// the templates it compares, never the citizen's key hash or palm helper data.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/biometrics/palm_match.h"
#include "common/json/json.h"
#include "gateway/citizen_gateway.h"
#include "ledger/ledger_store.h"
#include "startup/component.h"
#include "storage/database_source.h"

namespace mox::node {

// Palm templates do not tell two different palms apart reliably enough to refuse a second
// photograph of an enrolled palm without refusing strangers too, so by default the check
// catches only a template sent again (tools/palm-separation measures this).
inline constexpr double kDefaultPalmDuplicateThreshold = biometrics::kPalmDuplicateSimilarity;
inline constexpr double kDefaultFaceDuplicateThreshold = 0.90;
inline constexpr double kDefaultEnrollmentRewardCoins = 1000.0;

// A template as unit vector; nothing for a value that is not a list of finite numbers (or the
// JSON text of one) of a sane length with some length to it.
std::optional<std::vector<double>> parseTemplate(const json::Json& value);
// Cosine similarity of two unit vectors; 0 when their lengths differ.
double cosineSimilarity(const std::vector<double>& a, const std::vector<double>& b);

struct DuplicateMatch {
  std::string citizenId;
  double similarity = 0;
};

class EnrollmentEngine final : public Component {
 public:
  // Registers its operations with the gateway.
  EnrollmentEngine(CitizenGateway& gateway, DatabaseSource db);

  std::string_view name() const override { return "enrollment"; }
  // Creates the ledger's tables when missing and loads the enrolled templates.
  asio::awaitable<void> start() override;
  // Hears the id of each reward transaction once it is committed (peers are sent it).
  void setOnRewarded(std::function<void(const std::string& txId)> hook) {
    _onRewarded = std::move(hook);
  }

  // The closest enrolled template at or above `threshold`, other than `exceptId`'s own.
  std::optional<DuplicateMatch> findDuplicate(const std::vector<double>& probe, bool face,
                                              double threshold, std::string_view exceptId) const;

 private:
  struct Enrolled {
    std::string citizenId;
    std::vector<double> palm;
    std::vector<double> face;
  };
  void _register(const GatewayCall& call);
  void _registerPalm(const GatewayCall& call);
  void _duplicateCheck(const GatewayCall& call);
  // The envelope must verify with `publicKeyHex`, and a greeted connection may act only for
  // its own citizen. An error code, or empty when the request may go on.
  std::string _checkActor(const GatewayCall& call, std::string_view citizenId,
                          std::string_view publicKeyHex) const;
  double _threshold(std::string_view key, double fallback);

  CitizenGateway& _gateway;
  DatabaseSource _db;
  std::vector<Enrolled> _enrolled;
  std::function<void(const std::string& txId)> _onRewarded;
};

}  // namespace mox::node
