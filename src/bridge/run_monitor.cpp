// run_monitor.cpp: RunMonitor over RcppProgress.
#include "bridge/run_monitor.h"

#include <R_ext/Utils.h>

#include <progress.hpp>

#include "bridge/eval.h"

namespace {
// Interrupt checks cost a context switch in R; a few hundred iterations
// apart keeps them invisible in the run time and prompt for the user.
constexpr unsigned kCheckEvery = 128;

// The progress library keeps one bar per process, and a second one would
// delete the first: a run started from R code that another run calls back
// shows no bar of its own.
bool bar_in_use = false;
// The run a stop request is for: runs nest through R callbacks.
RunMonitor* innermost = nullptr;
}  // namespace

// The library's bar, except that a run that stops early (an error, an
// interrupt) leaves it where it stopped instead of filling it up.
class StoppableBar : public ProgressBar {
 public:
  void display() override { bar_.display(); }
  void update(float progress) override {
    if (!stopped_) bar_.update(progress);
  }
  void end_display() override {
    if (stopped_) {
      REprintf("\n");
    } else {
      bar_.end_display();
    }
  }
  void stop() { stopped_ = true; }

 private:
  SimpleProgressBar bar_;
  bool stopped_ = false;
};

struct RunMonitor::Bar {
  explicit Bar(long long total)
      : progress(static_cast<unsigned long>(total < 0 ? 0 : total), true,
                 look) {}
  StoppableBar look;  // outlives progress, which draws through it
  Progress progress;
};

RunMonitor::RunMonitor(bool display)
    : display_(display), counter_(0), stop_(false), outer_(innermost) {
  innermost = this;
}

// Reached without end() when the run stops early.
RunMonitor::~RunMonitor() {
  if (bar_) bar_->look.stop();
  end();
  innermost = outer_;
}

bool RunMonitor::requestStop() {
  if (innermost == nullptr) return false;
  innermost->stop_ = true;
  return true;
}

void RunMonitor::begin(long long total) {
  if (!display_ || bar_ || bar_in_use) return;
  bar_.reset(new Bar(total));
  bar_in_use = true;
}

void RunMonitor::step() {
  if (bar_) bar_->progress.increment();
  if (stop_) throw RunInterrupted();
  // R's own check, so that an interrupt, or an elapsed time limit set with
  // setTimeLimit(), reaches R as the condition R raises for it.
  if (++counter_ % kCheckEvery == 0) callProtected(&R_CheckUserInterrupt);
}

void RunMonitor::end() {
  if (!bar_) return;
  bar_.reset();
  bar_in_use = false;
}
