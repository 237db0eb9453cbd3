/*
 * Draws by rewriting one standard-error line after a carriage return, and records whether it drew
 * so the destructor can end that line.
 */
#include "tools/develop/progress_bar.h"

#include <algorithm>
#include <cstdio>

#include "platform/terminal.h"

namespace varnix::develop {

namespace {
constexpr int kWidth = 30;
}

ProgressBar::ProgressBar(std::string label) : label_(std::move(label)), enabled_(platform::StandardErrorIsTerminal()) {}

ProgressBar::~ProgressBar() {
  if (drawn_) std::fputc('\n', stderr);
}

void ProgressBar::Update(int done, int total) {
  if (!enabled_ || total <= 0) return;
  // 7 of 20 fills 7 x 30 / 20 = 10 of the 30 cells; the clamp keeps a done below zero or above
  // total inside the bar.
  const int filled = std::clamp(done * kWidth / total, 0, kWidth);
  std::fprintf(stderr, "\r%s [%s%s] %d/%d", label_.c_str(), std::string(filled, '#').c_str(),
               std::string(kWidth - filled, '.').c_str(), done, total);
  std::fflush(stderr);
  drawn_ = true;
}

}  // namespace varnix::develop
