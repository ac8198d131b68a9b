#pragma once
// The study guides of the three certification tracks: numbered topics, each a title and a body
// of two paragraphs, compiled into the app. Figures in them follow the node's defaults and
// genesis pools; a change there means a change here and in the node's question bank.

#include <QString>

#include <span>

namespace mox::screens::academy {

struct GuideSection {
  const char* title;
  const char* body;
};

// The topics of `track` in display order; empty for a track without a guide.
std::span<const GuideSection> guideFor(const QString& track);

}  // namespace mox::screens::academy
