#pragma once
// The card a moxid:// link opens: the palm avatar, the caption "MOX Network Citizen" and the
// citizen ID from the link, copied with one click. The avatar is drawn from the name of the
// citizen the link names: a name already known at once, then the node's answer when it comes.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

#include <qcoro/qcorotask.h>

class QPushButton;

namespace mox::screens {

class PalmAvatar;

struct IdCardServices {
  // A name known without asking (own name for the own ID, the cache for others); empty: none.
  std::function<QString(const QString& citizenId)> knownName;
  // The node's palm name for a citizen; empty when it has none or did not answer.
  std::function<QCoro::Task<QString>(QString citizenId)> lookUpName;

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
  QCoro::Task<void> _lookUp();
  void _copy();

  QString _citizenId;
  IdCardServices _services;
  QString _name;
  PalmAvatar* _avatar = nullptr;
  QPushButton* _copyBox = nullptr;
};

}  // namespace mox::screens
