/*
 * Keeps the contact lists on show and turns every change into a database write followed by a fresh
 * load(), so the lists come from the store and are never patched by hand. load() replaces both
 * lists together and announces them with changed(); notices go out separately. Each coroutine
 * takes a lifeline token before its first wait and tests it before touching the object again,
 * because the screen may close while the database works.
 */
#include "messaging/contacts_logic.h"

#include "messaging/contacts_db.h"
#include "messaging/hub_logic.h"
#include "messaging/palm_name_engine.h"
#include "platform/background.h"
#include "platform/diag.h"
#include "ui_kit/format.h"

namespace mox::screens {

using sdk::Contact;
using sdk::ContactsDb;

ContactsLogic::ContactsLogic(QString ownId, QObject* parent)
    : QObject(parent), _ownId(std::move(ownId)) {}

ContactsLogic::~ContactsLogic() {
  // Turns the tokens held by waiting coroutines false, so they stop before using members that are
  // gone.
  _lifeline.end();
}

QString ContactsLogic::displayLabel(const Contact& contact) {
  if (contact.customLabel && !contact.customLabel->isEmpty()) return *contact.customLabel;
  return contact.nickname;
}

QString ContactsLogic::initial(const QString& label) {
  return label.isEmpty() ? QStringLiteral("?") : label.left(1).toUpper();
}

QString ContactsLogic::relativeTime(qint64 thenMs, qint64 nowMs) {
  return ui::fmt::ageShortFromZero(thenMs, nowMs);
}

void ContactsLogic::setQuery(const QString& query) {
  _query = query;
  platform::Background::detach(load(), "CONTACTS");
}

QCoro::Task<void> ContactsLogic::load() {
  const auto alive = _lifeline.token();
  // One copy serves the search and the blocked-contacts test below, so both follow the same text
  // even if _query changes during the wait.
  const QString query = _query;
  std::vector<Contact> contacts;
  std::vector<Contact> blocked;
  try {
    auto reading = ContactsDb::getContacts(query);
    contacts = co_await std::move(reading);
    if (query.isEmpty()) {
      auto readingBlocked = ContactsDb::getBlockedContacts();
      blocked = co_await std::move(readingBlocked);
    }
  } catch (const std::exception& error) {
    // What is shown stays.
    platform::diagLine(QStringLiteral("[CONTACTS] Load failed: ") + QString::fromUtf8(error.what()));
    co_return;
  }
  if (!alive) co_return;
  // Reached only when the reads have succeeded; a run for a search carries an empty blocked list,
  // which empties _blocked too.
  _contacts = std::move(contacts);
  _blocked = std::move(blocked);
  _loading = false;
  Q_EMIT changed();
}

QCoro::Task<bool> ContactsLogic::addContact(QString typed) {
  const auto alive = _lifeline.token();
  const auto id = MessagesLogic::citizenIdFrom(typed);
  if (!id) {
    Q_EMIT notice(MessagesLogic::kInvalidId, Tone::error, std::chrono::seconds(4));
    co_return false;
  }
  auto recording = ContactsDb::recordInteraction(sdk::PalmNameEngine::fallbackName(*id), *id);
  co_await std::move(recording);
  if (alive) co_await load();
  co_return true;
}

QCoro::Task<void> ContactsLogic::toggleFavourite(QString citizenId) {
  const auto alive = _lifeline.token();
  co_await ContactsDb::toggleFavourite(citizenId);
  if (alive) co_await load();
}

QCoro::Task<void> ContactsLogic::setLabel(QString citizenId, std::optional<QString> label) {
  const auto alive = _lifeline.token();
  if (label) {
    // For example "  Boss " is stored as "Boss", while "   " becomes no label at all.
    label = label->trimmed();
    if (label->isEmpty()) label.reset();
  }
  co_await ContactsDb::updateContactLabel(citizenId, label);
  if (alive) co_await load();
}

QCoro::Task<void> ContactsLogic::block(Contact contact) {
  const auto alive = _lifeline.token();
  co_await ContactsDb::blockContact(contact.quendalId);
  if (!alive) co_return;
  co_await load();
  // Tested a second time because load() waits as well, and the notice is a signal of this object.
  if (!alive) co_return;
  Q_EMIT notice(displayLabel(contact) + QStringLiteral(" has been blocked."), Tone::blocked,
                std::chrono::seconds(2));
}

QCoro::Task<void> ContactsLogic::unblock(Contact contact) {
  const auto alive = _lifeline.token();
  co_await ContactsDb::unblockContact(contact.quendalId);
  if (!alive) co_return;
  co_await load();
  if (!alive) co_return;
  Q_EMIT notice(displayLabel(contact) + QStringLiteral(" unblocked."), Tone::unblocked,
                std::chrono::seconds(2));
}

QCoro::Task<void> ContactsLogic::remove(QString citizenId) {
  const auto alive = _lifeline.token();
  co_await ContactsDb::removeContact(citizenId);
  if (alive) co_await load();
}

}  // namespace mox::screens
