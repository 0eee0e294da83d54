// Tests of the sampler: node lists, starting log-probability, acceptance test
// (with Hastings terms), move kinds, adaptation phases and recording.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "engine/sampler.h"
#include "fakes.h"
#include "scripted_rng.h"

using tessel::DynamicStochastic;
using tessel::MCMCObject;
using tessel_test::FnDeterministic;
using tessel_test::FnLikelihood;
using tessel_test::ScriptedLikelihood;
using tessel_test::ScriptedRng;

namespace {

using Model = tessel::MCModel<ScriptedRng>;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Free scalar node that counts the sampler's calls into it.
class SpyNode : public DynamicStochastic<double> {
 public:
  explicit SpyNode(double& v) : DynamicStochastic<double>(v) {}
  void accept() override {
    ++single_accepts;
    DynamicStochastic<double>::accept();
  }
  void reject() override {
    ++single_rejects;
    DynamicStochastic<double>::reject();
  }
  void tune() override {
    ++tunes;
    DynamicStochastic<double>::tune();
  }
  int single_accepts = 0;
  int single_rejects = 0;
  int tunes = 0;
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

// Random source whose live instances are counted, to see it destroyed.
class CountingRng : public ScriptedRng {
 public:
  CountingRng() { ++live; }
  ~CountingRng() { --live; }
  static int live;
};
int CountingRng::live = 0;

}  // namespace

TEST(Sampler, SortsNodesIntoListsInModelOrder) {
  double a = 1.0, b = 2.0;
  arma::vec obs = {3.0};
  arma::mat det(1, 1, arma::fill::zeros);
  DynamicStochastic<double> free_a(a);
  tessel::Observed<arma::vec> observed(obs);
  FnDeterministic d(det, [](arma::mat&) {});
  DynamicStochastic<double> free_b(b);  // no functor bound
  auto* fa = new FnLikelihood([] { return -1.5; });
  auto* fo = new FnLikelihood([] { return -2.25; });
  free_a.likelihood_functor = fa;
  observed.likelihood_functor = fo;
  const std::vector<MCMCObject*> nodes = {&free_a, &observed, &d, &free_b};
  Model model(nodes);
  EXPECT_EQ(model.nodes, nodes);
  EXPECT_EQ(model.jumping_nodes,
            (std::vector<MCMCObject*>{&free_a, &d, &free_b}));
  EXPECT_EQ(model.deterministic_nodes, (std::vector<MCMCObject*>{&d}));
  EXPECT_EQ(model.logp_functors, (std::vector<tessel::Likelihiood*>{fa, fo}));
  EXPECT_EQ(model.logp_value, -3.75);
  EXPECT_EQ(model.accepted, 0.0);
  EXPECT_EQ(model.rejected, 0.0);
}

TEST(Sampler, StartingLogProbability) {
  struct Case {
    double start;
    bool refused;
  };
  const Case cases[] = {
      {-kInf, true}, {kNaN, false}, {kInf, false}, {-1e300, false}};
  for (const Case& c : cases) {
    double x = 0.0;
    DynamicStochastic<double> node(x);
    node.likelihood_functor = new FnLikelihood([&] { return c.start; });
    ASSERT_EQ(CountingRng::live, 0);
    try {
      tessel::MCModel<CountingRng> model({&node});
      EXPECT_FALSE(c.refused) << c.start;
      if (std::isnan(c.start)) {
        EXPECT_TRUE(std::isnan(model.logp_value));
      } else {
        EXPECT_EQ(model.logp_value, c.start);
      }
    } catch (const std::logic_error& e) {
      EXPECT_TRUE(c.refused) << c.start;
      EXPECT_STREQ(e.what(), "ERROR: cannot start from a logp of -Inf.");
    }
    // The random source goes with the sampler, also when construction fails.
    EXPECT_EQ(CountingRng::live, 0);
  }
  // Without any functor the model starts at 0 and never evaluates.
  double x = 0.0;
  DynamicStochastic<double> free_node(x);
  Model model({&free_node});
  EXPECT_EQ(model.logp_value, 0.0);
  EXPECT_TRUE(model.logp_functors.empty());
}

TEST(Sampler, NaNAndMinusInfinityRejectWithoutAUniformDraw) {
  for (double bad : {kNaN, -kInf}) {
    for (bool joint : {true, false}) {
      double x = 0.25;
      SpyNode node(x);
      auto* f = new ScriptedLikelihood({-1.0, bad});
      node.likelihood_functor = f;
      Model model({&node});
      model.rng.push_normals({0.7});  // no uniforms: a draw would throw
      if (joint) {
        model.sample(1, 0, 0, 1);
        EXPECT_EQ(model.rejected, 1.0);
        EXPECT_EQ(model.accepted, 0.0);
      } else {
        model.tune(1, 2);  // one single-node move, no tuning check
        EXPECT_EQ(node.single_rejects, 1);
      }
      EXPECT_EQ(x, 0.25) << bad;
      EXPECT_EQ(model.logp_value, -1.0) << bad;
      EXPECT_EQ(model.rng.normal_draws, 1);
      EXPECT_EQ(model.rng.uniform_draws, 0);
    }
  }
}

TEST(Sampler, InfiniteOrNaNStartAgainstLaterMoves) {
  struct Case {
    double start;
    double move1, move2;
    double accepted, rejected;
  };
  const Case cases[] = {
      // +Inf start: a finite move faces -Inf and is rejected; another +Inf
      // gives a NaN difference, which accepts.
      {kInf, -3.0, kInf, 1, 1},
      // NaN start: any non-NaN proposal differs by NaN and is accepted.
      {kNaN, -3.0, -3.5, 2, 0},
  };
  for (const Case& c : cases) {
    double x = 0.0;
    DynamicStochastic<double> node(x);
    node.likelihood_functor =
        new ScriptedLikelihood({c.start, c.move1, c.move2});
    Model model({&node});
    model.rng.push_normals({1.0, 2.0});
    model.rng.push_uniforms({0.5, 0.5});
    model.sample(2, 0, 0, 1);
    EXPECT_EQ(model.accepted, c.accepted) << c.start;
    EXPECT_EQ(model.rejected, c.rejected) << c.start;
    EXPECT_EQ(model.rng.uniform_draws, 2);
    // The last move was accepted in both cases.
    EXPECT_EQ(x, c.rejected == 1 ? 2.0 : 3.0);
  }
}

TEST(Sampler, HastingsTermDecidesSingleNodeMoves) {
  // Node 1 on [0, inf): 0.5 -> 1.0, term log Phi(0.5) - log Phi(1).
  // Node 2 on (0, 1): 0.9 -> 0.7, term from the interval masses.
  // Each single-node move is judged with its own node's term only.
  const double h1 = -0.19619263626520664;
  const double h2 = -0.055172200768936364;
  const double t1 = (-1.0 - -0.5) + h1;  // lp = -x + y
  const double t2 = (0.7 - 0.9) + h2;
  for (double side1 : {-1.0, 1.0}) {
    for (double side2 : {-1.0, 1.0}) {
      double x = 0.5, y = 0.9;
      tessel_test::PositiveNode n1(x);
      tessel_test::IntervalNode n2(y, 0.0, 1.0);
      n1.likelihood_functor = new FnLikelihood([&] { return -x + y; });
      Model model({&n1, &n2});
      model.rng.push_normals({0.5, -0.2});
      model.rng.push_uniforms(
          {std::exp(t1 + side1 * 1e-9), std::exp(t2 + side2 * 1e-9)});
      model.tune(1, 2);
      EXPECT_EQ(x, side1 < 0 ? 1.0 : 0.5) << side1 << " " << side2;
      EXPECT_DOUBLE_EQ(y, side2 < 0 ? 0.7 : 0.9) << side1 << " " << side2;
    }
  }
}

TEST(Sampler, HastingsTermsOfAJointMoveAreSummed) {
  const double h = -0.19619263626520664 + -0.055172200768936364;
  const double threshold = (-0.3 - 0.4) + h;
  for (double side : {-1.0, 1.0}) {
    double x = 0.5, y = 0.9;
    tessel_test::PositiveNode n1(x);
    tessel_test::IntervalNode n2(y, 0.0, 1.0);
    n1.likelihood_functor = new FnLikelihood([&] { return -x + y; });
    Model model({&n1, &n2});
    model.rng.push_normals({0.5, -0.2});
    model.rng.push_uniforms({std::exp(threshold + side * 1e-9)});
    model.sample(1, 0, 0, 1);
    EXPECT_EQ(model.accepted, side < 0 ? 1.0 : 0.0);
    EXPECT_EQ(x, side < 0 ? 1.0 : 0.5);
    EXPECT_DOUBLE_EQ(y, side < 0 ? 0.7 : 0.9);
  }
}

TEST(Sampler, SingleNodeMovesRestoreOnlyTheMovedNode) {
  // Nodes a, d = a + b, b. The functor records d at every evaluation.
  arma::mat d(1, 1, arma::fill::zeros);
  double a = 1.0, b = 10.0;
  std::vector<double> seen;
  std::deque<double> lps = {0.0, kNaN, 0.0, kNaN};
  DynamicStochastic<double> na(a), nb(b);
  FnDeterministic nd(d, [&](arma::mat& v) { v(0) = a + b; });
  na.likelihood_functor = new FnLikelihood([&] {
    seen.push_back(d(0));
    const double lp = lps.front();
    lps.pop_front();
    return lp;
  });
  Model model({&na, &nd, &nb});
  model.rng.push_normals({0.5, 0.25});
  model.rng.push_uniforms({0.5});
  model.tune(1, 2);
  // The moves of a and b are rejected and only the moved node goes back: d
  // keeps the value computed from the proposal until it is recomputed.
  EXPECT_EQ(seen, (std::vector<double>{0.0, 11.5, 11.0, 11.25}));
  EXPECT_EQ(a, 1.0);
  EXPECT_EQ(b, 10.0);
  EXPECT_EQ(d(0), 11.25);
  EXPECT_EQ(nd.jumps, 1 + 3);  // as the moved node, and after every move
  EXPECT_EQ(model.rng.uniform_draws, 1);
}

TEST(Sampler, JointMoveRecomputesInListOrderAndRevertsEveryNode) {
  for (bool accepted : {true, false}) {
    arma::mat d(1, 1);
    d(0) = -1.0;
    double a = 1.0, b = 10.0;
    std::vector<double> seen;
    DynamicStochastic<double> na(a), nb(b);
    FnDeterministic nd(d, [&](arma::mat& v) { v(0) = a + b; });
    na.likelihood_functor =
        new ScriptedLikelihood({0.0, accepted ? 0.0 : kNaN});
    nb.likelihood_functor = new FnLikelihood([&] {
      seen.push_back(d(0));
      return 0.0;
    });
    Model model({&na, &nd, &nb});
    model.rng.push_normals({0.5, 0.25});
    model.rng.push_uniforms({0.5});
    model.sample(1, 0, 0, 1);
    // d sees the new a and the old b.
    EXPECT_EQ(seen, (std::vector<double>{-1.0, 11.5}));
    EXPECT_EQ(a, accepted ? 1.5 : 1.0);
    EXPECT_EQ(b, accepted ? 10.25 : 10.0);
    EXPECT_EQ(d(0), accepted ? 11.5 : -1.0);
  }
}

TEST(Sampler, AdaptationPhasesAndTuningStep) {
  // Every move is accepted (steps of 0, lp constant), so each per-node check
  // multiplies the scale by 1 + (1 - 0.5) and each joint check by 1.05.
  struct Case {
    int adapt;
    int node_tunes;  // adapt / tuning_step when the per-node phase runs
    int single_moves;
    int joint_checks;
    double counters;  // joint moves still counted when sampling ends
    long long moves;  // joint moves plus single-node moves
  };
  const int iterations = 20;
  const Case cases[] = {
      {0, 0, 0, 0, 20, 20},
      {-5, 0, 0, 0, 20, 20},
      {150, 0, 0, 150, 20, 170},         // tuning_step 1, no per-node phase
      {1000, 100, 1000, 100, 20, 2020},  // tuning_step 10
      {1234, 102, 1234, 102, 30, 2488},  // tuning_step 12, 10 left over
  };
  for (const Case& c : cases) {
    double x = 0.0;
    SpyNode node(x);
    node.likelihood_functor = new FnLikelihood([] { return -2.0; });
    Model model({&node});
    model.rng.repeat(0.0, 0.5);
    CountingMonitor monitor;
    model.monitor = &monitor;
    model.sample(iterations, 0, c.adapt, 1);
    EXPECT_EQ(node.tunes, c.node_tunes) << c.adapt;
    EXPECT_EQ(node.single_accepts, c.single_moves) << c.adapt;
    const double scale =
        std::pow(1.5, c.node_tunes) * std::pow(1.05, c.joint_checks);
    EXPECT_NEAR(node.getScale() / scale, 1.0, 1e-12) << c.adapt;
    EXPECT_EQ(model.accepted, c.counters) << c.adapt;
    EXPECT_EQ(model.rejected, 0.0) << c.adapt;
    EXPECT_EQ(model.acceptance_ratio(), 1.0);
    EXPECT_EQ(model.rng.uniform_draws, c.moves) << c.adapt;
    // One node: a round of single-node moves is one move.
    EXPECT_EQ(monitor.total, c.moves) << c.adapt;
    EXPECT_EQ(monitor.steps, c.moves) << c.adapt;
    EXPECT_TRUE(monitor.ended);
    EXPECT_EQ(node.history.size(), static_cast<size_t>(iterations));
  }
}

TEST(Sampler, JointTuningIsStrictAtTargetPlusMinusOneTenth) {
  // 13 free elements in a vector and a scalar make the target exactly 0.25;
  // the deterministic and observed nodes do not count.
  struct Case {
    int accepted_of_20;
    double factor;
  };
  const Case cases[] = {
      {3, 1.0},    // ar 0.15: d is exactly -0.1
      {7, 1.0},    // ar 0.35: d is 0.1 as near as doubles allow
      {2, 0.985},  // d -0.15
      {8, 1.015},  // d 0.15
  };
  for (const Case& c : cases) {
    arma::vec v(12, arma::fill::zeros);
    double s = 0.0;
    arma::mat det(2, 3, arma::fill::zeros);
    arma::vec obs = {1.0};
    DynamicStochastic<arma::vec> nv(v);
    DynamicStochastic<double> ns(s);
    FnDeterministic nd(det, [](arma::mat&) {});
    tessel::Observed<arma::vec> no(obs);
    auto* f = new ScriptedLikelihood({0.0});
    for (int i = 0; i < 20; ++i) f->push({i < c.accepted_of_20 ? 0.0 : kNaN});
    nv.likelihood_functor = f;
    Model model({&nv, &nd, &ns, &no});
    model.rng.repeat(0.0, 0.5);
    nv.setScale(2.0);
    ns.setScale(3.0);
    model.tune_global(20, 20);
    EXPECT_NEAR(nv.getScale(), 2.0 * c.factor, 1e-14) << c.accepted_of_20;
    EXPECT_NEAR(ns.getScale(), 3.0 * c.factor, 1e-14) << c.accepted_of_20;
    EXPECT_EQ(model.accepted, 0.0);
    EXPECT_EQ(model.rejected, 0.0);
  }
}

TEST(Sampler, RecordsAfterBurnInAtMultiplesOfThin) {
  // Steps of 1 always accepted: the free node holds i after move i.
  double x = 0.0;
  arma::mat d(1, 1, arma::fill::zeros);
  arma::vec obs = {1.0};
  DynamicStochastic<double> node(x);
  FnDeterministic nd(d, [&](arma::mat& v) { v(0) = 10 * x; });
  tessel::Observed<arma::vec> no(obs);
  node.likelihood_functor = new FnLikelihood([] { return 0.0; });
  Model model({&node, &nd, &no});
  model.rng.repeat(1.0, 0.5);
  model.sample(10, 5, 0, 2);
  EXPECT_EQ(std::vector<double>(node.history.begin(), node.history.end()),
            (std::vector<double>{6, 8, 10, 12, 14}));
  std::vector<double> det_history;
  for (const arma::mat& m : nd.history) det_history.push_back(m(0));
  EXPECT_EQ(det_history, (std::vector<double>{60, 80, 100, 120, 140}));
  EXPECT_TRUE(no.history.empty());
  EXPECT_EQ(model.accepted, 15.0);
}

TEST(Sampler, DeterministicOnlyModelRecordsEveryValue) {
  arma::mat d(2, 1, arma::fill::zeros);
  int calls = 0;
  FnDeterministic nd(d, [&](arma::mat& v) {
    ++calls;
    v(0) = calls;
    v(1) = -calls;
  });
  Model model({&nd});
  EXPECT_EQ(model.logp_value, 0.0);
  model.rng.repeat(0.0, 0.999);
  model.sample(6, 2, 0, 2);
  ASSERT_EQ(nd.history.size(), 3u);
  std::vector<double> firsts;
  for (const arma::mat& m : nd.history) {
    firsts.push_back(m(0));
    EXPECT_EQ(m(1), -m(0));
  }
  EXPECT_EQ(firsts, (std::vector<double>{4, 6, 8}));
  EXPECT_EQ(model.accepted, 8.0);
  EXPECT_EQ(model.acceptance_ratio(), 1.0);
  EXPECT_EQ(model.logp_value, 0.0);
}

TEST(Sampler, IterationsNotAMultipleOfThinFailBeforeAnyMove) {
  double x = 0.5;
  DynamicStochastic<double> node(x);
  node.likelihood_functor = new FnLikelihood([] { return 0.0; });
  Model model({&node});
  model.rng.repeat(1.0, 0.5);
  try {
    model.sample(10, 0, 1000, 3);
    FAIL() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "ERROR: interations not a multiple of thin.");
  }
  EXPECT_EQ(model.rng.normal_draws, 0);
  EXPECT_EQ(model.rng.uniform_draws, 0);
  EXPECT_EQ(x, 0.5);
  EXPECT_TRUE(node.history.empty());
}

