#include "ui_kit/compose_input.h"

#include <QAbstractTextDocumentLayout>
#include <QEvent>
#include <QKeyEvent>
#include <QPlainTextEdit>

#include <algorithm>


namespace mox::ui {
namespace {

class EnterSends : public QObject {
 public:
  EnterSends(QPlainTextEdit* input, std::function<void()> send)
      : QObject(input), _input(input), _send(std::move(send)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != _input || event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    if (key->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier)) {
      // Ctrl+Enter would do nothing in a plain text box: it breaks the line as Shift+Enter does.
      _input->insertPlainText(QStringLiteral("\n"));
      return true;
    }
    if (!_input->isReadOnly()) _send();
    return true;
  }

 private:
  QPlainTextEdit* _input;
  std::function<void()> _send;
};

}  // namespace

void fitComposeInput(QPlainTextEdit* input, ComposeOptions options) {
  // The plain-text layout measures its height in lines, wrapped lines included. One line is as
  // tall as the buttons beside the box; each further line adds its own height.
  const int lines =
      input->toPlainText().isEmpty()
          ? 1
          : std::clamp(int(input->document()->documentLayout()->documentSize().height()), 1,
                       options.maxLines);
  input->setFixedHeight(options.minHeight + (lines - 1) * input->fontMetrics().lineSpacing());
  // Beyond its lines the box scrolls, and then shows that it does.
  const int wanted = int(input->document()->documentLayout()->documentSize().height());
  input->setVerticalScrollBarPolicy(wanted > options.maxLines ? Qt::ScrollBarAsNeeded
                                                              : Qt::ScrollBarAlwaysOff);
}

void enterSends(QPlainTextEdit* input, std::function<void()> send) {
  input->installEventFilter(new EnterSends(input, std::move(send)));
}

void makeComposeInput(QPlainTextEdit* input, std::function<void()> send, ComposeOptions options) {
  input->setTabChangesFocus(true);
  enterSends(input, std::move(send));
  // Also as the text rewraps when the box changes width.
  QObject::connect(input->document()->documentLayout(),
                   &QAbstractTextDocumentLayout::documentSizeChanged, input,
                   [input, options] { fitComposeInput(input, options); });
  fitComposeInput(input, options);
}

}  // namespace mox::ui
