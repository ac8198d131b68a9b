// Measures the on-device models on one core: what a camera frame costs the palm detector with a
// palm and without one (four orientations), one pass of the palm model, and the face engine
// (detect, then embed), each as a share of the interval at which the screens call it; and the
// convolutions' multiply-adds per second as a share of a plain dot-product loop measured in the
// same run.
//
//   mox_bench_inference [--runs N] [--models FOLDER] [--vectors widest|four]
//
// Targets: a palm frame with or without a palm <= 1 (160 ms per frame), face <= 0.5 (400 ms per
// frame). The process pins itself to the core it starts on, so the thread the detector runs on
// is on that core too. The models come from scripts/fetch-models (default folder: assets/models
// beside this executable).

#include <QCoreApplication>
#include <QFile>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "biometrics/face_engine.h"
#include "biometrics/model_files.h"
#include "biometrics/palm_image_engine.h"
#include "common/util/help.h"
#include "nn/kernels.h"
#include "nn/tflite_model.h"
#include "platform/image/image_codec.h"

#include <qcoro/qcorotask.h>

namespace {

using namespace mox;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: mox_bench_inference [--runs N] [--models FOLDER] [--vectors widest|four]\n"
    "Milliseconds per camera frame of the palm detector (with and without a palm) and per\n"
    "frame of the face engine against the interval the screens call them at, and the\n"
    "convolutions' rate against a plain dot product; the median of N runs (10), on the one core\n"
    "the program starts on. --vectors four times the code for processors without AVX2 and FMA.\n"
    "The models come from scripts/fetch-models (assets/models beside this program).\n";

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

// The shipped palm model, which also finds a palm on one pass of each frame: the real passes
// run, and the anchor scores of the chosen pass get one confident palm. No camera picture of a
// hand ships with the tree, so this is how the bench makes the detector stop where a real palm
// would stop it.
class PalmOnPass final : public nn::Model {
 public:
  PalmOnPass(std::shared_ptr<nn::Model> real, int pass) : _real(std::move(real)), _pass(pass) {}

  void startFrame() { _calls = 0; }

  std::size_t inputCount() const override { return _real->inputCount(); }
  std::size_t outputCount() const override { return _real->outputCount(); }
  nn::Shape inputShape(std::size_t index) const override { return _real->inputShape(index); }
  nn::Shape outputShape(std::size_t index) const override { return _real->outputShape(index); }
  void run(std::span<const std::span<const float>> inputs,
           std::span<const std::span<float>> outputs) override {
    _real->run(inputs, outputs);
    if (_calls++ != _pass) return;
    for (std::size_t k = 0; k < outputs.size(); ++k) {
      if (_real->outputShape(k).back() == 1) outputs[k][0] = 5.0f;  // the scores: p = 0.99
    }
  }

 private:
  std::shared_ptr<nn::Model> _real;
  int _pass;
  int _calls = 0;
};

// A camera frame of 640 × 480 in YUV 4:2:0 planes: smooth shading with fine grain, like a room
// without a hand in it.
struct YuvFrame {
  static constexpr int kWidth = 640, kHeight = 480;
  QByteArray y{kWidth * kHeight, Qt::Uninitialized};
  QByteArray u{kWidth * kHeight / 4, Qt::Uninitialized};
  QByteArray v{kWidth * kHeight / 4, Qt::Uninitialized};

