/*
 * Gets one code for the caller, through the code entry page or from a preset value, and passes it
 * to `done`, where an empty optional means no code.
 */
#include "wallet/qr_scanner.h"

#include <QPointer>
#include <QTimer>
#include <QVariant>

#include <memory>

#include "ui_kit/navigator.h"
#include "wallet/code_entry_screen.h"

namespace mox::screens {

void CodeEntryScanner::scan(QWidget* from, Done done) {
  auto* navigator = ui::Navigator::of(from);
  if (!navigator) {
    done(std::nullopt);
    return;
  }
  auto* page = new QrScannerScreen;
  // The guarded pointer turns null if the navigator is destroyed, so a late signal from the page
  // pops nothing.
  QPointer<ui::Navigator> stack(navigator);
  QObject::connect(page, &QrScannerScreen::accepted, page, [stack](const QString& code) {
    if (stack) stack->pop(code);
  });
  QObject::connect(page, &QrScannerScreen::backRequested, page, [stack] {
    if (stack) stack->pop();
  });
  // The bare pop of the back signal carries no value, which is told apart here from an accepted
  // code.
  navigator->push(page, ui::Navigator::Fade{200}, [done = std::move(done)](const QVariant& result) {
    if (result.isValid()) {
      done(result.toString());
    } else {
      done(std::nullopt);
    }
  });
}

void FixedCodeScanner::scan(QWidget* from, Done done) {
  ++_scans;
  // As a camera would: the answer comes later, not inside the call.
  QTimer::singleShot(0, from, [code = _code, done = std::move(done)] { done(code); });
}

}  // namespace mox::screens
