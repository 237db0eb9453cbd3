// varnix-develop: develops a camera raw file into a 16-bit picture (usage: --help).
#include <cstddef>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "log/log.h"
#include "tools/develop/develop_error.h"
#include "tools/develop/develop_pipeline.h"

int main(int argc, char** argv) {
  using namespace varnix::develop;
  // The libraries' info lines (device pool growth and the like) belong in an editor's log, not here.
  for (size_t category = 0; category < varnix::log::kCategoryCount; ++category) {
    varnix::log::SetEnabled(static_cast<varnix::log::Category>(category), varnix::log::Level::Info, false);
  }
  const ParsedCommandLine parsed = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.help) {
    std::fputs(UsageText(), stdout);
    return 0;
  }
  if (!parsed.options) {
    std::fprintf(stderr, "varnix-develop: %s (see --help)\n", parsed.error.c_str());
    return static_cast<int>(ExitCode::kUsage);
  }
  const DevelopOptions& options = *parsed.options;
  try {
    std::puts(Develop(options).summary.c_str());
    return 0;
  } catch (const DevelopError& error) {
    std::fprintf(stderr, "varnix-develop: %s\n", error.what());
    return static_cast<int>(error.code());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "varnix-develop: %s\n", error.what());
    return static_cast<int>(ExitCode::kFailed);
  }
}
