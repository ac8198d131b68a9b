#pragma once
// The address book without its drawing: the contacts the messaging database keeps (favourites
// first, then by last contact), a search over nickname, label and ID, the blocked contacts
// apart, and the changes made from the list — add by ID, label, favourite, block, unblock,
// remove. Contacts also arrive from messages and payments elsewhere; they show at the next load.

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "messaging/contact_records.h"
#include "platform/lifeline.h"

namespace mox::screens {

class ContactsLogic : public QObject {
  Q_OBJECT
 public:
  enum class Tone { blocked, unblocked, error };

  explicit ContactsLogic(QString ownId, QObject* parent = nullptr);
  ~ContactsLogic() override;

  QString ownId() const { return _ownId; }
  QString query() const { return _query; }
  bool loading() const { return _loading; }
  // Unblocked contacts of the last load, in the store's order.
  const std::vector<sdk::Contact>& contacts() const { return _contacts; }
  // Blocked contacts; none while a search is typed.
  const std::vector<sdk::Contact>& blocked() const { return _blocked; }

  // The label when one is set, else the nickname.
  static QString displayLabel(const sdk::Contact& contact);
  // The label's first character in capitals, "?" for none.
  static QString initial(const QString& label);
  // "0m ago" under a minute, then minutes, hours and days.
  static QString relativeTime(qint64 thenMs, qint64 nowMs);

  // Each change of the search text reloads (the text is used untrimmed).
  void setQuery(const QString& query);
  QCoro::Task<void> load();

  // A typed ID: false (and a notice) when it is not a citizen ID; otherwise the contact is
  // recorded under its generated name and the list reloads.
  QCoro::Task<bool> addContact(QString typed);
  QCoro::Task<void> toggleFavourite(QString citizenId);
  // A label of spaces only, like no label, clears it.
  QCoro::Task<void> setLabel(QString citizenId, std::optional<QString> label);
  QCoro::Task<void> block(sdk::Contact contact);
  QCoro::Task<void> unblock(sdk::Contact contact);
  QCoro::Task<void> remove(QString citizenId);

 Q_SIGNALS:
  void changed();
  void notice(const QString& text, mox::screens::ContactsLogic::Tone tone,
              std::chrono::milliseconds duration);

 private:
  const QString _ownId;
  platform::Lifeline _lifeline;
  QString _query;
  bool _loading = true;
  std::vector<sdk::Contact> _contacts;
  std::vector<sdk::Contact> _blocked;
};

}  // namespace mox::screens
