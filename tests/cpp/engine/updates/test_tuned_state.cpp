// Tuned state of the adaptive updates: what one update learned, installed
// in a fresh one, gives the same kernel and resumes adapting exactly; a
// state that does not fit is refused and changes nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/updates/bernoulli_gibbs.h"
#include "engine/updates/block_walk.h"
#include "engine/updates/elementwise_slice.h"
#include "engine/updates/elementwise_walk.h"
#include "engine/updates/slice.h"
#include "fakes.h"
#include "std_rng.h"

using tessel::Blanket;
using tessel::TunedPart;
using tessel::TunedState;
using tessel::Update;
using tessel_test::FnElements;
using tessel_test::FnLikelihood;
using tessel_test::StdRng;

namespace {

// Three independent normals of scales 1, 30 and 0.01: an untuned kernel
// is far off for two of them.
struct Target {
  // The other members point at this vector or read it through `this`, so it is declared first and
  // a Target must stay where it was built: a copy's functions would still read the original. The
  // start lies 0.5, -0.67 and 2 standard deviations from the mean 0.
  arma::vec v = arma::vec{0.5, -20.0, 0.02};
  tessel::DynamicStochastic<arma::vec> node{v};
  const double sd[3] = {1.0, 30.0, 0.01};
  double element(arma::uword i) const {
    const double z = v[i] / sd[i];
    return -0.5 * z * z;
  }
  // The same density in two forms, one number for the whole vector and one term per element. Both
  // leave out the normalizing constants, which do not depend on v.
  FnLikelihood joint{[this] { return element(0) + element(1) + element(2); }};
  FnElements elements{3, [this](arma::uword i) { return element(i); }};
};

// The first two kinds are given the joint density, the elementwise ones the per-element terms;
// make() does the pairing.
enum class Kind { kSlice, kBlock, kElementwise, kElementwiseSlice };

// The update keeps working on the memory of t, so t must outlive it. Two updates made on one
// Target share the chain's position but not what they have tuned, which is what lets a fresh one
// take over a running chain.
std::unique_ptr<Update> make(Kind kind, Target& t) {
  switch (kind) {
    case Kind::kSlice:
      return std::unique_ptr<Update>(
          new tessel::SliceUpdate(Blanket(&t.node, {}, {&t.joint}),
                                  t.v.memptr(), 3, tessel::Transform()));
    case Kind::kBlock:
      return std::unique_ptr<Update>(
          new tessel::BlockWalk(Blanket(&t.node, {}, {&t.joint}), t.v.memptr(),
                                3, tessel::Transform()));
    case Kind::kElementwiseSlice:
      return std::unique_ptr<Update>(new tessel::ElementwiseSlice(
          Blanket(&t.node, {}, {&t.elements}), t.v.memptr(), 3,
          tessel::Transform(), {0, 1, 2}, {{&t.elements, {0, 1, 2}}}));
    // Stands for kElementwise; a new Kind without a case of its own would be tested as a walk.
    default:
      return std::unique_ptr<Update>(new tessel::ElementwiseWalk(
          Blanket(&t.node, {}, {&t.elements}), t.v.memptr(), 3,
          tessel::Transform(), {0, 1, 2}, {{&t.elements, {0, 1, 2}}}));
  }
}

// Parts are compared in order and values bit for bit in effect, without a tolerance. The size
// check comes first because it ends this helper before b[i] could run past the end; the calling
// test goes on.
void expect_same_state(const TunedState& a, const TunedState& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].name, b[i].name);
    EXPECT_EQ(a[i].values, b[i].values) << a[i].name;
  }
}

class TunedStateOf : public ::testing::TestWithParam<Kind> {};

