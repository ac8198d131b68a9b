// palm-separation: how well the palm template tells palms apart, on generated pictures.
//
//   palm-separation [--fixtures DIR] [--palms N]   the separation table (default)
//   palm-separation --mean N                        the mean template of N training palms
//   palm-separation --template SEED                 one generated palm's template, as JSON
//   palm-separation --pictures DIR                  photographs and captures of palms 1-3 (PNG)
//
// Every picture goes the way a scan goes: burst selection (one frame, upright), then the
// template of the chosen capture. The table gives min / median / max similarity for pairs of
// photographs of the same palm (all pairs, then the first photograph against each other kind)
// and for each kind of pair that must not match (another palm, a texture, a flat frame,
// noise), as the plain cosine and as the centred similarity that app and node use; then the
// crease counts of each kind, which calibrate the gate for empty frames. DIR holds brick.png,
// grass.png and gravel.png (tests/fixtures/palm). The table's palms are seeds 1..N; the mean
// template was made from seeds 1000 on, so it is measured on palms it has not seen.

#include <QCoreApplication>
#include <QDir>
#include <QImage>

#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>

#include "biometrics/palm_embedder.h"
#include "biometrics/palm_image_engine.h"
#include "common/json/json.h"
#include "common/util/help.h"
#include "palm_separation.h"

namespace {

using namespace mox::tools;

void printRows(const char* title, SimilarityRows& rows) {
  std::printf("%s: min / median / max (pairs)\n", title);
  std::vector<std::string> order = {"same palm"};
  for (const auto& [name, variant] : palmPhotoVariants()) {
    if (name != "base") order.push_back("same palm: " + name);
  }
  order.insert(order.end(), kCrossClassRows.begin(), kCrossClassRows.end());
  for (const auto& row : order) {
    const Summary s = summarise(rows[row]);
    std::printf("  %-21s %8.4f %8.4f %8.4f  (%zu)\n", row.c_str(), s.min, s.median, s.max, s.count);
  }
  std::printf("  highest that must not match: %.4f\n", crossClassMax(rows));
}

int table(const QString& fixtures, int palms) {
  Separation separation = measureSeparation(palms, 1, fixtures);
  printRows("plain cosine", separation.plain);
  printRows("centred", separation.centred);
  std::printf("crease counts: min / median / max\n");
  for (auto& [kind, values] : separation.creaseCounts) {
    const Summary s = summarise(values);
    std::printf("  %-11s %6.0f %6.0f %6.0f  (%zu)\n", kind.c_str(), s.min, s.median, s.max,
                s.count);
  }
  return 0;
}

int mean(int count) {
  std::vector<double> sum(mox::sdk::PalmEmbedder::kEmbeddingSize, 0.0);
  for (int i = 0; i < count; ++i) {
    const auto scan = scanPhoto(palmPhoto(1000 + i));
    for (std::size_t k = 0; k < sum.size(); ++k) sum[k] += scan.embedding[k];
  }
  std::printf("// the mean of the templates of %d generated palms, seeds 1000-%d\n", count,
              1000 + count - 1);
  for (std::size_t i = 0; i < sum.size(); ++i) {
    std::printf("%.17g,%s", sum[i] / count, i % 4 == 3 ? "\n" : " ");
  }
  return 0;
}

int pictures(const QString& dir) {
  QDir().mkpath(dir);
  // As PNG, which every viewer opens.
  auto write = [&](const QString& name, const QByteArray& jpeg) {
    return QImage::fromData(jpeg).save(QDir(dir).filePath(name + ".png"));
  };
  for (std::uint32_t seed = 1; seed <= 3; ++seed) {
    for (const auto& [name, variant] : palmPhotoVariants()) {
      const QByteArray photo = palmPhoto(seed, variant);
      const auto capture =
          mox::sdk::PalmImageEngine::burstIsolate({{photo}, -std::numbers::pi / 2});
      const QString stem =
          QStringLiteral("palm%1_%2").arg(seed).arg(QString::fromStdString(name).replace(' ', '_'));
      if (!write(stem, photo) || !write(stem + "_capture", capture.jpegBytes)) return 1;
    }
  }
  return 0;
}

constexpr const char* kUsage =
    "usage: palm-separation [--fixtures DIR] [--palms N] | --mean N | --template SEED"
    " | --pictures DIR\n"
    "Scans generated palms as the app scans a photograph and prints how far apart palms,\n"
    "textures, flat frames and noise land; --template prints one generated palm's template,\n"
    "--pictures writes the photographs and captures as PNG.\n";

[[noreturn]] void usage() {
  std::fputs(kUsage, stderr);
  std::exit(64);
}

}  // namespace

int main(int argc, char** argv) {
  if (mox::util::answerHelp(argc, argv, kUsage)) return 0;
  QCoreApplication app(argc, argv);
  QString fixtures = QStringLiteral(MOX_PALM_FIXTURES);
  int palms = 12;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) usage();
    const char* value = argv[++i];
    if (flag == "--fixtures") {
      fixtures = QString::fromLocal8Bit(value);
    } else if (flag == "--palms") {
      palms = std::max(2, std::atoi(value));
    } else if (flag == "--mean") {
      return mean(std::max(1, std::atoi(value)));
    } else if (flag == "--pictures") {
      return pictures(QString::fromLocal8Bit(value));
    } else if (flag == "--template") {
      const auto scan = scanPhoto(palmPhoto(static_cast<std::uint32_t>(std::atol(value))));
      std::printf("%s\n", mox::json::compact(mox::json::Json(scan.embedding)).c_str());
      return 0;
    } else {
      usage();
    }
  }
  return table(fixtures, palms);
}
