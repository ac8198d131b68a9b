#pragma once
// The Justice page's node as a test scripts it: each request's answer (the wrappers' no-response
// map when the node is silent), what the page sent, the names the node knows, the citizen's
// answers to the dialogs, and whether a request fails to send. The settings store, the file
// dialog's seat and the relay's external-activity flag are the app's own.

#include <QBuffer>
#include <QImage>
#include <QStringList>

#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/json/json.h"
#include "governance/justice_logic.h"
#include "relay/relay_connector.h"
#include "screens/governance/scripted_governance.h"

namespace mox::screens::testing {

inline Json noResponse(const char* list = nullptr) {
  Json out = {{"success", false}, {"error", "No response from relay"}};
  if (list) out[list] = Json::array();
  return out;
}

// A picture as the bytes of a file in `format`, as a file dialog hands it over.
inline QByteArray pictureFile(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes;
}

inline Json ok(Json extra = Json::object()) {
  extra["success"] = true;
  return extra;
}

inline Json refused(const char* code) {
  return Json{{"success", false}, {"error", code}};
}

struct ScriptedJustice {
  Json cases = ok({{"cases", Json::array()}});
  Json disputes = ok({{"disputes", Json::array()}});
  Json filed = ok({{"case_id", "CASE-1"}});
  Json responded = ok();
  Json expanded = ok({{"total_jurors", 4}, {"max_jurors", 9}});
  Json voted = ok({{"verdict_reached", false}, {"verdict", ""}});
  // Set: every request fails to send.
  bool unreachable = false;
  std::map<QString, QString> names;
  std::vector<justice::PickableContact> contactList;
  std::optional<QString> verdictChoice;
  std::optional<int> contactChoice;  // index into what the picker was shown

  int caseLoads = 0;
  int disputeLoads = 0;
  std::vector<Json> filings;
  std::vector<std::pair<QString, QString>> answers;  // case, answer
  std::vector<std::pair<QString, QString>> votes;    // case, verdict
  std::vector<QString> expansions;
  std::vector<QString> prefetched;
  std::vector<bool> activityWhilePicking;

  void failIfUnreachable() const {
    if (unreachable) throw std::runtime_error("no connection");
  }

  // The app's settings and file dialogs under scripted requests.
  JusticeServices services(sdk::AppServices& app) {
    JusticeServices s = JusticeServices::real(app);
    s.myCases = [this](QString) -> QCoro::Task<Json> {
      ++caseLoads;
      failIfUnreachable();
      co_return copy(cases);
    };
    s.openDisputes = [this](QString) -> QCoro::Task<Json> {
      ++disputeLoads;
      failIfUnreachable();
      co_return copy(disputes);
    };
    s.fileDispute = [this](QString defendant, QString hash, QString description, QStringList images,
                           QString ownId) -> QCoro::Task<Json> {
      Json sent = {{"defendant_id", defendant.toStdString()},
                   {"evidence_hash", hash.toStdString()},
                   {"memo", description.toStdString()},
                   {"quendal_id", ownId.toStdString()}};
      if (!images.isEmpty()) {
        sent["evidence_images"] = Json::array();
        for (const QString& image : images) sent["evidence_images"].push_back(image.toStdString());
      }
      filings.push_back(sent);
      failIfUnreachable();
      co_return copy(filed);
    };
    s.respond = [this](QString caseId, QString answer, QString) -> QCoro::Task<Json> {
      answers.emplace_back(caseId, answer);
      failIfUnreachable();
      co_return copy(responded);
    };
    s.expandPanel = [this](QString caseId, QString) -> QCoro::Task<Json> {
      expansions.push_back(caseId);
      failIfUnreachable();
      co_return copy(expanded);
    };
    s.vote = [this](QString caseId, QString, QString verdict) -> QCoro::Task<Json> {
      votes.emplace_back(caseId, verdict);
      failIfUnreachable();
      co_return copy(voted);
    };
    s.contacts = [this]() -> QCoro::Task<std::vector<justice::PickableContact>> {
      co_return copy(contactList);
    };
    auto pick = s.pickImage;
    s.pickImage = [this, pick](qint64 limit) {
      activityWhilePicking.push_back(sdk::RelayConnector::externalActivityOpen());
      return pick(limit);
    };
    s.prefetchName = [this](QString id, std::function<void()> onKnown) {
      prefetched.push_back(id);
      if (names.count(id)) onKnown();
    };
    s.cachedName = [this](QString id) { return names.count(id) ? names[id] : QString(); };
    s.nowMs = [] { return kNow; };
    s.chooseVerdict = [this](Json) -> QCoro::Task<std::optional<QString>> {
      co_return copy(verdictChoice);
    };
    s.chooseContact = [this](std::vector<justice::PickableContact> shown)
        -> QCoro::Task<std::optional<justice::PickableContact>> {
      if (!contactChoice) co_return std::nullopt;
      co_return shown.at(static_cast<std::size_t>(*contactChoice));
    };
    return s;
  }
};

}  // namespace mox::screens::testing
