#pragma once
// How the app and the node compare two palm templates, and the similarities they act on.
//
// Every palm template shares one large component: its texture part is made of non-negative
// histograms and its shape part is the same for every photograph, so the plain cosine of two
// unrelated textures is high. Palm comparisons (the node's duplicate check, and palm unlock
// should it be offered) therefore use centred templates: each template minus one fixed mean
// template (kPalmMeanTemplate), then the cosine. The templates themselves, their wire form and
// what is stored stay plain; only the comparison changes.

#include <array>
#include <cstddef>
#include <vector>

namespace mox::biometrics {

inline constexpr std::size_t kPalmTemplateSize = 128;

// The thresholds, held by a test to the separation that tools/palm-separation measures on
// generated palms. Second photographs of one palm (shifted, turned a few degrees, brighter,
// noisier, re-encoded) score as low as other palms, textures and noise under either measure,
// so no threshold both accepts the same palm and refuses every other picture:
// - palm unlock is not offered; should a template ever separate, it would accept at
//   kPalmUnlockSimilarity or more, never less;
// - the node refuses an enrollment only for a template all but identical to an enrolled one
//   (the same template sent again), far above anything two different pictures reach.
inline constexpr bool kPalmUnlockOffered = false;
inline constexpr double kPalmUnlockSimilarity = 0.75;
inline constexpr double kPalmDuplicateSimilarity = 0.99;

extern const std::array<double, kPalmTemplateSize> kPalmMeanTemplate;

// The cosine of (a - mean) and (b - mean) for two 128-value templates, each first scaled to
// unit length; the plain cosine for vectors of any other length. 0 when either side has no
// length left, or when the lengths differ.
double palmSimilarity(const std::vector<double>& a, const std::vector<double>& b);

}  // namespace mox::biometrics
