// Runs the check with programs given on the command line instead of the application's table:
//   gpu_check_scenario <asset folder> <source root> [<name>=<source>[,<source>...]]...
// Sources are relative to the source root unless absolute.
#include <QString>

#include <iostream>
#include <string>
#include <vector>

#include "opencl/programs/kilnworks.h"
#include "tools/gpu_check/gpu_check.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: gpu_check_scenario <asset folder> <source root> [name=source,...]...\n";
    return 2;
  }
  const std::filesystem::path root = argv[2];
  std::vector<varnix::OpenClProgramDescriptor> programs;
  for (int i = 3; i < argc; ++i) {
    const QString spec = QString::fromUtf8(argv[i]);
    const qsizetype equals = spec.indexOf(QLatin1Char('='));
    varnix::OpenClProgramDescriptor program{spec.left(equals).toStdString(), {}, "", false};
    for (const QString& source : spec.mid(equals + 1).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
      const std::filesystem::path path = source.toStdString();
      program.source_paths.push_back(path.is_absolute() ? path : root / path);
    }
    programs.push_back(std::move(program));
  }
  const varnix::gpu_check::GpuCheckSetup setup{QString::fromUtf8(argv[1]), root, [&programs] {
                                                 for (const auto& program : programs) {
                                                   varnix::Kilnworks::Instance().RegisterProgram(program);
                                                 }
                                               }};
  return varnix::gpu_check::RunGpuCheck({QStringLiteral("--opencl")}, setup, std::cout, std::cerr);
}
