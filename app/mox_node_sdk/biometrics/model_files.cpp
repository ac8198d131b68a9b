#include "biometrics/model_files.h"

#include <QCoreApplication>
#include <QFile>

#include <mutex>

#include "common/crypto/crypto.h"
#include "nn/tflite_model.h"

namespace mox::sdk {
namespace {

std::mutex folderMutex;
QString folderOverride;

}  // namespace

QString ModelFiles::folder() {
  const std::lock_guard lock(folderMutex);
  if (!folderOverride.isEmpty()) return folderOverride;
  return QCoreApplication::applicationDirPath() + QStringLiteral("/assets/models");
}

void ModelFiles::setFolderForTests(const QString& folder) {
  const std::lock_guard lock(folderMutex);
  folderOverride = folder;
}

std::shared_ptr<nn::Model> ModelFiles::load(const ModelFile& file, QString* error) {
  const QString path = folder() + QLatin1Char('/') + QLatin1String(file.name);
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    *error = path + QStringLiteral(" is missing (scripts/fetch-models installs it)");
    return nullptr;
  }
  const QByteArray bytes = f.readAll();
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           static_cast<std::size_t>(bytes.size()));
  const std::string sha = crypto::sha256Hex(view);
  if (sha != file.sha256) {
    *error = path + QStringLiteral(" is not the expected file (SHA-256 ") +
             QString::fromStdString(sha) + QStringLiteral(")");
    return nullptr;
  }
  try {
    return nn::TfliteModel::load(view);
  } catch (const nn::ModelError& e) {
    *error = path + QStringLiteral(": ") + QString::fromUtf8(e.what());
    return nullptr;
  }
}

}  // namespace mox::sdk
