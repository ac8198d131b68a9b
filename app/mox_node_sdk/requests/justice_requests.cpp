/*
 * Turns the citizen's court actions into node requests and makes sure each caller gets a JSON map
 * back. The two lists fall back to an empty case list, so a screen can read the same fields with
 * or without an answer. The four actions share a helper that falls back to the general no-response
 * map. Opening a dispute first makes its case id here, and casting a vote first translates the
 * verdict into the node's word.
 */
#include "requests/justice_requests.h"

#include "common/crypto/crypto.h"
#include "requests/request_family_kit.h"

namespace mox::sdk {

namespace {

using K = RequestKit;

// The fallback mirrors a list reply: success false, an empty cases array and, for the juror list
// only, an empty disputes array. Callers can loop over it without checking for missing fields.
Json emptyCases(bool withDisputes) {
  Json out = {{"success", false}, {"cases", Json::array()}};
  if (withDisputes) out["disputes"] = Json::array();
  out["error"] = "No response from relay";
  return out;
}

// The frame is taken by value, so it stays alive in this coroutine after the calling method has
// returned. The reply type is a bare pointer and should be a string literal.
QCoro::Task<Json> askOrNoResponse(Json request, const char* replyType,
                                  std::chrono::milliseconds wait) {
  auto job = K::ask(std::move(request), replyType, wait);
  std::optional<Json> reply = co_await std::move(job);
  co_return K::orElse(std::move(reply), K::noResponse());
}

}  // namespace

// Eight random bytes give 16 hex digits, so an id is 21 characters long with its prefix.
QString JusticeRequests::makeCaseId() {
  return QStringLiteral("CASE-") + QString::fromStdString(crypto::randomHex(8)).toUpper();
}

// Any other word passes through unchanged, so a verdict already in the node's wording is kept.
QString JusticeRequests::voteForVerdict(const QString& verdict) {
  if (verdict == QStringLiteral("uphold_plaintiff")) return QStringLiteral("conviction");
  if (verdict == QStringLiteral("dismiss")) return QStringLiteral("dismissal");
  return verdict;
}

QCoro::Task<Json> JusticeRequests::getJusticeMyCases(QString citizenId) {
  // The juror list sends this same request type; the absence of role marks this one as the
  // citizen's own cases, and the reply type differs too.
  Json request = {{"type", "JUSTICE_DISPUTE_LIST"}, {"quendal_id", K::text(citizenId)}};
  auto job = K::ask(std::move(request), "JUSTICE_MY_CASES_RESULT", kListWait);
  std::optional<Json> reply = co_await std::move(job);
  co_return K::orElse(std::move(reply), emptyCases(false));
}

QCoro::Task<Json> JusticeRequests::listOpenDisputes(QString citizenId) {
  Json request = {
      {"type", "JUSTICE_DISPUTE_LIST"}, {"role", "juror"}, {"quendal_id", K::text(citizenId)}};
  auto job = K::ask(std::move(request), "JUSTICE_LIST_OPEN_RESULT", kListWait);
  std::optional<Json> reply = co_await std::move(job);
  co_return K::orElse(std::move(reply), emptyCases(true));
}

QCoro::Task<Json> JusticeRequests::openJusticeDispute(QString defendantId, QString evidenceHash,
                                                      QString description,
                                                      QStringList evidenceImages, QString ownId) {
  // The node reads the claim as `amount_seeds`; the app's screens read `claim_amount`.
  Json request = {{"type", "JUSTICE_DISPUTE_OPEN"},
                  {"quendal_id", K::text(ownId)},
                  {"case_id", K::text(makeCaseId())},
                  {"defendant_id", K::text(defendantId)},
                  {"evidence_hash", K::text(evidenceHash)},
                  {"memo", K::text(description)},
                  {"claim_amount", 0},
                  {"amount_seeds", 0}};
  // Without images the field is left out altogether, not sent as an empty array.
  if (!evidenceImages.isEmpty()) {
    Json images = Json::array();
    for (const QString& image : evidenceImages) images.push_back(K::text(image));
    request["evidence_images"] = std::move(images);
  }
  return askOrNoResponse(std::move(request), "JUSTICE_DISPUTE_OPENED", kOpenWait);
}

QCoro::Task<Json> JusticeRequests::expandJuryPanel(QString caseId, QString requesterId) {
  // The sender's field name changes with the request: requester_quendal_id here, juror_quendal_id
  // for votes and jury answers, quendal_id elsewhere.
  Json request = {{"type", "JUSTICE_EXPAND_PANEL"},
                  {"requester_quendal_id", K::text(requesterId)},
                  {"case_id", K::text(caseId)}};
  return askOrNoResponse(std::move(request), "JUSTICE_EXPAND_PANEL_RESULT", kPanelWait);
}

QCoro::Task<Json> JusticeRequests::castJusticeVote(QString caseId, QString jurorId,
                                                   QString verdict) {
  // For "uphold_plaintiff" the frame carries that word as verdict and "conviction" as vote. Both
  // come from the one argument, so they cannot disagree.
  Json request = {{"type", "JUSTICE_VOTE"},
                  {"juror_quendal_id", K::text(jurorId)},
                  {"case_id", K::text(caseId)},
                  {"verdict", K::text(verdict)},
                  {"vote", K::text(voteForVerdict(verdict))}};
  return askOrNoResponse(std::move(request), "JUSTICE_VOTE_RECORDED", kVoteWait);
}

QCoro::Task<Json> JusticeRequests::respondToJuryDuty(QString caseId, QString response,
                                                     QString jurorId) {
  // Both fields carry the same word untranslated. The juror is the last argument here but the
  // second when voting; all are QString, so a swap would still compile.
  Json request = {{"type", "JUSTICE_JUROR_RESPOND"},
                  {"juror_quendal_id", K::text(jurorId)},
                  {"case_id", K::text(caseId)},
                  {"response", K::text(response)},
                  {"decision", K::text(response)}};
  return askOrNoResponse(std::move(request), "JUSTICE_JUROR_RESPONSE_RESULT", kRespondWait);
}

}  // namespace mox::sdk
