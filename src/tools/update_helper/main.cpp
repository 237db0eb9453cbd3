// update-helper: replaces the running application with a downloaded update and starts it again.
#include <string>
#include <vector>

#include "tools/update_helper/options.h"
#include "tools/update_helper/update_flow.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return varnix::update_helper::RunUpdate(varnix::update_helper::ParseOptions(arguments));
}