TEST_P(TunedStateOf, AFreshUpdateResumesAdaptingAndSamplesExactlyTheSame) {
  const int adapt = 400, frozen = 300;
  // one update adapting throughout
  Target a;
  std::unique_ptr<Update> whole = make(GetParam(), a);
  StdRng rng_a(17);
  // Both chains start from seed 17 and the same v, so they agree only as long as every step takes
  // the same draws from the generator.
  for (int i = 0; i < adapt; ++i) whole->step(rng_a, true);
  whole->freeze();
  std::vector<double> draws_a;
  for (int i = 0; i < frozen; ++i) {
    whole->step(rng_a, false);
    draws_a.insert(draws_a.end(), a.v.begin(), a.v.end());
  }
  // the same chain, handed to a fresh update half way through adapting
  Target b;
  std::unique_ptr<Update> first = make(GetParam(), b);
  StdRng rng_b(17);
  for (int i = 0; i < adapt / 2; ++i) first->step(rng_b, true);
  // Built on b after 200 steps, so it starts where the first update left the chain. The first is
  // not stepped again.
  std::unique_ptr<Update> second = make(GetParam(), b);
  // Without this difference the test would also pass if installing the state did nothing.
  EXPECT_NE(second->tuned_state()[0].values, first->tuned_state()[0].values);
  second->set_tuned_state(first->tuned_state());
  // The generator carries on where it was, not reseeded: 200 steps before the handover and 200
  // after match the 400 of the whole run.
  for (int i = 0; i < adapt / 2; ++i) second->step(rng_b, true);
  second->freeze();
  expect_same_state(second->tuned_state(), whole->tuned_state());
  std::vector<double> draws_b;
  for (int i = 0; i < frozen; ++i) {
    second->step(rng_b, false);
    draws_b.insert(draws_b.end(), b.v.begin(), b.v.end());
  }
  // 300 frozen steps of 3 elements, 900 values in each list, equal exactly: one rounding
  // difference in the restored state would show here.
  EXPECT_EQ(draws_a, draws_b);
  // NaN is unequal to itself, so a kernel that reports no acceptance rate has to skip the
  // comparison.
  if (!std::isnan(whole->acceptance())) {
    EXPECT_DOUBLE_EQ(second->acceptance(), whole->acceptance());
  }
}

TEST_P(TunedStateOf, AStateThatDoesNotFitIsRefusedAndChangesNothing) {
  Target t;
  std::unique_ptr<Update> update = make(GetParam(), t);
  StdRng rng(3);
  // Tuning first moves the state off its starting values, so that a refusal which reset the update
  // would be noticed too.
  for (int i = 0; i < 100; ++i) update->step(rng, true);
  const TunedState good = update->tuned_state();
  // Each fault is a name for the failure message and an edit made to a fresh copy of the good
  // state, so faults do not add up. The edits of values[1] need a first part with at least two
  // values.
  std::vector<std::pair<std::string, std::function<void(TunedState&)> > >
      faults = {
          {"no parts", [](TunedState& s) { s.clear(); }},
          {"a part dropped", [](TunedState& s) { s.pop_back(); }},
          {"an unknown part",
           [](TunedState& s) {
             s.push_back(TunedPart{"extra", {1.0}});
           }},
          {"a renamed part", [](TunedState& s) { s[0].name = "other"; }},
          {"one value short", [](TunedState& s) { s[0].values.pop_back(); }},
          {"one value too many",
           [](TunedState& s) { s[0].values.push_back(0.0); }},
          {"a NaN", [](TunedState& s) { s[0].values[0] = NAN; }},
          {"an infinity", [](TunedState& s) { s[0].values[1] = HUGE_VAL; }},
          {"fractional steps",
           [](TunedState& s) {
             // Found by name, since the part's place in the list is not fixed here. A kernel
             // without a "steps" part would leave the state good, and the expected throw would
             // fail.
             for (TunedPart& p : s)
               if (p.name == "steps") p.values[0] = 2.5;
           }},
          {"negative steps",
           [](TunedState& s) {
             for (TunedPart& p : s)
               if (p.name == "steps") p.values[0] = -1;
           }},
      };
  // the last part fails after every other was read: nothing may change
  TunedState late = good;
  late.back().values.push_back(0.0);
  faults.push_back({"a bad last part", [late](TunedState& s) { s = late; }});
  for (auto& fault : faults) {
    TunedState bad = good;
    fault.second(bad);
    EXPECT_THROW(update->set_tuned_state(bad), std::invalid_argument)
        << fault.first;
    // Checked after each fault, so the next one starts from an update known to be unchanged.
    expect_same_state(update->tuned_state(), good);
  }
}

