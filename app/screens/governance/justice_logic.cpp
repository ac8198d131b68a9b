/*
 * Holds the state behind the dispute pages (cases, open disputes, the draft of a new dispute and
 * its photos) and carries out the citizen's actions as coroutines. Contact with the node, the
 * settings, the dialogs and the clock goes through the functions in JusticeServices. A request
 * runs through `send`, and its outcome is told apart as not sent, refused or succeeded. Coroutines
 * hold a lifeline token to learn, once resumed, whether the object still exists. A successful
 * answer, vote, panel expansion or filing loads the cases again; `changed` asks for a redraw and
 * `formReset` says the form's texts were replaced from here.
 */
#include "governance/justice_logic.h"

#include <QBuffer>
#include <QImage>

#include <algorithm>
#include <exception>

#include "governance/governance_logic.h"
#include "governance/governance_view.h"
#include "messaging/contacts_db.h"
#include "platform/background.h"
#include "platform/image/picture_limit.h"
#include "platform/preferences.h"
#include "relay/relay_connector.h"
#include "requests/justice_requests.h"
#include "requests/messaging_requests.h"

namespace mox::screens {

using gov::textAt;
using json::Json;
using sdk::JusticeRequests;

namespace {

bool succeeded(const Json& reply) {
  // Strict on purpose of safety in reading: a missing `success`, or one that is a text or a
  // number, counts as a refusal.
  const Json* success = json::find(reply, "success");
  return success && success->is_boolean() && success->get<bool>();
}

// A request's answer, or that it could not be sent at all (`failed`).
struct Sent {
  Json reply;
  bool failed = false;
};

// `start` is called inside the try, so a throw while the request is being made and one while it is
// awaited both end as `failed`. Callers may capture their locals by reference, because they await
// this task in the same expression and their own frame stays alive until it ends.
QCoro::Task<Sent> send(std::function<QCoro::Task<Json>()> start) {
  Sent sent;
  try {
    auto request = start();
    sent.reply = co_await std::move(request);
  } catch (const std::exception&) {
    sent.failed = true;
  }
  co_return sent;
}

// The reply of a wrapper that found no answer in time.
bool unanswered(const Json& reply) {
  return !succeeded(reply) && textAt(reply, "error") == JusticeLogic::kNoResponse;
}

// The node's refusal in plain words, or `fallback` when it gave none.
QString refusalOf(const Json& reply, const QString& fallback) {
  const QString error = textAt(reply, "error");
  return error.isEmpty() ? fallback : justice::refusalText(error);
}

}  // namespace

// `chooseVerdict` and `chooseContact` are not filled here. Until they are set, castVerdict()
// returns at once and pickDefendant() stops after reading the contacts.
JusticeServices JusticeServices::real(sdk::AppServices&) {
  JusticeServices s;
  s.myCases = [](QString ownId) { return JusticeRequests::getJusticeMyCases(std::move(ownId)); };
  s.openDisputes = [](QString ownId) {
    return JusticeRequests::listOpenDisputes(std::move(ownId));
  };
  s.fileDispute = [](QString defendant, QString hash, QString description, QStringList images,
                     QString ownId) {
    return JusticeRequests::openJusticeDispute(std::move(defendant), std::move(hash),
                                               std::move(description), std::move(images),
                                               std::move(ownId));
  };
  s.respond = [](QString caseId, QString answer, QString ownId) {
    return JusticeRequests::respondToJuryDuty(std::move(caseId), std::move(answer),
                                              std::move(ownId));
  };
  s.expandPanel = [](QString caseId, QString ownId) {
    return JusticeRequests::expandJuryPanel(std::move(caseId), std::move(ownId));
  };
  s.vote = [](QString caseId, QString ownId, QString verdict) {
    return JusticeRequests::castJusticeVote(std::move(caseId), std::move(ownId),
                                            std::move(verdict));
  };
  s.contacts = []() -> QCoro::Task<std::vector<justice::PickableContact>> {
    auto reading = sdk::ContactsDb::getContacts();
    const auto contacts = co_await std::move(reading);
    std::vector<justice::PickableContact> out;
    // Only the ID and the nickname are passed on to the chooser.
    for (const auto& c : contacts) out.push_back({c.quendalId, c.nickname});
    co_return out;
  };
  s.pickImage = [](qint64 readLimit) {
    return platform::fileDialogs()->openFile(QStringLiteral("Choose an evidence photo"), readLimit);
  };
  s.setExternalActivity = [](bool open) { sdk::RelayConnector::setExternalActivityOpen(open); };
  s.prefetchName = [](QString id, std::function<void()> onKnown) {
    sdk::MessagingRequests::prefetchPalmName(std::move(id), std::move(onKnown));
  };
  s.cachedName = [](QString id) { return sdk::MessagingRequests::cachedPalmNameFor(id); };
  s.readSetting = [](QString key) { return platform::Preferences::getString(key); };
  s.writeSetting = [](QString key, QString value) { platform::Preferences::setString(key, value); };
  s.removeSetting = [](QString key) { platform::Preferences::remove(key); };
  s.nowMs = [] { return sdk::RelayConnector::nowMs(); };
  return s;
}

JusticeLogic::JusticeLogic(QString ownId, JusticeServices services, GovernanceLogic* governance,
                           QObject* parent)
    : QObject(parent),
      _ownId(std::move(ownId)),
      _services(std::move(services)),
      _governance(governance) {
  // Lets the type travel as an argument of queued signal connections, which need it registered.
  qRegisterMetaType<NoticeKind>();
  // Works without a governance object too: juryInvites() is then empty and lists are loaded only
  // through this class's own methods.
  if (!_governance) return;
  connect(_governance, &GovernanceLogic::justiceCasesStale, this, [this] { _detach(loadCases()); });
  connect(_governance, &GovernanceLogic::justiceTabTapped, this, [this] {
    // Opening the tab fetches only when there is nothing to show and no load is under way, whereas
    // a stale notice above loads regardless.
    if (_cases.empty() && !loadingCases()) _detach(loadCases());
  });
  connect(_governance, &GovernanceLogic::juryInviteAdded, this,
          [this](const Json& invite) { _prefetchNames({invite}); });
  // A new or dropped invitation redraws the page.
  connect(_governance, &GovernanceLogic::changed, this, &JusticeLogic::changed);
}

JusticeLogic::~JusticeLogic() = default;

void JusticeLogic::start() {
  if (_services.readSetting) {
    // Assigned straight to the fields. The setters save all three drafts at once, so
    // setDefendant() here would overwrite the two not yet read with whatever the fields hold.
    _defendant = _services.readSetting(kDraftDefendant);
    _description = _services.readSetting(kDraftDescription);
    _evidenceHash = _services.readSetting(kDraftEvidenceHash);
    Q_EMIT formReset();
  }
  _detach(loadCases());
  _detach(loadOpenDisputes());
}

void JusticeLogic::_detach(QCoro::Task<void> task) {
  platform::Background::detach(std::move(task), "JUSTICE");
}

qint64 JusticeLogic::nowMs() const {
  return _services.nowMs ? _services.nowMs() : 0;
}

const std::vector<Json>& JusticeLogic::juryInvites() const {
  // The method returns a reference, so the empty list has to outlive the call.
  static const std::vector<Json> kNone;
  return _governance ? _governance->juryInvites() : kNone;
}

// Tries the names learned since this object was made, then the shared cache, and falls back to the
// shortened ID, so a row has a label before its name arrives.
QString JusticeLogic::nameOf(const QString& id) const {
  if (auto it = _names.find(id); it != _names.end() && !it->second.isEmpty()) return it->second;
  const QString cached = _services.cachedName ? _services.cachedName(id) : QString();
  return cached.isEmpty() ? gov::shortId(id) : cached;
}

void JusticeLogic::_prefetchNames(const std::vector<Json>& rows) {
  if (!_services.prefetchName) return;
  for (const QString& id : justice::partyIds(rows)) {
    // The name may arrive long after the request, so the callback goes through the lifeline's
    // guard, as it uses `this`. If the cache still has no name, the shortened ID stays.
    _services.prefetchName(id, _lifeline.guard([this, id] {
      const QString name = _services.cachedName ? _services.cachedName(id) : QString();
      if (name.isEmpty()) return;
      _names[id] = name;
      Q_EMIT changed();
    }));
  }
}

// ---- lists

QCoro::Task<void> JusticeLogic::loadCases() {
  return _load(true);
}

QCoro::Task<void> JusticeLogic::loadOpenDisputes() {
  return _load(false);
}

// One path for both lists; `cases` picks the service, the counter, the flags and the reply's key.
QCoro::Task<void> JusticeLogic::_load(bool cases) {
  if (!(cases ? _services.myCases : _services.openDisputes)) co_return;
  const auto alive = _lifeline.token();
  // A counter, not a flag: loads can overlap, for example a stale notice during a refresh, and the
  // first to finish must not end the loading state of the second.
  int& loading = cases ? _loadingCases : _loadingDisputes;
  ++loading;
  Q_EMIT changed();
  const auto [reply, failed] = co_await send(
      [&] { return cases ? _services.myCases(_ownId) : _services.openDisputes(_ownId); });
  if (!alive) co_return;
  int& stillLoading = cases ? _loadingCases : _loadingDisputes;
  --stillLoading;
  bool& silent = cases ? _casesSilent : _disputesSilent;
  // A request that could not be sent changes nothing but the counter. One that went unanswered
  // also sets the silent flag, which the next real reply clears.
  if (!failed && unanswered(reply)) {
    // Silence is not an answer: what the page showed stays.
    silent = true;
  } else if (!failed) {
    silent = false;
    const Json* list = json::find(reply, cases ? "cases" : "disputes");
    // A reply without the key counts as an empty list; a value that is not an array leaves the
    // rows as they were.
    if (!list || list->is_array()) {
      std::vector<Json> rows =
          list ? std::vector<Json>(list->begin(), list->end()) : std::vector<Json>{};
      (cases ? _cases : _openDisputes) = rows;
      (cases ? _casesKnown : _disputesKnown) = true;
      _prefetchNames(rows);
    }
  }
  Q_EMIT changed();
}

QCoro::Task<void> JusticeLogic::refresh() {
  const auto alive = _lifeline.token();
  co_await loadCases();
  // The lists load one after the other, and the object may have gone while the first was loading.
  if (alive) co_await loadOpenDisputes();
}

// ---- invitations, panels and votes

QCoro::Task<void> JusticeLogic::respondJuryDuty(Json invite, QString answer) {
  // One answer at a time for all invitations together, not one for each.
  if (_respondingJury) co_return;
  const auto alive = _lifeline.token();
  _respondingJury = true;
  Q_EMIT changed();
  const QString caseId = textAt(invite, "case_id");
  const auto [reply, failed] =
      co_await send([&] { return _services.respond(caseId, answer, _ownId); });
  if (!alive) co_return;
  if (failed) {
    _say(kUnreachable, NoticeKind::error);
  } else if (succeeded(reply)) {
    // Dropped before the reload, so the answered invitation does not linger while the cases are
    // being fetched.
    if (_governance) _governance->dropJuryInvite(caseId);
    _say(answer == QLatin1String("accept")
             ? QStringLiteral("Jury duty accepted — you are now a juror.")
             : QStringLiteral("Jury duty declined — a replacement will be selected."),
         NoticeKind::success);
    // Awaited, not detached: `_respondingJury` stays set until the reload has ended, so no second
    // answer can start before then.
    co_await loadCases();
    if (!alive) co_return;
  } else {
    _say(refusalOf(reply, QStringLiteral("Could not respond — try again")), NoticeKind::error);
  }
  _respondingJury = false;
  Q_EMIT changed();
}

QCoro::Task<void> JusticeLogic::expandPanel(QString caseId) {
  const auto alive = _lifeline.token();
  const auto [reply, failed] = co_await send([&] { return _services.expandPanel(caseId, _ownId); });
  if (!alive) co_return;
  if (failed) {
    _say(kUnreachable, NoticeKind::error);
    co_return;
  }
  if (!succeeded(reply)) {
    _say(refusalOf(reply, QStringLiteral("Could not expand panel")), NoticeKind::error);
    co_return;
  }
  // A count missing from the reply shows as "?": with 9 selected and no maximum given, the notice
  // reads "9 of ? jurors".
  const auto count = [&](const char* key) {
    const Json* value = json::find(reply, key);
    return value ? gov::paramText(*value) : QStringLiteral("?");
  };
  _say(QStringLiteral("Panel expanded — %1 of %2 jurors now selected.")
           .arg(count("total_jurors"), count("max_jurors")),
       NoticeKind::success);
  co_await loadCases();
}

QCoro::Task<void> JusticeLogic::castVerdict(Json row) {
  if (!_services.chooseVerdict) co_return;
  const auto alive = _lifeline.token();
  auto asking = _services.chooseVerdict(row);
  const std::optional<QString> word = co_await std::move(asking);
  // No word means the question was closed without a choice; nothing is sent and nothing is said.
  if (!word || !alive) co_return;
  const auto [reply, failed] =
      co_await send([&] { return _services.vote(textAt(row, "case_id"), _ownId, *word); });
  if (!alive) co_return;
  if (failed) {
    _say(QStringLiteral("Relay error — try again"), NoticeKind::error);
    co_return;
  }
  if (!succeeded(reply)) {
    _say(refusalOf(reply, QStringLiteral("Vote failed")), NoticeKind::error);
    co_return;
  }
  // The node says whether the vote decided the case, and which way.
  const Json* reached = json::find(reply, "verdict_reached");
  const QString verdict = textAt(reply, "verdict");
  // `verdict_reached` may be a boolean, which decides by its value, or a text, which counts as
  // decided whatever it says. That text is the word shown when `verdict` is empty.
  const bool decided =
      reached && (reached->is_boolean() ? reached->get<bool>() : reached->is_string());
  if (decided) {
    const QString reachedWord = !verdict.isEmpty() ? verdict : textAt(reply, "verdict_reached");
    _say(QStringLiteral("Verdict reached: ") + justice::fmtVerdict(reachedWord),
         NoticeKind::success);
  } else {
    _say(QStringLiteral("Vote recorded ✓"), NoticeKind::success);
  }
  // Detached, as nothing here waits for the new list.
  _detach(loadCases());
}

// ---- the dispute form

void JusticeLogic::setDefendant(const QString& text) {
  // An unchanged text is ignored, so a field refilled after `formReset` that reports the same text
  // back causes no write to the settings.
  if (text == _defendant) return;
  _defendant = text;
  _saveDrafts();
  if (_defendantError) {
    _defendantError.reset();
    Q_EMIT changed();
  }
}

void JusticeLogic::setDescription(const QString& text) {
  if (text == _description) return;
  _description = text;
  _saveDrafts();
  _descriptionError.reset();
  Q_EMIT changed();  // the counter
}

void JusticeLogic::setEvidenceHash(const QString& text) {
  if (text == _evidenceHash) return;
  // No `changed` here: unlike the other two texts, the hash has neither an error nor a counter to
  // redraw.
  _evidenceHash = text;
  _saveDrafts();
}

void JusticeLogic::_saveDrafts() {
  if (!_services.writeSetting) return;
  _services.writeSetting(kDraftDefendant, _defendant);
  _services.writeSetting(kDraftDescription, _description);
  _services.writeSetting(kDraftEvidenceHash, _evidenceHash);
}

void JusticeLogic::_clearDrafts() {
  if (_services.removeSetting) {
    for (const QString& key : {kDraftDefendant, kDraftDescription, kDraftEvidenceHash}) {
      _services.removeSetting(key);
    }
  }
  _defendant.clear();
  _description.clear();
  _evidenceHash.clear();
  _photos.clear();
  // Clears the last outcome as well, so submitDispute() must set its own result after this call.
  // `changed` is left to the caller.
  _result.reset();
  Q_EMIT formReset();
}

void JusticeLogic::removePhoto(int index) {
  // An index outside the list, such as one from a row already removed, is ignored.
  if (index < 0 || index >= static_cast<int>(_photos.size())) return;
  _photos.erase(_photos.begin() + index);
  Q_EMIT changed();
}

QCoro::Task<void> JusticeLogic::pickDefendant() {
  if (!_services.contacts) co_return;
  const auto alive = _lifeline.token();
  std::vector<justice::PickableContact> contacts;
  // A failed read leaves the list empty and ends in the same notice as having no contacts.
  try {
    auto reading = _services.contacts();
    contacts = co_await std::move(reading);
  } catch (const std::exception&) {
  }
  if (!alive) co_return;
  if (contacts.empty()) {
    _say(QStringLiteral("No contacts yet — add contacts in MOX Speak first"), NoticeKind::info);
    co_return;
  }
  if (!_services.chooseContact) co_return;
  auto asking = _services.chooseContact(std::move(contacts));
  const auto picked = co_await std::move(asking);
  if (!picked || !alive) co_return;
  // Set directly, not through setDefendant(), because the text comes from outside the field:
  // `formReset` makes the form take it over.
  _defendant = picked->id;
  _defendantError.reset();
  _saveDrafts();
  Q_EMIT formReset();
  Q_EMIT changed();
}

// Turns a picked file into a JPEG of at most `kPhotoBytes`, or gives nothing when the file is too
// big, unreadable or will not shrink enough. The file size is checked before any decoding.
std::optional<QByteArray> JusticeLogic::evidencePhoto(const QByteArray& picked) {
  if (picked.size() > kPickReadLimit) return std::nullopt;
  QImage image = platform::image::readPicture(picked);
  if (image.isNull()) return std::nullopt;
  if (image.width() > kPhotoSide || image.height() > kPhotoSide) {
    image = image.scaled(kPhotoSide, kPhotoSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  // Smaller and smaller until it fits; a picture that does not fit at a size still worth
  // looking at is refused.
  constexpr int kSmallestSide = 200;
  // Each round cuts the sides to three quarters, so the loop ends. A 1000-pixel square goes to
  // 750, 562, 421, 315, 236 and 177; 177 is still encoded, and if that is too big the photo is
  // refused.
  while (true) {
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "JPEG", kPhotoQuality)) return std::nullopt;
    if (encoded.size() <= kPhotoBytes) return encoded;
    if (std::max(image.width(), image.height()) <= kSmallestSide) return std::nullopt;
    image = image.scaled(image.width() * 3 / 4, image.height() * 3 / 4, Qt::KeepAspectRatio,
                         Qt::SmoothTransformation);
  }
}

QCoro::Task<void> JusticeLogic::addPhoto() {
  if (static_cast<int>(_photos.size()) >= justice::kMaxPhotos) {
    _say(QStringLiteral("Maximum 3 evidence photos"), NoticeKind::info);
    co_return;
  }
  if (!_services.pickImage) co_return;
  const auto alive = _lifeline.token();
  if (_services.setExternalActivity) _services.setExternalActivity(true);
  std::optional<platform::PickedFile> picked;
  QString failure;
  // Caught here so that the external-activity flag set above is cleared after a failure as well.
  try {
    auto picking = _services.pickImage(kPickReadLimit);
    picked = co_await std::move(picking);
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (_services.setExternalActivity) _services.setExternalActivity(false);
  if (!alive) co_return;
  if (!failure.isEmpty()) {
    _say(failure, NoticeKind::error);
    co_return;
  }
  if (!picked) co_return;
  // The dialog was given the same limit; the size is checked again on what it delivered.
  if (picked->bytes.size() > kPickReadLimit) {
    _say(kTooLarge, NoticeKind::error);
    co_return;
  }
  if (platform::image::pictureRefusal(picked->bytes)) {
    _say(kTooLarge, NoticeKind::error);
    co_return;
  }
  // Decoded once just to tell an unreadable file from one that is too large, since evidencePhoto()
  // gives nothing for both.
  const QImage probe = QImage::fromData(picked->bytes);
  if (probe.isNull()) {
    _say(QStringLiteral("This file is not a picture the app can read"), NoticeKind::error);
    co_return;
  }
  auto photo = evidencePhoto(picked->bytes);
  if (!photo) {
    _say(kTooLarge, NoticeKind::error);
    co_return;
  }
  // Counted again, because another pick may have filled the last place while this one was waiting.
  if (static_cast<int>(_photos.size()) >= justice::kMaxPhotos) co_return;
  _photos.push_back(*photo);
  Q_EMIT changed();
}

QCoro::Task<void> JusticeLogic::submitDispute() {
  if (_submitting) co_return;
  // Each fault under its field, all at once: the citizen mends both before filing again.
  _defendantError = justice::defendantFault(_defendant);
  _descriptionError = justice::descriptionFault(_description);
  if (_defendantError || _descriptionError) {
    Q_EMIT changed();
    co_return;
  }
  const auto alive = _lifeline.token();
  _submitting = true;
  _result.reset();
  Q_EMIT changed();

  // Copies taken before the request, so typing while it is under way does not alter what is filed.
  const QString defendant = _defendant.trimmed();
  const QString description = _description.trimmed();
  QStringList images;
  // Base64 writes 4 characters for 3 bytes, so a photo of 300,000 bytes travels as 400,000
  // characters.
  for (const QByteArray& photo : _photos) images << QString::fromLatin1(photo.toBase64());
  const auto [reply, failed] = co_await send([&] {
    return _services.fileDispute(defendant, justice::evidenceHash(_evidenceHash, description),
                                 description, images, _ownId);
  });
  if (!alive) co_return;
  _submitting = false;
  if (failed) {
    _result = kUnreachable;
  } else if (succeeded(reply)) {
    // Drafts and photos are cleared only on success; after a refusal or a failed send the form
    // keeps them for another try.
    _clearDrafts();
    _result = kFiled;
    _detach(loadCases());
    _detach(loadOpenDisputes());
  } else {
    _result = refusalOf(reply, QStringLiteral("Submission failed"));
  }
  Q_EMIT changed();
}

}  // namespace mox::screens
