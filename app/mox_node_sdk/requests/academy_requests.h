#pragma once
// The community academy (listing, reading, upvoting and publishing articles) and the
// certification programme (status, starting an assessment, submitting its answers).
//
// Refusals are returned as they came. Academy requests give nothing (or an empty list) when no
// answer comes; certification requests give the no-response map.

#include <QString>

#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"

namespace mox::sdk {

using json::Json;

class AcademyRequests {
 public:
  AcademyRequests() = delete;

  static constexpr std::chrono::milliseconds kWait{10'000};
  static constexpr std::chrono::milliseconds kPublishWait{15'000};

  // No category, or "all", lists every category.
  static QCoro::Task<std::vector<Json>> listArticles(std::optional<QString> category);
  // The article, or nothing (no answer, or not found).
  static QCoro::Task<std::optional<Json>> getArticle(QString articleId);
  static QCoro::Task<std::optional<Json>> upvoteArticle(QString articleId, QString voterId);
  static QCoro::Task<std::optional<Json>> publishArticle(QString articleId, QString authorId,
                                                         QString body, QString category,
                                                         QString title);

  // The status reply; the held certifications and the attempts come under both names the app
  // reads (`certs`/`certifications`, `assessment_attempts`/`attempts_by_spec`), the node's
  // first.
  static QCoro::Task<Json> pioneerGetStatus(QString citizenId);
  static QCoro::Task<Json> pioneerStartAssessment(QString citizenId, QString specialisation);
  // `answers`: question id → option letter; ids travel as decimal text.
  static QCoro::Task<Json> pioneerSubmitAssessment(QString citizenId, qint64 assessmentId,
                                                   std::map<qint64, QString> answers);
};

}  // namespace mox::sdk
