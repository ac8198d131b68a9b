#pragma once
// The academy's own texts: the knowledge bank's 49 entries in the order the tab shows them, and
// the header's introduction and its note for certified citizens. They describe this system as
// it is built: every figure in them is one the node or the app uses (its default where citizens
// may vote another).

#include <span>

namespace mox::screens::academy {

struct KnowledgeEntry {
  const char* title;
  // A glyph of the icon font, by name.
  const char* icon;
  // The key of the diagram under the body; "" for none.
  const char* visual;
  // Plain text; paragraphs are separated by an empty line.
  const char* body;
};

std::span<const KnowledgeEntry> knowledgeBank();

// The header's framed introduction.
extern const char* const kAcademyIntroduction;
// Under the badge of a citizen who holds a certification.
extern const char* const kProviderNote;

}  // namespace mox::screens::academy
