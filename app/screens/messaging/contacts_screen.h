#pragma once
// The Contacts tab of the hub: a search field, the favourites and then all other contacts as
// cards (avatar, label, nickname under a label, short ID, last contact; chat and Send MOX on the
// right), the blocked contacts in a section that opens on demand, and the round add button.
// Pressing and holding a card (or its menu button, or a right click) opens its menu: edit
// label, favourite, block, remove.

#include <QString>
#include <QWidget>

#include <functional>

#include "messaging/contact_records.h"
#include "messaging/contacts_logic.h"

class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTimer;
class QVBoxLayout;

namespace mox::ui {
class Sheet;
}

namespace mox::screens {

class ContactsScreen : public QWidget {
  Q_OBJECT
 public:
  using PageFor = std::function<QWidget*(const QString& citizenId)>;
  // Takes `logic`. `conversation` and `sendMox` open those pages for a contact; an empty one
  // hides its button.
  ContactsScreen(ContactsLogic* logic, PageFor conversation, PageFor sendMox,
                 QWidget* parent = nullptr);

  ContactsLogic* logic() const { return _logic; }
  QLineEdit* searchField() const { return _search; }
  bool blockedExpanded() const { return _blockedOpen; }
  void setBlockedExpanded(bool open);

  ui::Sheet* showAddSheet();
  ui::Sheet* showMenu(const sdk::Contact& contact);
  ui::Sheet* showEditLabelSheet(const sdk::Contact& contact);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _refresh();
  QWidget* _card(const sdk::Contact& contact, int index, QWidget* parent);
  QWidget* _blockedCard(const sdk::Contact& contact, int index, QWidget* parent);
  QWidget* _header(const QString& title, const QString& icon, QWidget* parent);

  ContactsLogic* _logic;
  PageFor _conversation;
  PageFor _sendMox;
  QLineEdit* _search = nullptr;
  QStackedWidget* _body = nullptr;  // loading, empty, list
  QVBoxLayout* _rows = nullptr;
  QPushButton* _add = nullptr;
  QTimer* _hold = nullptr;
  bool _blockedOpen = false;
};

}  // namespace mox::screens
