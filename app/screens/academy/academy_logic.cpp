/*
 * Keeps the state behind the academy tab and the article form, and turns node replies into data
 * and sentences the widgets can show. Both classes reach the node and the settings through their
 * AcademyServices table, which `real` fills with the app's own calls. A coroutine that uses
 * members after a wait takes a token from _lifeline first and checks it afterwards, because its
 * object may be destroyed meanwhile. Changes are announced by signals, and listeners then read the
 * getters. Article loads carry a generation number, so that only the latest one may write the
 * list.
 */
#include "academy/academy_logic.h"

#include <QDateTime>

#include "platform/background.h"
#include "platform/clock.h"
#include "platform/preferences.h"
#include "relay/relay_connector.h"
#include "requests/academy_requests.h"
#include "requests/messaging_requests.h"
#include "ui_kit/format.h"
#include "ui_kit/node_words.h"

namespace mox::screens {

using json::Json;

namespace {

QString textOf(const Json& record, const char* key) {
  return QString::fromStdString(json::getString(record, key));
}

}  // namespace

AcademyServices AcademyServices::real(sdk::AppServices&) {
  using sdk::AcademyRequests;
  AcademyServices s;
  s.isConnected = [] { return sdk::RelayConnector::isConnected(); };
  // What connect() yields is dropped, so callers learn only that the attempt has ended and send
  // their request either way; an exception still reaches them.
  s.connect = []() -> QCoro::Task<void> {
    auto job = sdk::RelayConnector::connect();
    co_await std::move(job);
  };
  s.pioneerStatus = &AcademyRequests::pioneerGetStatus;
  s.listArticles = &AcademyRequests::listArticles;
  s.getArticle = &AcademyRequests::getArticle;
  s.upvoteArticle = &AcademyRequests::upvoteArticle;
  s.publishArticle = &AcademyRequests::publishArticle;
  s.loadList = [](QString key) { return platform::Preferences::getStringList(key); };
  s.saveList = [](QString key, QStringList values) {
    platform::Preferences::setStringList(key, values);
  };
  s.prefetchPalmName = &sdk::MessagingRequests::prefetchPalmName;
  s.cachedPalmName = [](QString id) { return sdk::MessagingRequests::cachedPalmNameFor(id); };
  s.nowMs = [] { return platform::Clock::nowMs(); };
  return s;
}

// ---- the tab's state

const QStringList& AcademyLogic::categories() {
  static const QStringList keys{
      QStringLiteral("all"),        QStringLiteral("general"), QStringLiteral("economy"),
      QStringLiteral("governance"), QStringLiteral("technology"), QStringLiteral("justice"),
      QStringLiteral("tutorial")};
  return keys;
}

QStringList AcademyLogic::publishCategories() {
  // Drops the first entry, so "all" must stay first in categories(); moved elsewhere, it would
  // become a category to publish in and a real one would be lost.
  return categories().mid(1);
}

const QStringList& AcademyLogic::tracks() {
  static const QStringList keys{QStringLiteral("relay_engineer"),
                                QStringLiteral("enrollment_agent"),
                                QStringLiteral("protocol_specialist")};
  return keys;
}

AcademyLogic::AcademyLogic(QString citizenId, AcademyServices services, QObject* parent)
    : QObject(parent), _citizenId(std::move(citizenId)), _services(std::move(services)) {
  for (const auto& track : tracks()) _certifications[track] = false;
}

AcademyLogic::~AcademyLogic() = default;

void AcademyLogic::start() {
  platform::Background::detach(loadStatus(), "ACADEMY");
  // Reads the settings without waiting, so the citizen's marks are in memory before the article
  // load begins.
  loadMyUpvotes();
  platform::Background::detach(loadArticles(), "ACADEMY");
}

QCoro::Task<void> AcademyLogic::_ensureConnected() {
  if (_services.isConnected()) co_return;
  auto connecting = _services.connect();
  co_await std::move(connecting);
}

QCoro::Task<void> AcademyLogic::loadStatus() {
  const auto alive = _lifeline.token();
  // With no citizen there is nothing to ask, but the loading flag must still fall, or the sections
  // would stay hidden behind the busy indicator.
  if (_citizenId.isEmpty()) {
    _statusLoading = false;
    Q_EMIT statusChanged();
    co_return;
  }
  std::optional<Json> reply;
  try {
    co_await _ensureConnected();
    // The object may have gone while connecting, and _services goes with it, so the check comes
    // before the next request.
    if (!alive) co_return;
    auto asking = _services.pioneerStatus(_citizenId);
    reply = co_await std::move(asking);
  } catch (const std::exception&) {
    // No message: the certifications keep what they held.
  }
  if (!alive) co_return;
  if (reply && json::getBool(*reply, "success")) {
    // The tracks are looked for under "certifications", then under "certs" when the first is
    // missing or no object. A successful reply with neither sets every track to false.
    const Json* held = json::find(*reply, "certifications");
    if (!held || !held->is_object()) held = json::find(*reply, "certs");
    for (const auto& track : tracks()) {
      // Comparing the optional with true makes a track without a value count as not held.
      _certifications[track] =
          held && held->is_object() && json::optBool(*held, track.toStdString()) == true;
    }
  }
  // Falls on every outcome, so a silent node does not keep the sections hidden. Nothing sets it
  // again: later loads run with the sections in place.
  _statusLoading = false;
  Q_EMIT statusChanged();
}

void AcademyLogic::loadMyUpvotes() {
  const auto stored = _services.loadList(upvotesKey(_citizenId));
  _ownUpvotes = QSet<QString>(stored.begin(), stored.end());
  Q_EMIT upvotesChanged();
}

void AcademyLogic::_saveMyUpvotes() {
  QStringList values(_ownUpvotes.begin(), _ownUpvotes.end());
  // A QSet has no fixed order; sorting makes the same set always store as the same list.
  values.sort();
  _services.saveList(upvotesKey(_citizenId), values);
}

QCoro::Task<void> AcademyLogic::loadArticles(bool silent) {
  const auto alive = _lifeline.token();
  // Each call takes the next number. If "economy" is load 3 and "justice" is load 4, the answer to
  // 3 finds the counter at 4 and is dropped.
  const quint64 generation = ++_listGeneration;
  if (!silent) {
    _articlesLoading = true;
    _articlesError.clear();
    Q_EMIT articlesChanged();
  }
  // Copied before the wait, since the filter may change while connecting.
  const QString category = _category;
  std::vector<Json> listed;
  QString failure;
  try {
    co_await _ensureConnected();
    if (!alive) co_return;
    auto listing = _services.listArticles(
        category == QLatin1String("all") ? std::nullopt : std::optional<QString>(category));
    listed = co_await std::move(listing);
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
    // An empty `failure` means success further down, so an exception without a message needs a
    // text here, or an empty list would replace the articles.
    if (failure.isEmpty()) failure = QStringLiteral("Could not reach relay");
  }
  if (!alive || generation != _listGeneration) co_return;
  // A silent load clears the flag too: it may have overtaken a visible load, whose dropped answer
  // no longer can.
  _articlesLoading = false;
  if (!failure.isEmpty()) {
    // The articles of the last good load stay in place beside the error.
    _articlesError = failure;
    Q_EMIT articlesChanged();
    co_return;
  }
  _articles = std::move(listed);
  Q_EMIT articlesChanged();
  // Several articles by one author lead to a single request per load.
  QSet<QString> asked;
  for (const auto& article : _articles) {
    const QString author = textOf(article, "author_id");
    if (author.isEmpty() || asked.contains(author)) continue;
    asked.insert(author);
    _services.prefetchPalmName(author, _lifeline.guard([this, author] {
      const QString name = _services.cachedPalmName(author);
      // An empty or unchanged name emits nothing, which spares the screen a rebuild. The lookup
      // itself may leave an empty entry in the map, and authorText allows for that.
      if (name.isEmpty() || _authorNames[author] == name) return;
      _authorNames[author] = name;
      Q_EMIT authorsChanged();
    }));
  }
}

QCoro::Task<void> AcademyLogic::refresh() {
  // A second request during a refresh is dropped. Both loads turn standard exceptions into state
  // instead of passing them on, so the flag is cleared after a failure as well.
  if (_refreshing) co_return;
  const auto alive = _lifeline.token();
  _refreshing = true;
  Q_EMIT refreshingChanged();
  co_await loadStatus();
  if (!alive) co_return;
  co_await loadArticles(true);
  if (!alive) co_return;
  _refreshing = false;
  Q_EMIT refreshingChanged();
}

void AcademyLogic::chooseCategory(const QString& key) {
  // Unknown keys are ignored, while the current key is accepted and loads its list again.
  if (!categories().contains(key)) return;
  _category = key;
  platform::Background::detach(loadArticles(), "ACADEMY");
}

QCoro::Task<void> AcademyLogic::upvote(QString articleId) {
  if (articleId.isEmpty() || _ownUpvotes.contains(articleId) || _citizenId.isEmpty()) co_return;
  const auto alive = _lifeline.token();
  // Marked and saved before the wait, so a second click on the same article stops at the test
  // above.
  _ownUpvotes.insert(articleId);
  _saveMyUpvotes();
  Q_EMIT upvotesChanged();
  // Holds articleId by reference, which works because the parameter lives in the coroutine's
  // frame. It writes members, so `alive` must be checked before it is called.
  const auto withdraw = [this, &articleId] {
    _ownUpvotes.remove(articleId);
    _saveMyUpvotes();
    Q_EMIT upvotesChanged();
  };
  std::optional<Json> reply;
  try {
    auto voting = _services.upvoteArticle(articleId, _citizenId);
    reply = co_await std::move(voting);
  } catch (const std::exception&) {
    if (alive) withdraw();
    co_return;
  }
  if (!alive) co_return;
  if (reply && json::getBool(*reply, "success")) {
    // The list may have been replaced during the wait, so the article is searched for by ID; if it
    // is no longer listed, only the mark remains.
    for (auto& article : _articles) {
      if (textOf(article, "article_id") != articleId) continue;
      // The node's count is preferred. Without one the shown number goes up by one, from 7 to 8.
      const auto counted = json::optDouble(*reply, "upvote_count");
      article["upvote_count"] = counted ? static_cast<std::int64_t>(*counted)
                                        : json::getInt(article, "upvote_count") + 1;
      Q_EMIT articlesChanged();
      break;
    }
    co_return;
  }
  withdraw();
  // No reply becomes an empty object, which has no error code and so yields the fallback sentence.
  Q_EMIT notice(plainError(reply.value_or(Json::object()), QStringLiteral("Could not upvote")),
                true);
}

// Touches no member after its wait, so it needs no lifeline token.
QCoro::Task<std::optional<Json>> AcademyLogic::fetchArticle(Json listed) {
  const QString id = textOf(listed, "article_id");
  if (id.isEmpty()) co_return std::nullopt;
  try {
    auto fetching = _services.getArticle(id);
    co_return co_await std::move(fetching);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

bool AcademyLogic::certified(const QString& track) const {
  const auto it = _certifications.find(track);
  return it != _certifications.end() && it->second;
}

bool AcademyLogic::anyCertification() const {
  for (const auto& [track, held] : _certifications) {
    if (held) return true;
  }
  return false;
}

QString AcademyLogic::authorText(const Json& article) const {
  const QString author = textOf(article, "author_id");
  // An empty entry counts as no name and falls through to the cache.
  if (const auto it = _authorNames.find(author); it != _authorNames.end() && !it->second.isEmpty())
    return it->second;
  if (!author.isEmpty()) {
    const QString cached = _services.cachedPalmName(author);
    if (!cached.isEmpty()) return cached;
  }
  return shortId(author);
}

// ---- texts

QString AcademyLogic::upvotesKey(const QString& citizenId) {
  return QStringLiteral("academy_upvotes_") + citizenId;
}

QString AcademyLogic::categoryLabel(const QString& key) {
  if (key.isEmpty()) return key;
  return key.left(1).toUpper() + key.mid(1);
}

QString AcademyLogic::shortId(const QString& id) {
  return ui::fmt::shortenMiddle(id, 14, 10, 4);
}

QString AcademyLogic::dateText(qint64 ms) {
  return ui::fmt::dayMonthYear(QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().date());
}

QString AcademyLogic::emptySentence(const QString& category) {
  if (category.isEmpty() || category == QLatin1String("all")) {
    return QStringLiteral("Be the first citizen to publish an article.");
  }
  return QStringLiteral("Be the first citizen to publish in") + QStringLiteral(" the ") +
         category + QStringLiteral(" category.");
}

QString AcademyLogic::articleIdFor(const QString& citizenId, qint64 ms) {
  // Citizen "ab-12" at 1700000000000 gives "ART-ab12-1700000000000"; the time keeps one citizen's
  // articles apart.
  QString id = citizenId;
  id.remove(QLatin1Char('-'));
  return QStringLiteral("ART-") + id + QLatin1Char('-') + QString::number(ms);
}

QString AcademyLogic::plainError(const Json& reply, const QString& fallback) {
  const QString code = textOf(reply, "error");
  if (code.isEmpty()) return fallback;
  // The two codes whose sentences carry a figure from the reply are handled before the fixed
  // table.
  if (code == QLatin1String("ARTICLE_TOO_LARGE")) {
    const auto kb = json::getInt(reply, "max_kb", 50);
    return QStringLiteral("The article is longer than the network accepts: at most %1 KB of "
                          "text (letters with accents and other signs count double or more).")
        .arg(kb);
  }
  if (code == QLatin1String("INSUFFICIENT_BALANCE_FOR_BOND")) {
    // A bond of zero or less gives the sentence without an amount.
    const auto bond = json::getInt(reply, "bond_seeds");
    return bond > 0 ? QStringLiteral("Your balance does not cover the %1 bond for publishing.")
                          .arg(ui::fmt::moxAmount(bond))
                    : QStringLiteral("Your balance does not cover the bond for publishing.");
  }
  static const std::map<QString, QString> kWords{
      {QStringLiteral("INSUFFICIENT_BALANCE"),
       QStringLiteral("Your balance does not cover the upvote bond.")},
      {QStringLiteral("ALREADY_UPVOTED"),
       QStringLiteral("You have already upvoted this article.")},
      {QStringLiteral("ARTICLE_NOT_FOUND"),
       QStringLiteral("This article is not on the node any more.")},
      {QStringLiteral("ARTICLE_ID_EXISTS"),
       QStringLiteral("An article with this ID is already on the network. Try again.")},
      {QStringLiteral("MISSING_FIELDS"),
       QStringLiteral("The node needs both a title and the article's text.")},
      {QStringLiteral("INVALID_ARTICLE_ID"),
       QStringLiteral("The node did not accept the article's ID. Try again.")},
      {QStringLiteral("SIGNATURE_REQUIRED"),
       QStringLiteral("The node has not confirmed who you are yet. Try again in a moment.")},
      {QStringLiteral("SENDER_MISMATCH"),
       QStringLiteral("The node knows you under another ID.")},
      {QStringLiteral("NOT_ENROLLED"),
       QStringLiteral("This node does not know your wallet yet. Try again later.")},
      {QStringLiteral("No response from relay"),
       QStringLiteral("The node did not answer. Try again.")},
  };
  const auto it = kWords.find(code);
  return it != kWords.end() ? it->second : ui::nodeWords(code);
}

// ---- publishing

PublishArticleLogic::PublishArticleLogic(QString citizenId, AcademyServices services,
                                         QObject* parent)
    : QObject(parent), _citizenId(std::move(citizenId)), _services(std::move(services)) {}

PublishArticleLogic::~PublishArticleLogic() = default;

void PublishArticleLogic::setCategory(const QString& key) {
  // Refuses "all", which is only a filter, and stays quiet when nothing changes.
  if (!AcademyLogic::publishCategories().contains(key) || key == _category) return;
  _category = key;
  Q_EMIT changed();
}

// The common exit for failures: it ends publishing along with setting the error, so the form can
// be sent again.
void PublishArticleLogic::_fail(const QString& error) {
  _error = error;
  _publishing = false;
  Q_EMIT changed();
}

QCoro::Task<bool> PublishArticleLogic::publish(QString typedTitle, QString typedBody) {
  // The article ID contains the time, so a second press let through here would send the same text
  // under another ID.
  if (_publishing) co_return false;
  const QString title = typedTitle.trimmed();
  const QString body = typedBody.trimmed();
  if (title.isEmpty()) {
    _fail(QStringLiteral("Title is required"));
    co_return false;
  }
  // Counted after trimming, so surrounding spaces do not help: 49 characters fail, 50 pass.
  if (body.size() < kBodyMinimum) {
    _fail(QStringLiteral("Article body must be at least 50 characters"));
    co_return false;
  }
  const auto alive = _lifeline.token();
  _publishing = true;
  _error.clear();
  Q_EMIT changed();
  std::optional<Json> reply;
  try {
    const QString articleId = AcademyLogic::articleIdFor(_citizenId, _services.nowMs());
    auto sending = _services.publishArticle(articleId, _citizenId, body, _category, title);
    reply = co_await std::move(sending);
  } catch (const std::exception& e) {
    if (alive) _fail(QString::fromUtf8(e.what()));
    co_return false;
  }
  if (!alive) co_return false;
  if (reply && json::getBool(*reply, "success")) {
    // The flag falls before `published` goes out, so listeners find the form at rest. No member is
    // used after that signal, as a listener may close the form.
    _publishing = false;
    Q_EMIT changed();
    Q_EMIT published();
    co_return true;
  }
  _fail(AcademyLogic::plainError(reply.value_or(Json::object()), QStringLiteral("Publish failed")));
  co_return false;
}

}  // namespace mox::screens
