#pragma once
// A message box as desktop messengers have it: Enter sends, Shift+Enter (or Ctrl+Enter) breaks
// the line, and the box grows with its text from one line up to a few, then scrolls; emptied
// (after a send), it is one line tall again.

#include <functional>

class QPlainTextEdit;

namespace mox::ui {

struct ComposeOptions {
  int maxLines = 4;
  int minHeight = 44;  // the height of the buttons beside the box
};

// Enter in `input` runs `send` (on a box that is not read only); Shift+Enter and Ctrl+Enter
// break the line. For a multi-line field whose form has one action.
void enterSends(QPlainTextEdit* input, std::function<void()> send);

// Wires `input` (owned by the caller) this way; `send` runs on Enter, on a box that is not read
// only. The input's own Enter handling stays for Shift+Enter.
void makeComposeInput(QPlainTextEdit* input, std::function<void()> send,
                      ComposeOptions options = {});

// Fits `input`'s height to its text now (the box does so itself on every change).
void fitComposeInput(QPlainTextEdit* input, ComposeOptions options = {});

}  // namespace mox::ui
