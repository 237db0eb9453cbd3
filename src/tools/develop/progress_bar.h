// A one-line progress bar on standard error, drawn only when standard error is a terminal.
#pragma once

#include <string>

namespace varnix::develop {

class ProgressBar {
 public:
  explicit ProgressBar(std::string label);
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  ~ProgressBar();  // ends the line if anything was drawn

  void Update(int done, int total);

 private:
  std::string label_;
  bool enabled_;
  bool drawn_ = false;
};

}  // namespace varnix::develop
