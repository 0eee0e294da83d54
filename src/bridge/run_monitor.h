// run_monitor.h: progress bar and interrupt checks for a native run.
#ifndef TESSEL_BRIDGE_RUN_MONITOR_H
#define TESSEL_BRIDGE_RUN_MONITOR_H

#include <memory>

#include "bridge/r_headers.h"
#include "engine/monitor.h"

/// Thrown when the user interrupts a run; the entry point re-raises the
/// interrupt in R once everything is released.
struct RunInterrupted {};

/// Shows an optional progress bar and checks for the user's interrupt every
/// few iterations. Neither touches R's random stream. Monitors nest: a run
/// started while another shows its bar shows none. An interrupt or an R
/// error raised by the check leaves step() as Rcpp::LongjumpException.
class RunMonitor : public tessel::Monitor {
 public:
  explicit RunMonitor(bool display);
  ~RunMonitor() override;
  void begin(long long total) override;
  void step() override;
  void end() override;

  /// Asks the innermost live monitor to end its run at its next step, as an
  /// interrupt does. False when no run is live.
  static bool requestStop();

 private:
  struct Bar;
  bool display_;
  unsigned counter_;
  std::unique_ptr<Bar> bar_;
  bool stop_;
  RunMonitor* outer_;  // monitors nest with the runs that own them
};

#endif
