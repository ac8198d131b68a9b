#pragma once
// The family-phrase path of claiming a vault, for a beneficiary whose claim key is lost: search
// the unclaimed vaults by the beneficiary's name, pick one, give up to three family phrases and
// a statement, and ask for a council review. The request itself is the screen's (it shares the
// busy flag and the banners with the claim by key).
//
// The phrases and the statement are kept as drafts (the phrases in the secure store), and
// dropped only once the node has convened the council: a refused claim keeps them.

#include <QObject>
#include <QPointer>
#include <QString>

#include <array>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "platform/lifeline.h"

#include "recovery/inheritance_logic.h"

namespace mox::screens {

class VaultClaimLogic : public QObject {
  Q_OBJECT
 public:
  enum Field { phrase1, phrase2, phrase3, statement };
  static constexpr int kFields = 4;

  // Claims through `screen`, which outlives it.
  explicit VaultClaimLogic(InheritanceLogic* screen, QObject* parent = nullptr);

  static QString draftKey(Field field);
  static bool isSecret(Field field) { return field != statement; }
  QCoro::Task<void> loadDrafts();

  // ---- the search
  bool searching() const { return _searching; }
  const QString& searchError() const { return _searchError; }
  const std::vector<Json>& results() const { return _results; }
  const std::optional<Json>& selected() const { return _selected; }
  QCoro::Task<void> search(QString text);
  void select(int index);
  // Back to the search and its earlier results.
  void change();

  // ---- the claim
  QString text(Field field) const { return _texts[static_cast<std::size_t>(field)]; }
  void setText(Field field, const QString& text);
  // The message under a field after a request was tried.
  QString fieldError(Field field) const;
  bool busy() const { return _screen && _screen->claimBusy(); }
  QCoro::Task<void> requestReview();

 Q_SIGNALS:
  void changed();
  void textLoaded(mox::screens::VaultClaimLogic::Field field, const QString& text);

 private:
  QPointer<InheritanceLogic> _screen;
  VaultServices _services;
  bool _searching = false;
  QString _searchError;
  std::vector<Json> _results;
  std::optional<Json> _selected;
  std::array<QString, kFields> _texts;
  std::array<bool, kFields> _edited{};
  bool _checked = false;
  // Last, so that it ends first: work that resumes afterwards touches nothing.
  platform::Lifeline _lifeline;
};

}  // namespace mox::screens