TEST(Sampler, FunctorErrorsEndTheRun) {
  double x = 0.0;
  DynamicStochastic<double> node(x);
  int calls = 0;
  node.likelihood_functor = new FnLikelihood([&]() -> double {
    if (++calls == 3) throw std::logic_error("subtraction: incompatible sizes");
    return 0.0;
  });
  tessel::MCModel<CountingRng> model({&node});
  model.rng.repeat(0.1, 0.5);
  EXPECT_THROW(model.sample(5, 0, 0, 1), std::logic_error);
  EXPECT_EQ(node.history.size(), 1u);
  // The failing move's proposal was undone: x holds the last accepted state.
  EXPECT_DOUBLE_EQ(x, node.history.back());
}

TEST(Sampler, AFailingSingleNodeMoveRestoresTheMovedNode) {
  double x = 0.5;
  DynamicStochastic<double> node(x);
  int calls = 0;
  node.likelihood_functor = new FnLikelihood([&]() -> double {
    if (++calls == 2) throw std::runtime_error("numeric overflow");
    return 0.0;
  });
  Model model({&node});
  model.rng.repeat(0.3, 0.5);
  EXPECT_THROW(model.sample(0, 0, 200, 1), std::runtime_error);
  EXPECT_DOUBLE_EQ(x, 0.5);
}

