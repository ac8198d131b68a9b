#pragma once
// The academy tab without its drawing: the citizen's certification status (one wait, behind
// which the tab's sections stand until it is answered), the community articles as the node
// lists them with their category filter, the citizen's own upvotes as this device remembers
// them, authors' palm names, and the texts the tab and its sheets derive from article records.
//
// The tab keeps this for the life of the main shell, so its loads run once when the shell is
// built and its data stays while the citizen visits other tabs.

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "platform/lifeline.h"

namespace mox::sdk {
struct AppServices;
}

namespace mox::screens {

// What the academy needs of the node and of this device; `real()` is the app's.
struct AcademyServices {
  std::function<bool()> isConnected;
  // Settles when the attempt to connect has ended, whatever its outcome.
  std::function<QCoro::Task<void>()> connect;
  // The status reply, or a record with `success` false when none came.
  std::function<QCoro::Task<json::Json>(QString citizenId)> pioneerStatus;
  // Nothing for every category. An empty list when no answer came.
  std::function<QCoro::Task<std::vector<json::Json>>(std::optional<QString> category)>
      listArticles;
  // The article with its body, or nothing.
  std::function<QCoro::Task<std::optional<json::Json>>(QString articleId)> getArticle;
  std::function<QCoro::Task<std::optional<json::Json>>(QString articleId, QString voterId)>
      upvoteArticle;
  std::function<QCoro::Task<std::optional<json::Json>>(QString articleId, QString authorId,
                                                       QString body, QString category,
                                                       QString title)>
      publishArticle;
  // This device's settings store.
  std::function<QStringList(QString key)> loadList;
  std::function<void(QString key, QStringList values)> saveList;
  // Asks the node for a citizen's palm name once; `onKnown` runs when it is known.
  std::function<void(QString citizenId, std::function<void()> onKnown)> prefetchPalmName;
  std::function<QString(QString citizenId)> cachedPalmName;
  std::function<qint64()> nowMs;

  static AcademyServices real(sdk::AppServices& services);
};

class AcademyLogic : public QObject {
  Q_OBJECT
 public:
  // The filter chips, in order; "all" is a filter only.
  static const QStringList& categories();
  // The categories an article may be published in (every chip but "all").
  static QStringList publishCategories();
  static const QStringList& tracks();

  AcademyLogic(QString citizenId, AcademyServices services, QObject* parent = nullptr);
  ~AcademyLogic() override;

  const QString& citizenId() const { return _citizenId; }
  const AcademyServices& services() const { return _services; }

  // The three start-up loads (status, own upvotes, articles), none waiting for another.
  void start();
  QCoro::Task<void> loadStatus();
  void loadMyUpvotes();
  QCoro::Task<void> loadArticles(bool silent = false);
  // The status, then the articles without emptying the list on screen.
  QCoro::Task<void> refresh();
  // Makes `key` the filter and lists its articles.
  void chooseCategory(const QString& key);
  // Marks the article upvoted at once and asks the node; a refusal withdraws the mark and says
  // why (`notice`). Does nothing for an empty id, an article already upvoted, or no citizen.
  QCoro::Task<void> upvote(QString articleId);
  // The article with its body, or nothing (no id, no answer, an error).
  QCoro::Task<std::optional<json::Json>> fetchArticle(json::Json listed);

  bool statusLoading() const { return _statusLoading; }
  bool certified(const QString& track) const;
  bool anyCertification() const;
  const std::vector<json::Json>& articles() const { return _articles; }
  bool articlesLoading() const { return _articlesLoading; }
  const QString& articlesError() const { return _articlesError; }
  const QString& category() const { return _category; }
  bool upvoted(const QString& articleId) const { return _ownUpvotes.contains(articleId); }
  bool refreshing() const { return _refreshing; }

  // The author as a card shows it: the resolved palm name, else the cached one, else the
  // shortened ID.
  QString authorText(const json::Json& article) const;

  // ---- texts derived from records
  static QString upvotesKey(const QString& citizenId);
  // "general" → "General"; "all" → "All".
  static QString categoryLabel(const QString& key);
  // Over 14 characters: the first 10, "…" and the last 4.
  static QString shortId(const QString& id);
  // Local date as "5 Mar 2026".
  static QString dateText(qint64 ms);
  // The empty box's sentence for a filter.
  static QString emptySentence(const QString& category);
  // "ART-" + the citizen ID without dashes + "-" + the time in ms.
  static QString articleIdFor(const QString& citizenId, qint64 ms);
  // A node's refusal in plain words; an unknown code as it came; `fallback` for none.
  static QString plainError(const json::Json& reply, const QString& fallback);

 Q_SIGNALS:
  void statusChanged();
  void articlesChanged();
  void upvotesChanged();
  void authorsChanged();
  void refreshingChanged();
  // A short floating message.
  void notice(const QString& text, bool error);

 private:
  void _saveMyUpvotes();
  QCoro::Task<void> _ensureConnected();

  const QString _citizenId;
  AcademyServices _services;
  bool _statusLoading = true;
  std::map<QString, bool> _certifications;
  std::vector<json::Json> _articles;
  bool _articlesLoading = false;
  QString _articlesError;
  QString _category = QStringLiteral("all");
  QSet<QString> _ownUpvotes;
  std::map<QString, QString> _authorNames;
  bool _refreshing = false;
  // A newer list load replaces an older one's answer; the older one's is dropped.
  quint64 _listGeneration = 0;
  platform::Lifeline _lifeline;
};

// The publishing form's state: category, publishing, the error line.
class PublishArticleLogic : public QObject {
  Q_OBJECT
 public:
  static constexpr int kTitleLimit = 200;
  static constexpr int kBodyLimit = 50'000;
  static constexpr int kBodyMinimum = 50;

  PublishArticleLogic(QString citizenId, AcademyServices services, QObject* parent = nullptr);
  ~PublishArticleLogic() override;

  const QString& category() const { return _category; }
  void setCategory(const QString& key);
  bool publishing() const { return _publishing; }
  const QString& error() const { return _error; }

  // True once the node took the article (then `published` has been emitted).
  QCoro::Task<bool> publish(QString title, QString body);

 Q_SIGNALS:
  void changed();
  void published();

 private:
  void _fail(const QString& error);

  const QString _citizenId;
  AcademyServices _services;
  QString _category = QStringLiteral("general");
  bool _publishing = false;
  QString _error;
  platform::Lifeline _lifeline;
};

}  // namespace mox::screens
