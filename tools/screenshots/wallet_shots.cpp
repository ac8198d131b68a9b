// The wallet pages: send, code entry, history, economy snapshot and receive, each in its
// waiting, empty or failing state and with content.

#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include "platform/clock.h"
#include "shots.h"
#include "wallet/code_entry_screen.h"
#include "wallet/economy_screen.h"
#include "wallet/receive_screen.h"
#include "wallet/send_screen.h"
#include "wallet/transaction_history_screen.h"

namespace mox::shots {
namespace {

using json::Json;
using namespace mox::screens;

// Times here are in milliseconds, unlike the vault samples: now - 90'000 is a minute and a half
// ago. The LL suffix matters for the 45 days, which make 3,888,000,000 ms and would overflow a
// 32-bit int. The entries vary in which optional keys they carry: the first has hash, memo and
// relay, the third has none of these and no status.
std::vector<Json> someTransactions() {
  const qint64 now = platform::Clock::nowMs();
  return {
      Json{{"type", "received"},
           {"amount_seeds", 1'500'000},
           {"counterparty_id", "MOX-7F3A9C21D04E88B5"},
           {"timestamp", now - 90'000},
           {"tx_hash", "9f2c4e7a1b3d5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8"},
           {"memo", "Lunch on Friday"},
           {"relay_id", "node-4b1d9e0c7a2f3e5d6c7b8a90"}},
      Json{{"type", "sent"},
           {"amount_seeds", 250'000},
           {"counterparty_id", "MOX-2C9E41B7A0D35F68"},
           {"timestamp", now - 36LL * 3600 * 1000},
           {"status", "pending"}},
      Json{{"type", "received"},
           {"amount_seeds", 100'000'000},
           {"counterparty_id", "MOX-POOL-CITIZEN-ENROLLMENT"},
           {"timestamp", now - 45LL * 24 * 3600 * 1000}},
      Json{{"type", "sent"},
           {"amount_seeds", 10'000},
           {"counterparty_id", "MOX-POOL-WITNESS-OPERATOR"},
           {"memo", "Exchange network fee"},
           {"timestamp", now - 3LL * 24 * 3600 * 1000},
           {"status", "failed"}},
  };
}

// Wraps a loader into the page. The loader decides the state: one that never finishes, one that
// gives an empty list, or one that gives the samples.
QWidget* history(QSize size, std::function<QCoro::Task<std::vector<Json>>()> loader) {
  return besideNavigation(
      size, new TransactionHistoryScreen(new TransactionHistoryLogic(std::move(loader))));
}

// The pool figures fit together and should be changed together. For citizen_enrollment,
// 30,000,000,000,000 allocated less 12,500,000,000 distributed leaves 29,987,500,000,000. The
// witness_operator pool has paid out nothing and holds 250,000,000 more than its allocation, the
// same sum that the inflows list for it.
Json economySnapshot(bool ok) {
  Json s{
      {"supply_cap_seeds", 50'000'000'000'000},
      {"pools",
       Json::array({Json{{"pool_id", "citizen_enrollment"},
                         {"allocated_seeds", 30'000'000'000'000},
                         {"remaining_seeds", 29'987'500'000'000},
                         {"distributed_seeds", 12'500'000'000}},
                    Json{{"pool_id", "witness_operator"},
                         {"allocated_seeds", 15'000'000'000'000},
                         {"remaining_seeds", 15'000'250'000'000},
                         {"distributed_seeds", 0}},
                    Json{{"pool_id", "bonds_held"},
                         {"allocated_seeds", 0},
                         {"remaining_seeds", 250'000'000},
                         {"distributed_seeds", 0}}})},
      {"wallets", Json{{"total_seeds", 12'250'000'000}, {"citizen_count", 125},
                       {"wallet_slot_count", 131}}},
      {"inflows", Json{{"all_time_seeds", 250'000'000},
                       {"by_pool", Json::array({Json{{"pool_id", "witness_operator"},
                                                     {"total_seeds", 250'000'000}}})}}},
      {"operator_payouts", Json{{"total_paid_seeds", 0}, {"payout_count", 0}}},
  };
  // Without ok the key is left out altogether; it is not sent as a false value. The grand total is
  // a constant equal to the supply cap, not a sum over the pools, so editing a pool does not
  // change it.
  if (ok) s["invariant"] = Json{{"grand_total_seeds", 50'000'000'000'000}, {"ok", true}};
  return s;
}

// The fetch returns an optional: no value stands for a snapshot that could not be had, which is a
// different state from a snapshot that lacks its invariant.
QWidget* economy(QSize size, std::function<QCoro::Task<std::optional<Json>>()> fetch) {
  return besideNavigation(size, new EconomySnapshotScreen(new EconomyLogic(std::move(fetch))));
}

// Starts from the real services and replaces announce with a task that does nothing, so creating a
// request in a shot announces nothing. Screen and logic get the same id. The signature fits a
// shot's builder, so the function is passed as it is.
QWidget* receive(QSize size) {
  ReceiveServices s = ReceiveServices::real();
  s.announce = [](sdk::PaymentRequest) -> QCoro::Task<void> { co_return; };
  const QString own = QStringLiteral("MOX-7F3A9C21D04E88B5");
  return besideNavigation(size, new ReceiveMoxScreen(own, new ReceiveLogic(own, s)));
}

// The result is used unchecked, so the window has to come from receive().
ReceiveMoxScreen* receiveOf(QWidget* w) {
  return w->findChild<ReceiveMoxScreen*>();
}

const QString kShotOwnId = QStringLiteral("MOX-7F3A9C21D04E88B5");

// The send page over a node that answers `answer` (never, when empty). `ask`: the page's own
// confirmation dialog; otherwise the citizen has already confirmed.
QWidget* send(QSize size, SendInputs in, std::function<Json()> answer, bool ask = false) {
  SendServices s = SendServices::real();
  // Answers yes at once, so a click on submit runs through to the transfer. With ask set, the real
  // confirm stays in place and its dialog remains open for the shot.
  if (!ask) s.confirm = [](SendConfirmation) -> QCoro::Task<bool> { co_return true; };
  s.isConnected = [] { return true; };
  // The parts add up: 8,500,000 spendable and 4,000,000 locked make 12,500,000 seeds. The balance
  // in fromHome() repeats these numbers, and the insufficient shot relies on the spendable one.
  s.queryBalance = [](QString) -> QCoro::Task<std::optional<Json>> {
    co_return Json{{"seeds", 12'500'000}, {"spendable_seeds", 8'500'000}, {"locked_seeds", 4'000'000}};
  };
  // The captured answer lives in the lambda object, not in the coroutine's frame. That holds
  // because a QCoro task starts running at once and answer is read before any suspension; an await
  // placed ahead of it would need a local copy first.
  s.transfer = [answer](QString, QString, qint64, QString, QString,
                        std::function<bool()>) -> QCoro::Task<Json> {
    // An empty std::function means the node never replies. The test must come before the call,
    // since calling an empty one throws std::bad_function_call.
    if (!answer) {
      auto forever = never<Json>();
      co_return co_await std::move(forever);
    }
    co_return answer();
  };
  // This and recordContact do nothing, so a completed payment in a shot leaves no balance or
  // contact behind.
  s.recordBalance = [](qint64) -> QCoro::Task<void> { co_return; };
  s.recordContact = [](QString, QString) -> QCoro::Task<void> { co_return; };
  s.contacts = []() -> QCoro::Task<std::vector<sdk::Contact>> {
    // The list is sized first and filled by index, so a fourth contact needs a larger count. The
    // three differ on purpose: a favourite, one with a custom label beside its nickname, and one
    // with an id of 26 digits after the prefix where the others have 16.
    std::vector<sdk::Contact> list(3);
    list[0].quendalId = QStringLiteral("MOX-2C9E41B7A0D35F68");
    list[0].nickname = QStringLiteral("SwiftFalcon");
    list[0].isFavourite = true;
    list[1].quendalId = QStringLiteral("MOX-5E5F0A7C9B3D2E10");
    list[1].nickname = QStringLiteral("AmberOtter");
    list[1].customLabel = QStringLiteral("Landlord");
    list[2].quendalId = QStringLiteral("MOX-EC23457EB9695138A1B2C3D4E5");
    list[2].nickname = QStringLiteral("QuietHeron");
    co_return list;
  };
  // Drafts are neither kept nor loaded, so the text from one send shot cannot turn up in the next.
  s.saveDraft = [](QString, QString) {};
  s.loadDraft = [](QString) { return QString(); };
  s.clearDrafts = [](QStringList) {};
  return besideNavigation(size, new SendMoxScreen(in, new SendLogic(in, s)));
}

// The page knows its balance from the start, in agreement with what the scripted queryBalance
// answers.
SendInputs fromHome() {
  SendInputs in;
  in.ownId = kShotOwnId;
  in.balanceSeeds = 12'500'000;
  in.lockedSeeds = 4'000'000;
  return in;
}

// The contact card and the conversation do not know the balance.
SendInputs fromContactCard() {
  SendInputs in;
  in.ownId = kShotOwnId;
  return in;
}

// Sets the locked sum to 0, while the scripted balance query still reports 4,000,000. The amount
// is in coins, not seeds: 1.5 means 1,500,000 seeds.
SendInputs fromRequestLink() {
  SendInputs in = fromHome();
  in.lockedSeeds = 0;
  in.recipientId = QStringLiteral("MOX-2C9E41B7A0D35F68");
  in.amountCoins = 1.5;
  in.memo = QStringLiteral("Lunch on Friday");
  in.requestId = QStringLiteral("REQ-1765780000000-4F2A");
  return in;
}

// Both values go into the logic before fieldsFilled() is emitted, and the click comes last, so the
// submit sees the complete form. The window must hold a send page, as neither lookup is checked.
void fillAndSend(QWidget* w, const QString& recipient, const QString& amount) {
  auto* screen = w->findChild<SendMoxScreen*>();
  screen->logic()->setRecipient(recipient, false);
  screen->logic()->setAmount(amount, false);
  Q_EMIT screen->logic()->fieldsFilled();
  w->findChild<QPushButton*>(QStringLiteral("sendSubmitButton"))->click();
}

// A fixed success reply, whatever was sent. Its new balance suits the payment from
// fromRequestLink(): 8,500,000 spendable less 1,500,000 gives 7,000,000. For another amount the
// number would no longer match.
Json confirmed() {
  return Json{{"success", true},
              {"tx_hash", "9f2c4e7a1b3d5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8"},
              {"answered_by", "4b1d9e0c7a2f3e5d6c7b8a90"},
              {"new_balance_sender", 7'000'000}};
}

}  // namespace

// Appends the shots page by page. A builder makes the window with its scripted service, and the
// optional action then drives it through the page's logic or its named widgets.
void addWalletShots(std::vector<Shot>& shots) {
  // The never function itself serves as the loader, so the page keeps waiting.
  shots.push_back({QStringLiteral("history"), QStringLiteral("loading"),
                   [](QSize size) { return history(size, never<std::vector<Json>>); },
                   {}});
  shots.push_back({QStringLiteral("history"), QStringLiteral("empty"),
                   [](QSize size) {
                     return history(size, []() -> QCoro::Task<std::vector<Json>> { co_return {}; });
                   },
                   {}});
  // Kept in a variable because the list and the detail shot need the same page and differ in the
  // action alone.
  const auto listed = [](QSize size) {
    return history(size, []() -> QCoro::Task<std::vector<Json>> { co_return someTransactions(); });
  };
  shots.push_back({QStringLiteral("history"), QStringLiteral("list"), listed, {}});
  // A card chosen as a citizen would: its sheet on a narrow page, the pane beside the list on a
  // wide one.
  shots.push_back({QStringLiteral("history"), QStringLiteral("detail"), listed, [](QWidget* w) {
                     // The button is clicked without a check, so someTransactions() must keep
                     // enough entries for a card of this name to exist.
                     w->findChild<QPushButton*>(QStringLiteral("history_tx_2"))->click();
                   }});

  shots.push_back({QStringLiteral("economy"), QStringLiteral("loading"),
                   [](QSize size) { return economy(size, never<std::optional<Json>>); },
                   {}});
  // The fetch finishes, but without a snapshot; the loading shot before it does not finish at all.
  shots.push_back({QStringLiteral("economy"), QStringLiteral("unreachable"),
                   [](QSize size) {
                     return economy(size, []() -> QCoro::Task<std::optional<Json>> {
                       co_return std::nullopt;
                     });
                   },
                   {}});
  shots.push_back({QStringLiteral("economy"), QStringLiteral("snapshot"),
                   [](QSize size) {
                     return economy(size, []() -> QCoro::Task<std::optional<Json>> {
                       co_return economySnapshot(true);
                     });
                   },
                   {}});
  // A snapshot does arrive here, with its pools and wallets, but without the invariant.
  shots.push_back({QStringLiteral("economy"), QStringLiteral("broken"),
                   [](QSize size) {
                     return economy(size, []() -> QCoro::Task<std::optional<Json>> {
                       co_return economySnapshot(false);
                     });
                   },
                   {}});

  shots.push_back({QStringLiteral("receive"), QStringLiteral("plain"), receive, {}});
  shots.push_back({QStringLiteral("receive"), QStringLiteral("new_request"), receive,
                   [](QWidget* w) {
                     // The tab is switched first, then the amount is filled in and the button
                     // clicked. "abc" is no number, so no request can be made from it and the form
                     // shows its failing state.
                     receiveOf(w)->logic()->setTab(ReceiveLogic::newRequestTab);
                     w->findChild<QLineEdit*>(QStringLiteral("receive_amount"))
                         ->setText(QStringLiteral("abc"));
                     w->findChild<QPushButton*>(QStringLiteral("receive_generate"))->click();
                   }});
  shots.push_back({QStringLiteral("receive"), QStringLiteral("request"), receive,
                   [](QWidget* w) {
                     // Goes to the logic directly instead of through the form, with an amount that
                     // is a proper number: 12.5 coins.
                     receiveOf(w)->logic()->createRequest(QStringLiteral("12.5"),
                                                          QStringLiteral("Rent May"));
                   }});

  shots.push_back({QStringLiteral("send"), QStringLiteral("form"),
                   [](QSize size) { return send(size, fromHome(), confirmed); },
                   {}});
  shots.push_back({QStringLiteral("send"), QStringLiteral("request"),
                   [](QSize size) { return send(size, fromRequestLink(), confirmed); },
                   {}});
  // Both fields are wrong at once: the recipient is far shorter than the ids used elsewhere here,
  // and the amount is no number.
  shots.push_back({QStringLiteral("send"), QStringLiteral("invalid"),
                   [](QSize size) { return send(size, fromHome(), confirmed); },
                   [](QWidget* w) { fillAndSend(w, QStringLiteral("mox-2c9e"), QStringLiteral("abc")); }});
  // The last argument keeps the real confirmation, so the click ends at the dialog and the
  // scripted transfer is not reached unless someone accepts.
  shots.push_back({QStringLiteral("send"), QStringLiteral("confirm"),
                   [](QSize size) { return send(size, fromRequestLink(), confirmed, true); },
                   [](QWidget* w) {
                     w->findChild<QPushButton*>(QStringLiteral("sendSubmitButton"))->click();
                   }});
  // The empty braces become an empty answer function. The confirmation is given at once, the
  // transfer then waits without end, and the page stays in its sending state.
  shots.push_back({QStringLiteral("send"), QStringLiteral("sending"),
                   [](QSize size) { return send(size, fromRequestLink(), {}); },
                   [](QWidget* w) {
                     w->findChild<QPushButton*>(QStringLiteral("sendSubmitButton"))->click();
                   }});
  // The recipient has the usual 16 digits and 2 coins are within the 8.5 spendable, so the refusal
  // shown is the one from the node's reply, not one from the form.
  shots.push_back({QStringLiteral("send"), QStringLiteral("refused"),
                   [](QSize size) {
                     return send(size, fromHome(), [] {
                       return Json{{"success", false}, {"error", "RECIPIENT_NOT_FOUND"}};
                     });
                   },
                   [](QWidget* w) {
                     fillAndSend(w, QStringLiteral("MOX-0000000000000000"), QStringLiteral("2"));
                   }});
  // Opened without a known balance, so the limit has to come from the balance query. 9 coins are
  // 9,000,000 seeds: less than the 12,500,000 in total, but more than the 8,500,000 that can be
  // spent.
  shots.push_back({QStringLiteral("send"), QStringLiteral("insufficient"),
                   [](QSize size) { return send(size, fromContactCard(), confirmed); },
                   [](QWidget* w) {
                     fillAndSend(w, QStringLiteral("MOX-2C9E41B7A0D35F68"), QStringLiteral("9"));
                   }});
  // The link has already filled in recipient and amount, so a click is enough; confirm says yes
  // and confirmed() supplies the reply.
  shots.push_back({QStringLiteral("send"), QStringLiteral("done"),
                   [](QSize size) { return send(size, fromRequestLink(), confirmed); },
                   [](QWidget* w) {
                     w->findChild<QPushButton*>(QStringLiteral("sendSubmitButton"))->click();
                   }});
  shots.push_back({QStringLiteral("send"), QStringLiteral("contacts"),
                   [](QSize size) { return send(size, fromContactCard(), confirmed); },
                   [](QWidget* w) { w->findChild<SendMoxScreen*>()->openContactPicker(); }});

  // Placed with stage() and not besideNavigation(), so this page is shown without the navigation
  // beside it.
  const auto codeEntry = [](QSize size) { return stage(size, new QrScannerScreen()); };
  shots.push_back({QStringLiteral("code_entry"), QStringLiteral("empty"), codeEntry, {}});
  shots.push_back({QStringLiteral("code_entry"), QStringLiteral("refused"), codeEntry,
                   [](QWidget* w) {
                     // The digits of kShotOwnId in lower case, which the page refuses. submit()
                     // takes no text, so the field must be filled first.
                     w->findChild<QLineEdit*>(QStringLiteral("code_entry_field"))
                         ->setText(QStringLiteral("mox-7f3a9c21d04e88b5"));
                     w->findChild<QrScannerScreen*>()->submit();
                   }});
}

}  // namespace mox::shots
