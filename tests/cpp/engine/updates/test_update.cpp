// Adaptation of slice widths and walk scales: one step moves a scale by a
// factor of at most e, and no scale leaves e^-30 to e^30, however far a
// step asks to go.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <vector>

#include "engine/transform.h"
#include "engine/updates/block_walk.h"
#include "engine/updates/elementwise_slice.h"
#include "engine/updates/elementwise_walk.h"
#include "engine/updates/lattice_slice.h"
#include "engine/updates/slice.h"
#include "fakes.h"
#include "scripted_rng.h"

using tessel::Blanket;
using tessel::ElementTerm;
using tessel::Transform;
using tessel_test::FnElements;
using tessel_test::FnLikelihood;
using tessel_test::ScriptedRng;

namespace {

double tuned(const tessel::Update& update, const char* name) {
  for (const tessel::TunedPart& part : update.tuned_state())
    if (part.name == name) return part.values[0];
  ADD_FAILURE() << "no tuned part " << name;
  return NAN;
}

const double e = std::exp(1.0);

TEST(Adaptation, ALongSteppingOutWidensASliceByAtMostE) {
  // A flat density: with uniforms of 0.5 the interval steps out all 63
  // widths on each side it may, which once asked for a factor e^31.5.
  double x = 0.0, furthest = 0.0;
  tessel::DynamicStochastic<double> node(x);
  FnLikelihood flat([&] {
    furthest = std::max(furthest, std::fabs(x));
    return 0.0;
  });
  tessel::SliceUpdate slice(Blanket(&node, {}, {&flat}), &x, 1, Transform());
  ScriptedRng rng;
  rng.repeat(0.0, 0.5);
  slice.step(rng, true);
  EXPECT_DOUBLE_EQ(slice.width(0), e);
  // the second step reaches 64 widths of e, not 64 of e^31.5 (1e15)
  slice.step(rng, true);
  EXPECT_LT(furthest, 64 * e);
  for (int i = 0; i < 2000; ++i) slice.step(rng, true);
  EXPECT_DOUBLE_EQ(slice.width(0), std::exp(30.0));
  EXPECT_TRUE(std::isfinite(x));
}

TEST(Adaptation, AShrinkageThatGivesUpNarrowsASliceByAtMostE) {
  // Only the start is inside the slice: 200 shrinks, then the point stays;
  // that asked for a factor e^-100.
  double x = 0.0;
  tessel::DynamicStochastic<double> node(x);
  FnLikelihood point([&] { return x == 0.0 ? 0.0 : -HUGE_VAL; });
  tessel::SliceUpdate slice(Blanket(&node, {}, {&point}), &x, 1, Transform());
  // y, the interval's offset, the split of the budget, then the trials:
  // each lands right of the start and shrinks the right end
  std::deque<double> uniforms = {0.5, 0.3, 0.3};
  uniforms.insert(uniforms.end(), 200, 0.9);
  ScriptedRng rng({}, uniforms);
  slice.step(rng, true);
  EXPECT_DOUBLE_EQ(x, 0.0);
  EXPECT_DOUBLE_EQ(slice.width(0), 1.0 / e);
}

TEST(Adaptation, ElementwiseAndLatticeSlicesWidenByAtMostE) {
  {
    arma::vec v(2, arma::fill::zeros);
    tessel::DynamicStochastic<arma::vec> node(v);
    FnElements flat(2, [](arma::uword) { return 0.0; });
    std::vector<ElementTerm> terms = {{&flat, {0, 1}}};
    tessel::ElementwiseSlice slice(Blanket(&node, {}, {&flat}), v.memptr(), 2,
                                   Transform(), {0, 1}, terms);
    ScriptedRng rng;
    rng.repeat(0.0, 0.5);
    slice.step(rng, true);
    EXPECT_DOUBLE_EQ(slice.width(0), e);
    EXPECT_DOUBLE_EQ(slice.width(1), e);
  }
  {
    double count = 0.0;
    tessel::DynamicStochastic<double> node(count);
    FnLikelihood flat([] { return 0.0; });
    tessel::LatticeSlice slice(Blanket(&node, {}, {&flat}), &count, 1);
    ScriptedRng rng;
    rng.repeat(0.0, 0.5);
    slice.step(rng, true);
    EXPECT_DOUBLE_EQ(slice.width(0), std::exp(std::log(4.0) + 1.0));
    for (int i = 0; i < 2000; ++i) slice.step(rng, true);
    EXPECT_DOUBLE_EQ(slice.width(0), std::exp(30.0));
  }
}

TEST(Adaptation, WalkScalesStayInRangeWhenEveryMoveIsAcceptedOrRefused) {
  {
    // zero steps on a flat density: every move accepted, the scale grows
    arma::vec v(1, arma::fill::zeros);
    tessel::DynamicStochastic<arma::vec> node(v);
    FnElements flat(1, [](arma::uword) { return 0.0; });
    std::vector<ElementTerm> terms = {{&flat, {0}}};
    tessel::ElementwiseWalk walk(Blanket(&node, {}, {&flat}), v.memptr(), 1,
                                 Transform(), {0}, terms);
    ScriptedRng rng;
    rng.repeat(0.0, 0.5);
    for (int i = 0; i < 5000; ++i) walk.step(rng, true);
    EXPECT_DOUBLE_EQ(tuned(walk, "log_scale"), 30.0);
  }
  {
    // nothing but the start has density: every move refused
    arma::vec v(2, arma::fill::zeros);
    tessel::DynamicStochastic<arma::vec> node(v);
    FnLikelihood point(
        [&] { return v[0] == 0.0 && v[1] == 0.0 ? 0.0 : -HUGE_VAL; });
    tessel::BlockWalk walk(Blanket(&node, {}, {&point}), v.memptr(), 2,
                           Transform());
    ScriptedRng rng;
    rng.repeat(1.0, 0.5);
    for (int i = 0; i < 40000; ++i) walk.step(rng, true);
    EXPECT_DOUBLE_EQ(tuned(walk, "log_scale"), -30.0);
    EXPECT_DOUBLE_EQ(v[0], 0.0);
  }
}

}  // namespace
