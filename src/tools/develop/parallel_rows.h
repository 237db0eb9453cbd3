// cv::parallel_for_ over rows, with its hand-offs shown to ThreadSanitizer. OpenCV gives the work to
// TBB's threads and waits for them through TBB's own atomics, which are not instrumented: unannounced,
// every read of what the caller wrote before the loop, and every use of what the loop wrote after it,
// reads to ThreadSanitizer as a race.
#pragma once

#include <opencv2/core/utility.hpp>

#if defined(__SANITIZE_THREAD__)
#define VARNIX_DEVELOP_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VARNIX_DEVELOP_TSAN 1
#endif
#endif
#if defined(VARNIX_DEVELOP_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace varnix::develop {

// What one thread did before Give() happens, for ThreadSanitizer, before what another does after Take().
class TsanHandOff {
 public:
#if defined(VARNIX_DEVELOP_TSAN)
  void Give() { __tsan_release(&point_); }
  void Take() { __tsan_acquire(&point_); }
#else
  void Give() {}
  void Take() {}
#endif

 private:
  char point_ = 0;  // its address names the hand-off
};

// Runs body(rows) on OpenCV's threads over parts of the rows [0, count); returns when every part has run.
template <typename Body>
void ParallelRows(int count, const Body& body) {
  // A loop object, not a lambda: OpenCV's wrapper of a lambda is read on the worker threads before the
  // lambda could announce that it started.
  class Loop final : public cv::ParallelLoopBody {
   public:
    explicit Loop(const Body& body) : body_(body) {}
    void operator()(const cv::Range& rows) const override {
      started.Take();
      body_(rows);
      finished.Give();
    }
    mutable TsanHandOff started;   // from the caller to every part
    mutable TsanHandOff finished;  // from every part to the caller

   private:
    const Body& body_;
  };
  Loop loop(body);
  loop.started.Give();
  cv::parallel_for_(cv::Range(0, count), loop);
  loop.finished.Take();
}

}  // namespace varnix::develop
