#pragma once
// Linking the citizen's MOX ID to a website once: the six-digit code the site shows, the node's
// word on which site issued it, the citizen's confirmation of that site, a site password, and
// the signed confirmation. The check asks a node's HTTP side channel; the confirmation with the
// password goes over the citizen's TLS connection to its one node. Nothing is stored here.

#include <QObject>
#include <QString>

#include <array>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "platform/lifeline.h"

namespace mox::screens {

struct SitePairingServices {
  // The node's answer for a code ({success, platform_domain, session_id} or {success false,
  // error}); nothing when no node could be asked.
  std::function<QCoro::Task<std::optional<json::Json>>(QString code)> checkPairing;
  // The signed confirmation with the site password; {success} or {success false, error}.
  std::function<QCoro::Task<json::Json>(QString password, QString domain, QString sessionId)>
      authorizePairing;

  static SitePairingServices real();
};

// What the page asks the citizen; the page sets these, tests fill them.
struct SitePairingDialogs {
  // True for "Yes, Verify Me".
  std::function<QCoro::Task<bool>(QString domain)> confirm;
  // The chosen password, or nothing when cancelled.
  std::function<QCoro::Task<std::optional<QString>>(QString domain)> password;
  // The error dialog (the error box shows the message too).
  std::function<void(QString message)> showError;
};

class SitePairingLogic : public QObject {
  Q_OBJECT
 public:
  static constexpr int kDigits = 6;
  static constexpr int kMinPassword = 8;
  static inline const QString kDetailsMissing =
      QStringLiteral("Could not read platform details from relay.");

  explicit SitePairingLogic(SitePairingServices services = SitePairingServices::real(),
                            QObject* parent = nullptr);

  void setDialogs(SitePairingDialogs dialogs) { _dialogs = std::move(dialogs); }

  // The text shown for a node or app code; unknown codes read "Something went wrong (CODE)…".
  static QString errorMessageFor(const QString& code);
  // The password dialog's refusal of a pair of inputs, or empty when they may be saved.
  static QString passwordProblem(const QString& password, const QString& confirmation);

  QString digit(int index) const { return _digits[at(index)]; }
  QString pairingCode() const;
  bool codeComplete() const { return pairingCode().size() == kDigits; }
  bool busy() const { return _checking || _authorizing; }
  bool checking() const { return _checking; }
  bool authorizing() const { return _authorizing; }
  bool canContinue() const { return !busy() && codeComplete(); }
  QString error() const { return _error; }

  // A box's new text: one digit (or none) as typed, or a whole pasted text, which fills the
  // boxes from the first whichever box it went to.
  void onDigitChanged(int index, const QString& text);
  QCoro::Task<void> onContinue();

 Q_SIGNALS:
  void changed();
  // The boxes' texts were set by the logic (a paste): the page shows them.
  void digitsSet();
  void focusBox(int index);
  // The link is made: the page says so where the citizen returns to and closes.
  void linked(const QString& domain);

 private:
  static std::size_t at(int index) { return static_cast<std::size_t>(index); }
  void _showError(const QString& message);

  SitePairingServices _services;
  SitePairingDialogs _dialogs;
  std::array<QString, kDigits> _digits;
  bool _checking = false;
  bool _authorizing = false;
  QString _error;
  platform::Lifeline _lifeline;
};

}  // namespace mox::screens
