#pragma once
// The card a moxid:// link opens: the palm avatar, the caption "MOX Network Citizen" and the
// citizen ID from the link, copied with one click. The avatar is drawn from this device's own
// palm name and the link's ID: nobody is asked for the name of the citizen the link names, so
// opening a link tells no node who was looked at.

#include <QString>
#include <QWidget>

#include <functional>

#include <qcoro/qcorotask.h>

#include "platform/lifeline.h"

class QPushButton;

namespace mox::screens {

class PalmAvatar;

struct IdCardServices {
  // This device's own palm name when it is cached already; empty: none yet.
  std::function<QString()> cachedOwnName;
  // This device's own palm name, made when not cached yet; empty when there is none.
  std::function<QCoro::Task<QString>()> ownName;

  static IdCardServices real();
};

class IdCardSheet : public QWidget {
  Q_OBJECT
 public:
  static inline const QString kDefaultName = QStringLiteral("MOX Citizen");

  explicit IdCardSheet(const QString& citizenId, IdCardServices services = IdCardServices::real(),
                       QWidget* parent = nullptr);

  QString citizenId() const { return _citizenId; }
  // The name the avatar is drawn from.
  QString shownName() const { return _name; }
  PalmAvatar* avatar() const { return _avatar; }

 private:
  QCoro::Task<void> _askOwnName();
  void _copy();

  QString _citizenId;
  IdCardServices _services;
  QString _name;
  PalmAvatar* _avatar = nullptr;
  QPushButton* _copyBox = nullptr;
  platform::Lifeline _lifeline;
};

}  // namespace mox::screens
