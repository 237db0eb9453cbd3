// varnix-develop: develops camera raw files into 16-bit pictures (usage: --help).
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "log/log.h"
#include "tools/develop/develop_batch.h"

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
  if (parsed.files.empty()) {
    std::fprintf(stderr, "varnix-develop: %s (see --help)\n", parsed.error.c_str());
    return static_cast<int>(ExitCode::kUsage);
  }
  return static_cast<int>(DevelopFiles(parsed.files, parsed.output_directory, [](const FileOutcome& outcome) {
    if (outcome.code == ExitCode::kOk) {
      std::puts(outcome.text.c_str());
      std::fflush(stdout);
    } else {
      std::fprintf(stderr, "varnix-develop: %s\n", outcome.text.c_str());
    }
  }));
}
