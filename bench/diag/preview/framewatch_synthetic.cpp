// Reports a few seconds of synthetic preview requests (about 60 a second, the way the editor host
// reports a drag) to Framewatch, and prints the window lines. With VARNIX_PREVIEW_PERF_LOG set the
// lines are also appended to that file.
//
//   framewatch_synthetic [seconds]     (1 to 60, default 3)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "diag/preview/framewatch.h"

namespace {

using namespace varnix::diag;
using std::chrono::microseconds;

// Deterministic work lengths: a small linear congruential sequence.
class Jitter {
 public:
  // Advances a 64-bit linear congruential state and maps its top 31 bits into [low, high]
  // inclusive by modulo. Between(200, 600) picks among 401 values. The fixed seed makes every run
  // repeat the same sequence.
  int Between(int low, int high) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return low + static_cast<int>((state_ >> 33) % static_cast<uint64_t>(high - low + 1));
  }

 private:
  uint64_t state_ = 42;
};

// Sleeps rather than computes, so time passes with little CPU use.
void Work(int micros) { std::this_thread::sleep_for(microseconds(micros)); }

// Binds the id so that the following Begin/End calls attach to this request. The pass and substage
// nest inside the Process stage and close in reverse order before the binding is cleared.
void Develop(uint64_t id, int demosaic_us, Jitter& jitter) {
  Framewatch::BindCurrentRequest(id);
  Framewatch::BeginCpu(PreviewCpuStage::Apply);
  Work(jitter.Between(200, 600));
  Framewatch::EndCpu(PreviewCpuStage::Apply);
  Framewatch::BeginCpu(PreviewCpuStage::Process);
  Framewatch::BeginPass("demosaic", PreviewPassKind::Demosaic, 0, "neural");
  Framewatch::BeginSubStage(PreviewSubStageKind::Demosaic);
  Work(demosaic_us);
  Framewatch::EndSubStage();
  // The reported GPU duration is derived from the sleep, so 2000 us of demosaic reports 1,400,000.
  Framewatch::NoteGpuDuration(id, 0, true, 0, demosaic_us * 700, PreviewGpuTimeStatus::Measured);
  Framewatch::EndPass();
  Framewatch::BeginPass("lens", PreviewPassKind::Lens, 0, "");
  Work(jitter.Between(300, 900));
  Framewatch::EndPass();
  Framewatch::EndCpu(PreviewCpuStage::Process);
  PreviewDevelopDecodeParams develop;
  develop.decode_res = PreviewDecodeRes::Quarter;
  develop.cfa_kind = PreviewCfaKind::Bayer;
  develop.demosaic_method = PreviewDemosaicMethod::NeuralEngine;
  develop.decoded_width = 1536;
  develop.decoded_height = 1024;
  Framewatch::NoteDevelopDecode(develop);
  Framewatch::NoteRenderExtent(1536, 1024);
  PreviewResourceSnapshot resources;
  // 1536*1024 pixels at 16 bytes each is 25,165,824 bytes, and the peak is three times that.
  resources.texture_bytes = 1536ULL * 1024 * 16;
  resources.peak_bytes = resources.texture_bytes * 3;
  resources.allocation_count = 9;
  Framewatch::NoteResourceSnapshot(resources);
  Framewatch::ClearCurrentRequest();
}

}  // namespace

int main(int argc, char** argv) {
  // atoi yields 0 for non-numeric text, which the range check then rejects.
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  if (argc > 2 || seconds < 1 || seconds > 60) {
    std::fprintf(stderr, "usage: framewatch_synthetic [seconds from 1 to 60]\n");
    return 2;
  }
  Framewatch::Initialize();
  Jitter jitter;
  // 16667 us is about 1/60 s. Because next advances by a fixed period, pacing does not drift, and
  // a frame that overruns makes the next sleep_until return at once.
  const auto frame = microseconds(16667);
  auto next = std::chrono::steady_clock::now();
  const int frames = seconds * 60;
  for (int n = 1; n <= frames; ++n) {
    const auto id = static_cast<uint64_t>(n);
    const int64_t input = Framewatch::NowNs();
    Framewatch::NoteSubmit(id, PreviewFrameRole::InteractivePrimary, PreviewQuality::Interactive, "drag", true);
    Framewatch::NoteInputTimes(id, id, input, input, input, input);
    Framewatch::NoteScheduled(id);
    // Every ninth request (9, 18, ...) ends coalesced, without worker, develop or display events.
    if (n % 9 == 0) {  // a newer drag position arrived first
      Framewatch::NoteTerminal(id, PreviewTerminalOutcome::Coalesced, "newer input");
    } else {
      Work(jitter.Between(100, 400));
      Framewatch::NoteWorkerStart(id);
      // The middle second renders a heavier setting.
      const bool heavy = n > frames / 3 && n <= 2 * frames / 3;
      Develop(id, heavy ? jitter.Between(6000, 11000) : jitter.Between(1500, 4000), jitter);
      Framewatch::NoteProducerReady(id);
      Framewatch::NotePresentWake(id);
      Work(jitter.Between(100, 300));
      Framewatch::NoteGuiUpdate();
      Framewatch::NoteRenderEnter();
      Framewatch::NoteImported(id);
      Work(jitter.Between(200, 500));
      Framewatch::NoteFrameEnd();
      Framewatch::NoteFrameSwapped();
    }
    next += frame;
    std::this_thread::sleep_until(next);
  }
  Framewatch::FlushWriter();
  std::fputs(Framewatch::WrittenLog().c_str(), stdout);
  Framewatch::Shutdown();
  return 0;
}
