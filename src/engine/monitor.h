// monitor.h: a hook the sampler calls once per iteration, for progress and
// interrupts.
#ifndef TESSEL_ENGINE_MONITOR_H
#define TESSEL_ENGINE_MONITOR_H

namespace tessel {

/// Observer of the sampler's progress. It must not touch the random stream;
/// it may throw to abandon the run (the sampler is exception safe).
class Monitor {
 public:
  virtual ~Monitor() {}
  /// Called once before the first iteration with the number of iterations
  /// of all phases together.
  virtual void begin(long long total) = 0;
  /// Called after every iteration of every phase.
  virtual void step() = 0;
  /// Called once after the last iteration.
  virtual void end() = 0;
};

}  // namespace tessel

#endif
