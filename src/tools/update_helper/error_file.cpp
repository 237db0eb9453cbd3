/*
 * Places the failure line beside the package, or in the temporary directory, and writes it through
 * QSaveFile so that it replaces the old content whole.
 */
#include "tools/update_helper/error_file.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

namespace varnix::update_helper {

std::filesystem::path ErrorFilePath(const std::string& package) {
  constexpr char kFileName[] = "install-error.txt";
  if (package.empty()) return std::filesystem::path(QFile::encodeName(QDir::tempPath()).toStdString()) / kFileName;
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(package, error);
  // When absolute() fails the given path is kept, so a bare file name yields a relative
  // "install-error.txt".
  if (error) absolute = package;
  return absolute.parent_path() / kFileName;
}

void WriteErrorFile(const std::filesystem::path& file, const std::string& message) {
  QSaveFile out(QFile::decodeName(QByteArray::fromStdString(file.string())));
  if (!out.open(QIODevice::WriteOnly)) return;
  out.write(QByteArray::fromStdString(message + "\n"));
  out.commit();
}

}  // namespace varnix::update_helper