TEST(Sampler, AFailedMoveLeavesDeterministicNodesAgreeingWithTheState) {
  // Nodes a, d = 2 a, b (b, d, a in the last case); d is also moved as a
  // node of its own. A rejected move of a leaves d computed from a's
  // proposal (it is recomputed before it is read); a failure after that
  // must not leave such a value behind.
  struct Case {
    const char* name;
    std::deque<double> lps;  // log-densities in evaluation order; NaN rejects
    int fail_at;             // evaluation that throws (1 = starting value)
  };
  const std::vector<Case> cases = {
      {"the deterministic node's own move fails", {0.0, kNaN}, 3},
      {"the next free node's move fails", {0.0, kNaN, 0.0}, 4},
      {"the first joint move after a rejection fails",
       {0.0, kNaN, kNaN, kNaN},
       5},
  };
  for (const Case& c : cases) {
    arma::mat d(1, 1);
    double a = 1.0, b = 0.0;
    d(0) = 2 * a;
    DynamicStochastic<double> na(a), nb(b);
    FnDeterministic nd(d, [&](arma::mat& v) { v(0) = 2 * a; });
    std::deque<double> lps = c.lps;
    int calls = 0;
    na.likelihood_functor = new FnLikelihood([&]() -> double {
      if (++calls == c.fail_at) throw std::logic_error("kernel failure");
      const double lp = lps.front();
      lps.pop_front();
      return lp;
    });
    const bool joint = c.fail_at == 5;
    Model model(joint ? std::vector<MCMCObject*>{&nb, &nd, &na}
                      : std::vector<MCMCObject*>{&na, &nd, &nb});
    model.rng.repeat(0.5, 0.5);
    if (joint) {
      // one round of single-node moves, all rejected, then a joint move
      EXPECT_NO_THROW(model.tune(1, 2)) << c.name;
      EXPECT_THROW(model.tune_global(1, 1), std::logic_error) << c.name;
    } else {
      EXPECT_THROW(model.tune(1, 2), std::logic_error) << c.name;
    }
    EXPECT_EQ(a, 1.0) << c.name;
    EXPECT_EQ(b, 0.0) << c.name;
    EXPECT_EQ(d(0), 2 * a) << c.name;
  }
}

TEST(Sampler, RecoveringFromAFailureDrawsNothing) {
  // The failure path recomputes deterministic nodes without touching the
  // random stream: the draws are those of the failed move only.
  arma::mat d(1, 1);
  double a = 1.0;
  d(0) = a;
  DynamicStochastic<double> na(a);
  FnDeterministic nd(d, [&](arma::mat& v) { v(0) = a; });
  int calls = 0;
  na.likelihood_functor = new FnLikelihood([&]() -> double {
    if (++calls == 2) throw std::logic_error("kernel failure");
    return 0.0;
  });
  Model model({&na, &nd});
  model.rng.push_normals({0.5});
  EXPECT_THROW(model.tune(1, 2), std::logic_error);
  EXPECT_EQ(model.rng.normal_draws, 1);
  EXPECT_EQ(model.rng.uniform_draws, 0);
  EXPECT_EQ(d(0), 1.0);
}
