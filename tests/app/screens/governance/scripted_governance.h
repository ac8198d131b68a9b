#pragma once
// The governance tab's node as a test scripts it: each request's answer (nothing: no answer in
// time), what the tab asked, the citizen's answer to confirmations, and a gate that holds a
// poll proposal back until the test opens it. The defaults asset is the one the app ships.

#include <QFile>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <qcoro/qcorotimer.h>

#include "common/json/json.h"
#include "governance/governance_logic.h"
#include "relay/relay_connector.h"

namespace mox::screens::testing {

using json::Json;

inline const QString kCitizen = QStringLiteral("MOX-AB99912345678901");
inline constexpr qint64 kNow = 1'700'000'000'000;

// A copy to co_return: QCoro moves out of an lvalue handed to co_return, and these answers are
// given again and again.
template <class T>
T copy(const T& value) {
  return value;
}

inline Json polls(std::vector<Json> list) {
  return Json{{"success", true}, {"polls", Json(std::move(list))}};
}

struct ScriptedGovernance {
  std::optional<Json> open = polls({});
  std::optional<Json> closed = polls({});
  std::optional<Json> params = Json{{"success", true}, {"params", Json::object()}};
  Json value = Json{{"success", false}, {"error", "No response from relay"}};
  Json submitted = Json{{"success", true}};
  std::optional<Json> created = Json{{"success", true}};
  std::optional<Json> voted = Json{{"success", true}};
  std::optional<Json> petitions = Json{{"petitions", Json::array()}, {"enrolled", 3}};
  std::optional<Json> signedReply = Json{{"success", true}, {"signature_count", 2}, {"enrolled", 3}};
  std::optional<Json> petitionCreated = Json{{"success", true}};
  bool confirmAnswer = true;
  // Set: the value status and every action fail to send.
  bool unreachable = false;
  // While set and closed, a poll proposal waits.
  std::shared_ptr<bool> gate;
  qint64 now = kNow;

  std::vector<QString> listed;  // "open", "closed", "params"
  int valueLoads = 0;
  int petitionLoads = 0;
  std::vector<double> values;
  std::vector<GovConfirmation> asked;
  std::vector<sdk::PollProposal> proposals;
  std::vector<std::pair<QString, QString>> votes;
  std::vector<QString> signatures;
  std::vector<Json> newPetitions;
  sdk::RelayStreams streams;

  GovernanceServices services() {
    GovernanceServices s;
    s.listPolls = [this](QString status, QString) -> QCoro::Task<std::optional<Json>> {
      listed.push_back(status);
      co_return copy(status == QLatin1String("open") ? open : closed);
    };
    s.governanceParams = [this]() -> QCoro::Task<std::optional<Json>> {
      listed.push_back(QStringLiteral("params"));
      co_return copy(params);
    };
    s.valueStatus = [this](QString) -> QCoro::Task<Json> {
      ++valueLoads;
      if (unreachable) throw std::runtime_error("no connection");
      co_return copy(value);
    };
    s.submitValue = [this](QString, double usd) -> QCoro::Task<Json> {
      values.push_back(usd);
      if (unreachable) throw std::runtime_error("no connection");
      co_return copy(submitted);
    };
    s.createPoll = [this](sdk::PollProposal p) -> QCoro::Task<std::optional<Json>> {
      proposals.push_back(p);
      if (unreachable) throw std::runtime_error("no connection");
      while (gate && !*gate) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
      co_return copy(created);
    };
    s.vote = [this](QString, QString pollId, QString option) -> QCoro::Task<std::optional<Json>> {
      votes.emplace_back(pollId, option);
      if (unreachable) throw std::runtime_error("no connection");
      co_return copy(voted);
    };
    s.listPetitions = [this]() -> QCoro::Task<std::optional<Json>> {
      ++petitionLoads;
      co_return copy(petitions);
    };
    s.signPetition = [this](QString id) -> QCoro::Task<std::optional<Json>> {
      signatures.push_back(id);
      if (unreachable) throw std::runtime_error("no connection");
      co_return copy(signedReply);
    };
    s.createPetition = [this](QString key, QString title,
                              QString description) -> QCoro::Task<std::optional<Json>> {
      newPetitions.push_back(Json{{"param_key", key.toStdString()},
                                  {"title", title.toStdString()},
                                  {"description", description.toStdString()}});
      if (unreachable) throw std::runtime_error("no connection");
      co_return copy(petitionCreated);
    };
    s.readDefaults = []() -> std::optional<QByteArray> {
      QFile file(GovernanceServices::defaultsAssetPath());
      if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
      return file.readAll();
    };
    s.nowMs = [this] { return now; };
    s.streams = [this] { return &streams; };
    s.confirm = [this](GovConfirmation c) -> QCoro::Task<bool> {
      asked.push_back(c);
      co_return bool(confirmAnswer);
    };
    return s;
  }
};

}  // namespace mox::screens::testing
