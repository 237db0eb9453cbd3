// varnix-gpu-check: verifies the packaged OpenCL assets and builds every registered program.
#include <QCoreApplication>

#include <iostream>

#include "opencl/programs/opencl_program_table.h"
#include "opencl/programs/opencl_source_paths.h"
#include "tools/gpu_check/gpu_check.h"

int main(int argc, char** argv) {
  // The command line as given: the application object takes options of Qt's own (such as
  // "-qmljsdebugger=") out of argv.
  QStringList arguments;
  for (int i = 1; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
  QCoreApplication app(argc, argv);
  const varnix::gpu_check::GpuCheckSetup setup{QCoreApplication::applicationDirPath() + QStringLiteral("/opencl"),
                                               varnix::detail::OpenClSourceRoot(),
                                               &varnix::RegisterOpenClBackendPrograms};
  return varnix::gpu_check::RunGpuCheck(arguments, setup, std::cout, std::cerr);
}
