#pragma once
// Approving a website's sign-in request that reached the app as a moxlogin:// link. The site
// shown is the one the node holds for the session, never the link's own host text, which
// anyone who writes a link can choose; a session the node does not know shows "Unknown site".
// Approving signs the node's challenge with the identity key and sends it on the citizen
// connection; denying sends nothing.

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "platform/lifeline.h"

namespace mox::screens {

struct LoginConfirmServices {
  // The node's view of the session ({success, platform_domain, …}); nothing without an answer.
  std::function<QCoro::Task<std::optional<json::Json>>(QString sessionId)> sessionInfo;
  // The signed answer to the challenge; nothing when nothing was sent or no answer came.
  std::function<QCoro::Task<std::optional<json::Json>>(QString challenge, QString sessionId)>
      respond;

  static LoginConfirmServices real();
};

class LoginConfirmLogic : public QObject {
  Q_OBJECT
 public:
  static constexpr int kShownSessionLength = 20;

  LoginConfirmLogic(QString sessionId, QString challenge,
                    LoginConfirmServices services = LoginConfirmServices::real(),
                    QObject* parent = nullptr);

  // Asks the node which site the session belongs to.
  QCoro::Task<void> start();

  QString sessionId() const { return _sessionId; }
  // "Session: " and the id, cut to 20 characters and "…" when longer.
  QString sessionText() const;
  // The node's site, or empty while unknown.
  QString site() const { return _site; }
  QString siteText() const;
  QString successText() const;
  bool lookingUp() const { return _lookingUp; }
  bool busy() const { return _busy; }
  bool approved() const { return _approved; }
  QString message() const { return _message; }

  QCoro::Task<void> approve();

 Q_SIGNALS:
  void changed();

 private:
  QString _sessionId;
  QString _challenge;
  LoginConfirmServices _services;
  QString _site;
  bool _lookingUp = false;
  bool _busy = false;
  bool _approved = false;
  QString _message;
  platform::Lifeline _lifeline;
};

}  // namespace mox::screens
