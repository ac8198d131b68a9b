/*
 * Compares two vectors by the cosine of their prepared forms. prepared scales a vector to unit
 * length and, at 128 values, subtracts the mean template; one without a usable length becomes all
 * zeros, which palmSimilarity answers with 0.
 */
#include "common/biometrics/palm_match.h"

#include <cmath>

namespace mox::biometrics {
namespace {

// Scaled to unit length and, for a palm-sized template, moved by the mean.
std::vector<double> prepared(const std::vector<double>& t) {
  double norm = 0;
  for (double x : t) norm += x * x;
  norm = std::sqrt(norm);
  std::vector<double> out(t.size(), 0.0);
  // The negated test also catches NaN. Returning before the mean is subtracted keeps an empty
  // template at zero; otherwise it would become minus the mean and get a score.
  if (!(norm > 0) || !std::isfinite(norm)) return out;
  const bool centre = t.size() == kPalmTemplateSize;
  for (std::size_t i = 0; i < t.size(); ++i) {
    out[i] = t[i] / norm - (centre ? kPalmMeanTemplate[i] : 0.0);
  }
  return out;
}

}  // namespace

double palmSimilarity(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  const auto pa = prepared(a);
  const auto pb = prepared(b);
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < pa.size(); ++i) {
    dot += pa[i] * pb[i];
    na += pa[i] * pa[i];
    nb += pb[i] * pb[i];
  }
  if (na == 0 || nb == 0) return 0;
  // Subtracting the mean changes the unit lengths, so both are measured again and divided out
  // here.
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

}  // namespace mox::biometrics
