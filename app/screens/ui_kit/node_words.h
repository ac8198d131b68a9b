#pragma once
// What a node's refusal codes ("ENCLAVE_NOT_ACTIVE") say in plain words, for every screen: one
// table, so that a code reads the same wherever a citizen meets it. A screen that has more to say
// about a code in its own context (the exchange's bond, a poll's cool-down) tries its own words
// first and falls back to these.

#include <QString>

namespace mox::ui {

// The plain words for `code`. Text that is not a code (it has spaces or small letters: a sentence
// already, or a library's message) comes back unchanged; a code the table does not know reads as
// its words in sentence case ("SOME_NEW_CODE" → "Some new code"), never as the raw code; an
// empty code gives "".
QString nodeWords(const QString& code);

// True when `text` has the shape of a node code: capitals, digits and underscores, with at least
// one underscore.
bool isNodeCode(const QString& text);

}  // namespace mox::ui
