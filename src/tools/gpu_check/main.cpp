// varnix-gpu-check: verifies the packaged OpenCL assets and builds every registered program.
#include <QCoreApplication>

#include <iostream>

#include "opencl/programs/opencl_program_table.h"
#include "opencl/programs/opencl_source_paths.h"
#include "tools/gpu_check/gpu_check.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const varnix::gpu_check::GpuCheckSetup setup{QCoreApplication::applicationDirPath() + QStringLiteral("/opencl"),
                                               varnix::detail::OpenClSourceRoot(),
                                               &varnix::RegisterOpenClBackendPrograms};
  return varnix::gpu_check::RunGpuCheck(QCoreApplication::arguments().mid(1), setup, std::cout, std::cerr);
}
