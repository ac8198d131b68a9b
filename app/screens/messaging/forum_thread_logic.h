#pragma once
// One forum post's page without its drawing: the post as the list gave it, its replies as the
// node keeps them (fetched on opening, on refresh and after each reply, never pushed), and
// replying.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "messaging/hub_net.h"
#include "platform/lifeline.h"

namespace mox::screens {

class ForumThreadLogic : public QObject {
  Q_OBJECT
 public:
  // `forumChanged` runs after a reply was taken, so the forum list's counts follow.
  ForumThreadLogic(QString ownId, json::Json post, QString authorName,
                   std::function<void()> forumChanged, HubNet net = HubNet::relay(),
                   QObject* parent = nullptr);
  ~ForumThreadLogic() override;

  const json::Json& post() const { return _post; }
  QString authorName() const { return _authorName; }
  // The author as the page shows it: the name the list resolved, else the shortened ID.
  QString authorText() const;
  // The author's avatar letter: the name's first character in capitals, "?" without a name.
  QString authorInitial() const;
  // The hub resolved the author's name anew (a palm name arrived): the page shows that one.
  void setAuthorName(const QString& name);
  bool loading() const { return _loading; }
  bool sending() const { return _sending; }
  const std::vector<json::Json>& replies() const { return _replies; }

  // Over 18 characters: the first 11, "…" and the last 5.
  static QString truncateId(const QString& id);
  // A reply's avatar: the character after "MOX-" in capitals, "?" for a shorter author.
  static QString replyInitial(const QString& authorId);

  QCoro::Task<void> loadReplies();
  // Nothing when the reply was taken (or nothing was sent: empty text, a reply running); else
  // the text to show. `replySent` tells the page to empty its field.
  QCoro::Task<std::optional<QString>> sendReply(QString text);

 Q_SIGNALS:
  void changed();
  void replySent();
  void authorChanged();

 private:
  const QString _ownId;
  const json::Json _post;
  QString _authorName;
  std::function<void()> _forumChanged;
  HubNet _net;
  platform::Lifeline _lifeline;
  bool _loading = true;
  bool _sending = false;
  std::vector<json::Json> _replies;
};

}  // namespace mox::screens
