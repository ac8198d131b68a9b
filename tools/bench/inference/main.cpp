// Measures the on-device models on one core: milliseconds per call of the palm detector (one
// orientation) and of the face engine (detect, then embed), each as a share of the interval at
// which the screens call it, and the convolutions' multiply-adds per second as a share of a
// plain dot-product loop measured in the same run.
//
//   mox_bench_inference [--runs N] [--models FOLDER]
//
// Targets: palm ≤ 1 (160 ms per frame), face ≤ 0.5 (400 ms per frame). The models come from
// scripts/fetch-models (default folder: assets/models beside this executable).

#include <QCoreApplication>
#include <QFile>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "biometrics/face_engine.h"
#include "common/util/help.h"
#include "biometrics/model_files.h"
#include "biometrics/palm_image_engine.h"
#include "nn/tflite_model.h"
#include "platform/image/image_codec.h"

namespace {

using namespace mox;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: mox_bench_inference [--runs N] [--models FOLDER]\n"
    "Milliseconds per call of the palm detector and the face engine against the interval the\n"
    "screens call them at, and the convolutions' rate against a plain dot product; the median of\n"
    "N runs (10). The models come from scripts/fetch-models (assets/models beside this program).\n";

constexpr double kPalmIntervalMs = 160;
constexpr double kFaceIntervalMs = 400;

// Median of `runs` timings of `work`, in milliseconds, after one warm-up call.
double medianMs(int runs, const std::function<void()>& work) {
  work();
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// Multiply-adds per second of the plainest loop the compiler can vectorise.
double dotProductRate() {
  std::vector<float> a(4096), b(4096);
  for (std::size_t i = 0; i < a.size(); ++i) {
    a[i] = float(i % 7) * 0.1f;
    b[i] = float(i % 5) * 0.2f;
  }
  volatile float sink = 0;
  const int rounds = 20000;
  const double ms = medianMs(5, [&] {
    float total = 0;
    for (int r = 0; r < rounds; ++r) {
      float sum = 0;
      for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
      total += sum;
      a[r % a.size()] += 1e-7f;  // keeps the rounds from being folded into one
    }
    sink = total;
  });
  (void)sink;
  return double(rounds) * a.size() / (ms / 1000);
}

std::shared_ptr<nn::Model> load(const QString& folder, const sdk::ModelFile& file) {
  QString error;
  auto model = sdk::ModelFiles::load(folder, file, &error);
  if (!model) {
    std::fprintf(stderr, "%s\n", error.toUtf8().constData());
    std::exit(1);
  }
  return model;
}

double convRate(nn::Model& model, int runs) {
  auto* runner = dynamic_cast<nn::TfliteModel*>(&model);
  std::vector<float> input(nn::elementCount(model.inputShape(0)), 0.5f);
  std::vector<std::vector<float>> outputs;
  for (std::size_t i = 0; i < model.outputCount(); ++i) {
    outputs.emplace_back(nn::elementCount(model.outputShape(i)));
  }
  std::vector<std::span<float>> outs(outputs.begin(), outputs.end());
  const std::span<const float> ins[] = {input};
  const double ms = medianMs(runs, [&] { model.run(ins, outs); });
  return double(runner->multiplyAdds()) / (ms / 1000);
}

}  // namespace

int main(int argc, char** argv) {
  if (util::answerHelp(argc, argv, kUsage)) return 0;
  QCoreApplication app(argc, argv);
  int runs = 10;
  QString models = sdk::ModelFiles::defaultFolder();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--models") == 0) models = QString::fromLocal8Bit(argv[i + 1]);
  }
  QFile file(QStringLiteral(MOX_FACE_FIXTURE));
  if (!file.open(QIODevice::ReadOnly)) return 1;
  const auto picture = platform::image::ImageCodec::decode(file.readAll());
  if (!picture) return 1;

  const auto palm = load(models, sdk::ModelFiles::kPalmDetector);
  const auto faceDetector = load(models, sdk::ModelFiles::kFaceDetector);
  const auto faceEmbedder = load(models, sdk::ModelFiles::kFaceEmbedder);

  // A camera-sized frame for the palm detector.
  const platform::image::RgbImage frame = platform::image::RgbImage(640, 480);
  const double palmMs = medianMs(runs, [&] { sdk::PalmImageEngine::runYoloSingle(frame, *palm); });
  std::optional<sdk::FaceDetection> face;
  const double detectMs =
      medianMs(runs, [&] { face = sdk::FaceEngine::runBlazeFace(*picture, *faceDetector); });
  const std::array<double, 4> rect =
      face ? face->rect : std::array<double, 4>{0.25, 0.2, 0.75, 0.7};
  const double embedMs =
      medianMs(runs, [&] { sdk::FaceEngine::embed(*picture, rect, *faceEmbedder); });

  const double dot = dotProductRate();
  std::printf("palm detector   %7.1f ms per call  ratio %.2f of %g ms (target <= 1)\n", palmMs,
              palmMs / kPalmIntervalMs, kPalmIntervalMs);
  std::printf("face detect     %7.1f ms\n", detectMs);
  std::printf("face embed      %7.1f ms\n", embedMs);
  std::printf("face total      %7.1f ms per frame ratio %.2f of %g ms (target <= 0.5)\n",
              detectMs + embedMs, (detectMs + embedMs) / kFaceIntervalMs, kFaceIntervalMs);
  std::printf("dot product     %7.2f G multiply-adds/s\n", dot / 1e9);
  for (const auto& [name, model] :
       {std::pair{"palm", palm}, {"face detect", faceDetector}, {"face embed", faceEmbedder}}) {
    const double rate = convRate(*model, runs);
    std::printf("conv %-11s %6.2f G multiply-adds/s  ratio %.2f of the dot product\n", name,
                rate / 1e9, rate / dot);
  }
  return 0;
}
