// run_monitor.cpp: RunMonitor over RcppProgress.
#include "bridge/run_monitor.h"

#include <progress.hpp>

namespace {
// Interrupt checks cost a context switch in R; a few hundred iterations
// apart keeps them invisible in the run time and prompt for the user.
constexpr unsigned kCheckEvery = 128;
RunMonitor* innermost = nullptr;
}  // namespace

struct RunMonitor::Bar {
  Bar(long long total, bool display)
      : progress(static_cast<unsigned long>(total < 0 ? 0 : total), display) {}
  Progress progress;
};

RunMonitor::RunMonitor(bool display)
    : display_(display), counter_(0), stop_(false), outer_(innermost) {
  innermost = this;
}

RunMonitor::~RunMonitor() { innermost = outer_; }

bool RunMonitor::requestStop() {
  if (innermost == nullptr) return false;
  innermost->stop_ = true;
  return true;
}

void RunMonitor::begin(long long total) { bar_.reset(new Bar(total, display_)); }

void RunMonitor::step() {
  if (display_ && bar_) bar_->progress.increment();
  if (stop_) throw RunInterrupted();
  if (++counter_ % kCheckEvery == 0 && Progress::check_abort())
    throw RunInterrupted();
}

void RunMonitor::end() { bar_.reset(); }