INSTANTIATE_TEST_SUITE_P(Updates, TunedStateOf,
                         ::testing::Values(Kind::kSlice, Kind::kBlock,
                                           Kind::kElementwise,
                                           Kind::kElementwiseSlice));

TEST(TunedState, AnExactUpdateHasNoneAndRefusesOne) {
  arma::vec v(2, arma::fill::zeros);
  tessel::DynamicStochastic<arma::vec> node(v);
  FnLikelihood density([] { return 0.0; });
  tessel::BernoulliGibbs gibbs(Blanket(&node, {}, {&density}), v.memptr(), 2);
  EXPECT_TRUE(gibbs.tuned_state().empty());
  // What tuned_state() returned can be handed back even when it is empty; only a state with parts
  // is refused.
  gibbs.set_tuned_state(TunedState());
  EXPECT_THROW(gibbs.set_tuned_state(TunedState{TunedPart{"log_width", {0}}}),
               std::invalid_argument);
}

// A block walk keeps its factor and scatter as lower triangles (6 values
// each for 3 elements, not two 3 x 3 matrices); a state holding the whole
// matrices, as earlier results do, installs the same kernel.
TEST(TunedState, ABlockWalkKeepsItsMatricesAsLowerTriangles) {
  const int adapt = 1200;  // past the first refreshes of the factor
  Target a;
  std::unique_ptr<Update> walk = make(Kind::kBlock, a);
  StdRng rng(5);
  for (int i = 0; i < adapt; ++i) walk->step(rng, true);
  const TunedState packed = walk->tuned_state();
  const std::vector<double>& chol = tessel::tuned_part(packed, "chol", 6);
  const std::vector<double>& scatter = tessel::tuned_part(packed, "scatter", 6);
  EXPECT_EQ(tessel::tuned_part(packed, "learned", 1)[0], 1.0);
  // The triangle runs down the columns: (0,0), (1,0), (2,0), (1,1), (2,1), (2,2). Index 5 is
  // therefore the last diagonal entry.
  EXPECT_GT(chol[5], 0.0);
  EXPECT_GT(scatter[5], 0.0);
  // the whole matrices, column by column, zero above the factor's diagonal
  // and the scatter mirrored
  TunedState dense = packed;
  for (TunedPart& p : dense) {
    if (p.name != "chol" && p.name != "scatter") continue;
    std::vector<double> whole(9, 0.0);
    std::size_t at = 0;
    for (int k = 0; k < 3; ++k)
      for (int i = k; i < 3; ++i) {
        // For k = 1, i = 2 the packed index is 4; it goes to whole[5], and for the scatter also to
        // its mirror whole[7].
        whole[i + 3 * k] = p.values[at];
        if (p.name == "scatter") whole[k + 3 * i] = p.values[at];
        ++at;
      }
    p.values = whole;
  }
  Target b, c;
  // Both chains start at the same point, so any later difference comes from the installed state.
  b.v = a.v;
  c.v = a.v;
  std::unique_ptr<Update> from_packed = make(Kind::kBlock, b);
  std::unique_ptr<Update> from_dense = make(Kind::kBlock, c);
  from_packed->set_tuned_state(packed);
  from_dense->set_tuned_state(dense);
  // The dense form is packed again on the way in: reading the state back gives 6 values, not 9.
  expect_same_state(from_dense->tuned_state(), packed);
  StdRng rng_b(8), rng_c(8);
  for (int i = 0; i < 200; ++i) {
    // 100 adapting steps, then 100 with adaptation off, so both uses of the restored matrices are
    // compared.
    from_packed->step(rng_b, i < 100);
    from_dense->step(rng_c, i < 100);
    // A tolerance of 0 asks for equality. It stops at the first difference, since after one the
    // chains have parted for good.
    ASSERT_EQ(arma::approx_equal(b.v, c.v, "absdiff", 0.0), true) << i;
  }
  // a triangle of another size is refused, naming its size
  TunedState wrong = packed;
  for (TunedPart& p : wrong)
    if (p.name == "chol") p.values.resize(4, 0.0);
  // Caught by hand rather than with EXPECT_THROW, because the message is checked as well.
  try {
    from_packed->set_tuned_state(wrong);
    ADD_FAILURE() << "a factor of 4 values was installed";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "its 'chol' has 4 values, not 6");
  }
}

}  // namespace
