// The Messages tab with made-up data: conversations with unread badges, the new-message sheet,
// the address book with its menu and sheets, the forum locked, waiting, empty and filled, the
// groups, and the sheets that create a post and a group (with a refusal shown).

#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTimer>

#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include "messaging/contacts_db.h"
#include "messaging/contacts_screen.h"
#include "messaging/messages_screen.h"
#include "platform/clock.h"
#include "shots.h"
#include "ui_kit/modal_layer.h"

namespace mox::shots {
namespace {

using json::Json;
using screens::ContactsScreen;
using screens::HubNet;
using screens::MessagesLogic;
using screens::MessagesScreen;
using sdk::ContactsDb;

// Shows the messages screen over a real contacts database and a scripted HubNet. hub() returns a
// builder that puts the database file in the wanted state, constructs MessagesScreen with
// net(node), selects a tab and places the screen beside the navigation. ContactsDb is reached
// through static calls on one path, so the builders share that file and each replaces it before
// making its screen. Apart from the new-conversation step, the steps begin with settleFor(200),
// which gives loading time to finish before they touch lists or sheets.
const QString kIvo = QStringLiteral("MOX-5C3B2A1908F7E6D5");

// The filled database as first made, copied for each later shot that needs it: made anew, its
// hundreds of small writes each wait for the disk, which on a busy machine took most of the
// tool's time.
QString filledCopy() {
  // The suffix puts the copy next to the live file under another name, so removing
  // ContactsDb::path() leaves it in place.
  return ContactsDb::path() + QStringLiteral(".filled");
}

// A fresh messages database holding a few contacts and conversations (or none).
void seed(bool filled) {
  // The database is closed before its file is removed; an open connection could go on using the
  // old file, and on Windows it can block the removal.
  wait(ContactsDb::closeDb());
  QFile::remove(ContactsDb::path());
  // For the empty state the file simply stays absent.
  if (!filled) return;
  if (QFile::exists(filledCopy())) {
    // QFile::copy does not overwrite an existing file, so this relies on the removal above. The
    // copy keeps the times written at the first fill, so the ages count from then and not from the
    // present picture.
    QFile::copy(filledCopy(), ContactsDb::path());
    return;
  }
  const qint64 now = platform::Clock::nowMs();
  // One contact with its conversation. ago is in milliseconds and is subtracted from now; unread
  // is the number of times the counter is raised.
  struct Row {
    QString id;
    QString nickname;
    qint64 ago;
    QString preview;
    int unread;
  };
  // The ages run from 3 minutes to 9 days and the unread counts cover none, one digit and three
  // digits. An age is computed in int before it is stored, so 25 days or more would need an LL
  // suffix.
  const std::vector<Row> rows = {
      {kAmber, QStringLiteral("Amber Falcon"), 3 * 60'000,
       QStringLiteral("The seed trays are ready — coming by at noon?"), 2},
      {kReed, QStringLiteral("Reed Lantern"), 2 * 3'600'000,
       QStringLiteral("Thanks for the 12 MOX!"), 0},
      {kSol, QStringLiteral("Sol Meadow"), 3 * 86'400'000, QStringLiteral("[voice]"), 120},
      {kIvo, QStringLiteral("Ivo Cedar"), 9 * 86'400'000,
       QStringLiteral("See you at the assembly."), 0},
  };
  for (const auto& r : rows) {
    // The contact is recorded first, then its conversation is written, and only then is the unread
    // count raised on it.
    wait(ContactsDb::recordInteraction(r.nickname, r.id));
    const QString conversation = sdk::ConversationUtils::conversationId(kOwn, r.id);
    wait(ContactsDb::upsertConversation(conversation, now - r.ago, r.id, r.preview));
    // The count goes up by one per call, so these rows take 2 + 120 = 122 separate waits; that is
    // the cost the saved copy avoids.
    for (int i = 0; i < r.unread; ++i) wait(ContactsDb::incrementUnread(conversation));
  }
  // These changes come after the loop because they act on contacts it recorded. They give one
  // contact a label of its own, one a star and one a block, so the contacts tab has a case of
  // each.
  wait(ContactsDb::updateContactLabel(kReed, QStringLiteral("Reed (seed bank)")));
  wait(ContactsDb::toggleFavourite(kAmber));
  wait(ContactsDb::blockContact(kIvo));
  // Closed again before copying, so the file is complete and nothing is writing to it.
  wait(ContactsDb::closeDb());
  QFile::copy(ContactsDb::path(), filledCopy());
}

// The defaults describe a node that answers with everything. answers is tested first in both list
// functions, so when it is false the other flags have no effect.
struct Node {
  bool answers = true;
  bool forumActive = true;
  bool forumPosts = true;
  bool groups = true;
};

HubNet net(Node node) {
  const qint64 now = platform::Clock::nowMs();
  HubNet n;
  n.prefetchPalmName = [](QString, std::function<void()>) {};
  // Only one contact has a cached palm name; other ids get a null string.
  n.cachedPalmName = [](QString id) {
    return id == kAmber ? QStringLiteral("Amber Falcon") : QString();
  };
  n.nickname = [](QString) { return QStringLiteral("Quiet-Harbor"); };
  n.listGroups = [node, now](QString) -> QCoro::Task<std::optional<std::vector<Json>>> {
    // never() is given the result type here so that its await can stand in a co_return; the
    // request then stays open and the tab keeps waiting.
    if (!node.answers) co_return co_await never<std::optional<std::vector<Json>>>();
    // An empty list inside the optional is an answer with no groups, which differs from
    // std::nullopt, no answer at all.
    if (!node.groups) co_return std::vector<Json>{};
    // The records differ in what they leave out: the second has no last message and a single
    // member, the third has no name.
    co_return std::vector<Json>{
        {{"group_id", "GRP-1"},
         {"name", "Seed Swap Circle"},
         {"member_count", 5},
         {"last_message", "Tomatoes and beans on Saturday"},
         {"last_message_at", now - 40 * 60'000}},
        {{"group_id", "GRP-2"}, {"name", "Assembly volunteers"}, {"member_count", 1}},
        {{"group_id", "GRP-3"},
         {"member_count", 3},
         {"last_message", "ok"},
         {"last_message_at", now - 4 * 86'400'000}},
    };
  };
  n.createGroup = [](QString, QString, QStringList, QString) -> QCoro::Task<std::optional<Json>> {
    // A reply that arrives but refuses, for the new-group sheet to show after Create is pressed.
    co_return Json{{"success", false}, {"error", "SIGNATURE_REQUIRED"}};
  };
  n.listForum = [node, now]() -> QCoro::Task<std::optional<Json>> {
    if (!node.answers) co_return co_await never<std::optional<Json>>();
    // Made an array from the start, so that posts is still a list when there is nothing to put in
    // it.
    Json posts = Json::array();
    if (node.forumPosts) {
      posts = {{{"post_id", "POST-1"},
                {"title",
                 "Should the seed library lend across regions? A proposal for the next "
                 "assembly and a call for volunteers"},
                {"author_id", kAmber.toStdString()},
                {"created_at", now - 25 * 60'000},
                {"reply_count", 4}},
               {{"post_id", "POST-2"},
                {"title", "Welcome, new citizens"},
                {"author_id", kReed.toStdString()},
                {"created_at", now - 5 * 3'600'000},
                {"reply_count", 1}},
               {{"post_id", "POST-3"},
                {"title", "Node operators: share your uptime tips"},
                {"author_id", kSol.toStdString()},
                {"created_at", now - 2 * 86'400'000}}};
    }
    // The two flags are independent: the locked forum still sends its three posts and only
    // enclave_active is false.
    co_return Json{{"posts", posts}, {"enclave_active", node.forumActive}};
  };
  n.createPost = [](QString, QString, QString) -> QCoro::Task<std::optional<Json>> {
    co_return Json{{"success", false}, {"error", "ENCLAVE_NOT_ACTIVE"}};
  };
  return n;
}

// The database is seeded when the builder runs, before the screen is constructed, because each
// builder replaces what the previous one left. net(node) is made then too, so the times of posts
// and groups are measured from that moment.
std::function<QWidget*(QSize)> hub(bool filled, Node node, int tab) {
  return [filled, node, tab](QSize size) {
    seed(filled);
    auto* screen = new MessagesScreen(kOwn, net(node));
    screen->tabBar()->setCurrentIndex(tab);
    return besideNavigation(size, screen, screens::ShellTab::messages);
  };
}

// Gives null if the window holds no MessagesScreen; the steps use the result unchecked.
MessagesScreen* hubIn(QWidget* window) {
  return window->findChild<MessagesScreen*>();
}

}  // namespace

void addMessagingShots(std::vector<Shot>& shots) {
  // A const object without an initializer compiles here only because every field of Node has a
  // default.
  const Node live;
  shots.push_back({QStringLiteral("messages"), QStringLiteral("speak"),
                   hub(true, live, MessagesLogic::speakTab), [](QWidget*) { settleFor(200); }});
  shots.push_back({QStringLiteral("messages"), QStringLiteral("speak-empty"),
                   hub(false, live, MessagesLogic::speakTab), [](QWidget*) { settleFor(200); }});
  shots.push_back({QStringLiteral("messages"), QStringLiteral("new-conversation"),
                   hub(true, live, MessagesLogic::speakTab), [](QWidget* w) {
                     auto* sheet = hubIn(w)->showNewConversationSheet();
                     settleFor(200);
                     // Without a name, findChild returns the first line edit it meets, so a field
                     // added ahead of this one would receive the text. The id has 4 characters
                     // after the dash where the seeded ones have 16.
                     sheet->findChild<QLineEdit*>()->setText(QStringLiteral("MOX-12AB"));
                     sheet->findChild<QPushButton*>(QStringLiteral("openConversation"))->click();
                   }});
  shots.push_back({QStringLiteral("messages"), QStringLiteral("contacts"),
                   hub(true, live, MessagesLogic::contactsTab), [](QWidget* w) {
                     settleFor(200);
                     // Opens the section that holds the contact blocked in seed().
                     hubIn(w)->contacts()->setBlockedExpanded(true);
                   }});
  shots.push_back({QStringLiteral("messages"), QStringLiteral("contacts-empty"),
                   hub(false, live, MessagesLogic::contactsTab), [](QWidget*) { settleFor(200); }});
  shots.push_back({QStringLiteral("messages"), QStringLiteral("contact-menu"),
                   hub(true, live, MessagesLogic::contactsTab), [](QWidget* w) {
                     settleFor(200);
                     auto* contacts = hubIn(w)->contacts();
                     // front() on an empty list is undefined, so this needs both the filled
                     // database and the time given to load it.
                     contacts->showMenu(contacts->logic()->contacts().front());
                   }});
  shots.push_back({QStringLiteral("messages"), QStringLiteral("edit-label"),
                   hub(true, live, MessagesLogic::contactsTab), [](QWidget* w) {
                     settleFor(200);
                     auto* contacts = hubIn(w)->contacts();
                     contacts->showEditLabelSheet(contacts->logic()->contacts().back());
                   }});
  shots.push_back({QStringLiteral("messages"), QStringLiteral("add-contact"),
                   hub(true, live, MessagesLogic::contactsTab), [](QWidget* w) {
                     settleFor(200);
                     auto* sheet = hubIn(w)->contacts()->showAddSheet();
                     sheet->findChild<QLineEdit*>()->setText(QStringLiteral("MOX-0123"));
                     sheet->findChild<QPushButton*>(QStringLiteral("addContactSave"))->click();
                   }});

  // Each variant changes only what its pictures need. waiting serves the loading state of both
  // forum and groups, and quiet the empty state of both.
  Node locked;
  locked.forumActive = false;
  Node waiting;
  waiting.answers = false;
  Node quiet;
  quiet.forumPosts = false;
  quiet.groups = false;
  shots.push_back({QStringLiteral("messages"), QStringLiteral("forum"),
                   hub(true, live, MessagesLogic::enclaveTab), [](QWidget*) { settleFor(200); }});
  shots.push_back({QStringLiteral("messages"), QStringLiteral("forum-locked"),
                   hub(true, locked, MessagesLogic::enclaveTab), [](QWidget*) { settleFor(200); }});
  shots.push_back({QStringLiteral("messages"), QStringLiteral("forum-loading"),
                   hub(true, waiting, MessagesLogic::enclaveTab),
                   [](QWidget*) { settleFor(200); }});
  shots.push_back({QStringLiteral("messages"), QStringLiteral("forum-empty"),
                   hub(true, quiet, MessagesLogic::enclaveTab), [](QWidget*) { settleFor(200); }});
  shots.push_back({QStringLiteral("messages"), QStringLiteral("new-post"),
                   hub(true, live, MessagesLogic::enclaveTab), [](QWidget* w) {
                     settleFor(200);
                     auto* sheet = hubIn(w)->showNewPostSheet();
                     sheet->findChild<QLineEdit*>(QStringLiteral("newPostTitle"))
                         ->setText(QStringLiteral("Tool library opening hours"));
                     sheet->findChild<QPlainTextEdit*>()->setPlainText(
                         QStringLiteral("Saturdays 9 to 12 from next week."));
                     sheet->findChild<QPushButton*>(QStringLiteral("newPostSubmit"))->click();
                     // The second pause lets the refusal from createPost, ENCLAVE_NOT_ACTIVE, come
                     // back and be shown in the sheet.
                     settleFor(200);
                   }});
  shots.push_back({QStringLiteral("messages"), QStringLiteral("groups"),
                   hub(true, live, MessagesLogic::groupsTab), [](QWidget*) { settleFor(200); }});
  shots.push_back({QStringLiteral("messages"), QStringLiteral("groups-loading"),
                   hub(true, waiting, MessagesLogic::groupsTab), [](QWidget*) { settleFor(200); }});
  shots.push_back({QStringLiteral("messages"), QStringLiteral("groups-empty"),
                   hub(true, quiet, MessagesLogic::groupsTab), [](QWidget*) { settleFor(200); }});
  shots.push_back({QStringLiteral("messages"), QStringLiteral("new-group"),
                   hub(true, live, MessagesLogic::groupsTab), [](QWidget* w) {
                     settleFor(200);
                     auto* sheet = hubIn(w)->showNewGroupSheet();
                     sheet->findChild<QLineEdit*>(QStringLiteral("newGroupName"))
                         ->setText(QStringLiteral("Seed Swap Circle"));
                     auto* member = sheet->findChild<QLineEdit*>(QStringLiteral("newGroupMember"));
                     auto* add = sheet->findChild<QPushButton*>(QStringLiteral("newGroupAdd"));
                     // One field serves all the members: each pass replaces the text and presses
                     // Add, which makes three entries before Create.
                     for (const QString& id : {kAmber, kReed, kSol}) {
                       member->setText(id);
                       add->click();
                     }
                     sheet->findChild<QPushButton*>(QStringLiteral("newGroupCreate"))->click();
                     settleFor(200);
                   }});
}

}  // namespace mox::shots