  YuvFrame() {
    for (int j = 0; j < kHeight; ++j) {
      for (int i = 0; i < kWidth; ++i) {
        y[j * kWidth + i] = char(40 + (i + j) / 8 + (i * 7 + j * 13) % 11);
      }
    }
    u.fill(char(120));
    v.fill(char(136));
  }
};

// Milliseconds of one frame through the detector's public path (the thread pool included).
double frameMs(int runs, const YuvFrame& frame, const std::function<void()>& beforeFrame) {
  return medianMs(runs, [&] {
    beforeFrame();
    auto task = sdk::PalmImageEngine::detectPalmFromYuv(frame.y, frame.u, frame.v, YuvFrame::kWidth,
                                                        YuvFrame::kHeight, YuvFrame::kWidth,
                                                        YuvFrame::kWidth / 2, 1, 0);
    QCoro::waitFor(task);
  });
}

// Pins the process to the core it runs on; threads started later inherit the pin. -1 when the
// system refuses.
int pinToOneCore() {
  const int cpu = sched_getcpu();
  if (cpu < 0) return -1;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0 ? cpu : -1;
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
  const int core = pinToOneCore();
  QCoreApplication app(argc, argv);
  int runs = 10;
  QString models = sdk::ModelFiles::defaultFolder();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--models") == 0) models = QString::fromLocal8Bit(argv[i + 1]);
    if (std::strcmp(argv[i], "--vectors") == 0) {
      nn::kernels::useVectors(std::strcmp(argv[i + 1], "four") == 0 ? nn::kernels::Vectors::Four
                                                                    : nn::kernels::Vectors::Widest);
    }
  }
  QFile file(QStringLiteral(MOX_FACE_FIXTURE));
  if (!file.open(QIODevice::ReadOnly)) return 1;
  const auto picture = platform::image::ImageCodec::decode(file.readAll());
  if (!picture) return 1;

  const auto palm = load(models, sdk::ModelFiles::kPalmDetector);
  const auto faceDetector = load(models, sdk::ModelFiles::kFaceDetector);
  const auto faceEmbedder = load(models, sdk::ModelFiles::kFaceEmbedder);

  // One pass of the palm model over a camera-sized picture, then whole frames: without a palm
  // (all four orientations), with a palm found upright, and with one found only on the last turn.
  const platform::image::RgbImage picture640 = platform::image::RgbImage(640, 480);
  const double passMs =
      medianMs(runs, [&] { sdk::PalmImageEngine::runYoloSingle(picture640, *palm); });
  const YuvFrame frame;
  sdk::ModelFiles::Instance loaded;  // the detector the frames run, as the app's services hold it
  sdk::PalmImageEngine::useDetector(palm);
  const double noPalmMs = frameMs(runs, frame, [] {});
  std::array<double, 2> palmMs{};
  for (const int pass : {0, 3}) {
    auto marked = std::make_shared<PalmOnPass>(palm, pass);
    sdk::PalmImageEngine::useDetector(marked);
    palmMs[pass == 0 ? 0 : 1] = frameMs(runs, frame, [&] { marked->startFrame(); });
  }
  sdk::PalmImageEngine::useDetector(nullptr);
  std::optional<sdk::FaceDetection> face;
  const double detectMs =
      medianMs(runs, [&] { face = sdk::FaceEngine::runBlazeFace(*picture, *faceDetector); });
  const std::array<double, 4> rect =
      face ? face->rect : std::array<double, 4>{0.25, 0.2, 0.75, 0.7};
  const double embedMs =
      medianMs(runs, [&] { sdk::FaceEngine::embed(*picture, rect, *faceEmbedder); });

  const double dot = dotProductRate();
  if (core >= 0) {
    std::printf("pinned to core %d\n", core);
  } else {
    std::printf("not pinned to one core: the system refused\n");
  }
  const auto palmLine = [](const char* what, double ms) {
    std::printf("palm %-20s %7.1f ms per frame ratio %.2f of %g ms (target <= 1)\n", what, ms,
                ms / kPalmIntervalMs, kPalmIntervalMs);
  };
  palmLine("frame, no palm", noPalmMs);
  palmLine("frame, palm upright", palmMs[0]);
  palmLine("frame, palm turned", palmMs[1]);
  std::printf("palm model pass           %7.1f ms (one orientation of a frame)\n", passMs);
  std::printf("face detect               %7.1f ms\n", detectMs);
  std::printf("face embed                %7.1f ms\n", embedMs);
  std::printf("face total                %7.1f ms per frame ratio %.2f of %g ms (target <= 0.5)\n",
              detectMs + embedMs, (detectMs + embedMs) / kFaceIntervalMs, kFaceIntervalMs);
  std::printf("dot product               %7.2f G multiply-adds/s\n", dot / 1e9);
  for (const auto& [name, model] :
       {std::pair{"palm", palm}, {"face detect", faceDetector}, {"face embed", faceEmbedder}}) {
    const double rate = convRate(*model, runs);
    std::printf("conv %-21s %6.2f G multiply-adds/s  ratio %.2f of the dot product\n", name,
                rate / 1e9, rate / dot);
  }
  return 0;
}
