// The sweep sampler: adaptation then a frozen kernel, recording with
// thinning, the start and thin checks, the monitor, and the blanket.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/blanket.h"
#include "engine/sweep_sampler.h"
#include "fakes.h"
#include "scripted_rng.h"

using tessel::Blanket;
using tessel::SweepSampler;
using tessel::Update;
using tessel_test::FnDeterministic;
using tessel_test::FnLikelihood;
using tessel_test::ScriptedRng;

namespace {

// Adds one to its value per step and logs what the sampler asked of it.
class LogUpdate : public Update {
 public:
  LogUpdate(double& x, std::string& log) : x_(x), log_(log) {}
  void step(tessel::RngBase&, bool adapting) override {
    x_ += 1;
    log_ += adapting ? "a" : "s";
  }
  void freeze() override { log_ += "|"; }

 private:
  double& x_;
  std::string& log_;
};

class CountingMonitor : public tessel::Monitor {
 public:
  void begin(long long n) override { total = n; }
  void step() override { ++steps; }
  void end() override { ended = true; }
  long long total = -1;
  long long steps = 0;
  bool ended = false;
};

TEST(SweepSampler, AdaptsThenFreezesOnceThenRecordsEveryThinthSweep) {
  double x = 0;
  tessel::DynamicStochastic<double> node(x);
  std::string log;
  std::vector<std::unique_ptr<Update> > updates;
  updates.emplace_back(new LogUpdate(x, log));
  SweepSampler<ScriptedRng> sampler(std::move(updates), {&node}, {});
  CountingMonitor monitor;
  sampler.monitor = &monitor;
  sampler.sample(10, 5, 3, 2);
  EXPECT_EQ(log, "aaa|sssssssssssssss");
  // recorded after sweeps 7, 9, ..., 15 of the fixed kernel: every second
  // one after burn-in, ending on the last
  const std::vector<double> expected = {3 + 7, 3 + 9, 3 + 11, 3 + 13, 3 + 15};
  EXPECT_EQ(std::vector<double>(node.history.begin(), node.history.end()),
            expected);
  EXPECT_EQ(monitor.total, 18);
  EXPECT_EQ(monitor.steps, 18);
  EXPECT_TRUE(monitor.ended);
}

// A run writes its draws straight into memory given beforehand (the trace
// it returns), and a node switched off records nothing; an interrupt
// thrown by the monitor leaves the draws kept so far in place.
class StopAfter : public tessel::Monitor {
 public:
  explicit StopAfter(long long n) : left(n) {}
  void begin(long long) override {}
  void step() override {
    if (--left == 0) throw std::runtime_error("stop");
  }
  void end() override {}
  long long left;
};

TEST(SweepSampler, RecordsIntoAttachedMemoryAndSkipsNodesSwitchedOff) {
  for (long long stop_after : {0LL, 7LL}) {
    double x = 0, y = 0;
    tessel::DynamicStochastic<double> kept(x), skipped(y);
    skipped.save_history = false;
    std::string log;
    std::vector<std::unique_ptr<Update> > updates;
    updates.emplace_back(new LogUpdate(x, log));
    updates.emplace_back(new LogUpdate(y, log));
    std::vector<double> memory(4, -1.0);
    kept.history.store.attach(memory.data(), 4, 1, 1, nullptr);
    SweepSampler<ScriptedRng> sampler(std::move(updates), {&kept, &skipped},
                                      {});
    StopAfter monitor(stop_after);
    if (stop_after > 0) sampler.monitor = &monitor;
    // sweeps 1..8, every second one recorded; a stop after sweep 7 keeps 3
    if (stop_after > 0) {
      EXPECT_THROW(sampler.sample(8, 0, 0, 2), std::runtime_error);
      EXPECT_EQ(memory, (std::vector<double>{2, 4, 6, -1}));
      EXPECT_EQ(kept.history.size(), 3u);
    } else {
      sampler.sample(8, 0, 0, 2);
      EXPECT_EQ(memory, (std::vector<double>{2, 4, 6, 8}));
      EXPECT_EQ(kept.history.size(), 4u);
    }
    EXPECT_TRUE(skipped.history.empty());
  }
}

TEST(SweepSampler, RefusesAnImpossibleStartAndAThinThatDoesNotDivide) {
  FnLikelihood impossible([] { return -HUGE_VAL; });
  std::vector<std::unique_ptr<Update> > none;
  try {
    SweepSampler<ScriptedRng> sampler(std::move(none), {}, {&impossible});
    FAIL() << "started from -Inf";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "ERROR: cannot start from a logp of -Inf.");
  }
  std::vector<std::unique_ptr<Update> > more;
  SweepSampler<ScriptedRng> sampler(std::move(more), {}, {});
  try {
    sampler.sample(10, 0, 0, 3);
    FAIL() << "thin accepted";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "ERROR: interations not a multiple of thin.");
  }
}

TEST(Blanket, RestoresTheNodeAndEveryDescendantAndSumsOnlyItsTerms) {
  double x = 1.0;
  tessel::DynamicStochastic<double> node(x);
  arma::mat a(1, 1), b(1, 1);
  std::string order;
  FnDeterministic first(a, [&](arma::mat& v) {
    v(0, 0) = x + 1;
    order += "1";
  });
  FnDeterministic second(b, [&](arma::mat& v) {
    v(0, 0) = 2 * a(0, 0);
    order += "2";
  });
  FnLikelihood mine([&] { return -x; });
  FnLikelihood child([&] { return -b(0, 0); });
  Blanket blanket(&node, {&first, &second}, {&mine, &child});
  ScriptedRng rng;
  blanket.refresh(rng);
  EXPECT_EQ(order, "12");
  EXPECT_DOUBLE_EQ(blanket.logp(), -1.0 - 4.0);
  blanket.preserve();
  x = 5.0;
  blanket.refresh(rng);
  EXPECT_DOUBLE_EQ(b(0, 0), 12.0);
  blanket.revert();
  EXPECT_DOUBLE_EQ(x, 1.0);
  EXPECT_DOUBLE_EQ(a(0, 0), 2.0);
  EXPECT_DOUBLE_EQ(b(0, 0), 4.0);
  EXPECT_EQ(order, "1212");  // reverting recomputes nothing
}

}  // namespace

// The check hook sees every update of the first checked sweeps, across the
// end of adaptation, and no later one; a throw from it ends the run there.
TEST(SweepSampler, CallsTheCheckAfterEachUpdateOfTheFirstSweepsOnly) {
  double x = 0, z = 0;
  tessel::DynamicStochastic<double> node(x);
  std::string log;
  std::vector<std::unique_ptr<Update> > updates;
  updates.emplace_back(new LogUpdate(x, log));
  updates.emplace_back(new LogUpdate(z, log));
  SweepSampler<ScriptedRng> sampler(std::move(updates), {&node}, {});
  sampler.after_update = [&](std::size_t k, tessel::RngBase&) {
    log += std::to_string(k);
  };
  sampler.checked_sweeps = 3;
  sampler.sample(4, 0, 2, 1);
  EXPECT_EQ(log, "a0a1a0a1||s0s1ssssss");

  log.clear();
  sampler.after_update = [&](std::size_t k, tessel::RngBase&) {
    if (k == 1) throw std::logic_error("hidden");
  };
  EXPECT_THROW(sampler.sample(4, 0, 0, 1), std::logic_error);
  EXPECT_EQ(log, "||ss");
}
