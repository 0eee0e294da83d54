// Tests of node histories: owned growth, recording into attached memory in
// R's draws x elements layout, and its limits.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "engine/sampler.h"
#include "fakes.h"
#include "scripted_rng.h"

using tessel::DynamicStochastic;
using tessel::History;
using tessel_test::FnDeterministic;
using tessel_test::FnLikelihood;
using tessel_test::ScriptedRng;

namespace {

// Long enough to span several owned blocks.
TEST(History, OwnedGrowthKeepsEveryDrawInOrder) {
  History<arma::vec> h;
  const std::size_t n = 1000;
  for (std::size_t j = 0; j < n; ++j)
    h.push_back(arma::vec{double(j), -double(j), 0.5 * j});
  ASSERT_EQ(h.size(), n);
  std::size_t j = 0;
  for (const arma::vec& v : h) {
    ASSERT_EQ(v.n_elem, 3u);
    EXPECT_EQ(v[0], double(j));
    EXPECT_EQ(v[1], -double(j));
    EXPECT_EQ(v[2], 0.5 * j);
    ++j;
  }
  EXPECT_EQ(j, n);
  // copy_to lays the draws out as a column-major n x 3 matrix.
  std::vector<double> out(n * 3, -1.0);
  h.store.copy_to(out.data(), n);
  for (std::size_t k = 0; k < n; ++k) {
    EXPECT_EQ(out[k], double(k));
    EXPECT_EQ(out[k + n], -double(k));
    EXPECT_EQ(out[k + 2 * n], 0.5 * k);
  }
}

// The caller's memory receives draw j's element i at [j + capacity * i];
// a draw beyond the capacity is refused and writes nothing past the end.
TEST(History, AttachedMemoryTakesDrawsInPlaceAndRefusesOverflow) {
  const double kGuard = 12345.0;
  std::vector<double> memory(2 * 3 + 1, kGuard);  // 3 draws x 2, one guard
  History<arma::vec> h;
  int owner = 0;
  h.store.attach(memory.data(), 3, 2, 1, &owner);
  EXPECT_TRUE(h.store.attached());
  EXPECT_EQ(h.store.owner(), &owner);
  EXPECT_EQ(h.store.capacity(), 3u);
  h.push_back(arma::vec{1, 10});
  h.push_back(arma::vec{2, 20});
  h.push_back(arma::vec{3, 30});
  EXPECT_EQ(memory, (std::vector<double>{1, 2, 3, 10, 20, 30, kGuard}));
  EXPECT_THROW(h.push_back(arma::vec{4, 40}), std::logic_error);
  EXPECT_EQ(memory.back(), kGuard);
  EXPECT_EQ(h.size(), 3u);
  EXPECT_EQ(h.back()[1], 30.0);
  // Attaching is only for a history that has recorded nothing.
  EXPECT_THROW(h.store.attach(memory.data(), 3, 2, 1, &owner),
               std::logic_error);
}

TEST(History, ValueOfAnotherSizeIsRefused) {
  History<arma::vec> h;
  h.push_back(arma::vec{1, 2});
  EXPECT_THROW(h.push_back(arma::vec{1, 2, 3}), std::logic_error);
  EXPECT_EQ(h.size(), 1u);
}

// A sampler run with burn-in and thinning writes exactly the kept draws of a
// scalar, a vector and a matrix node into attached memory; a node whose
// recording is off writes nothing.
TEST(History, SamplerRunFillsAttachedTraces) {
  double x = 0.0;
  std::vector<double> v_mem = {0.0, 0.0};
  arma::vec v(v_mem.data(), 2, false, true);
  std::vector<double> m_mem(4, 0.0);
  arma::mat m(m_mem.data(), 2, 2, false, true);
  DynamicStochastic<double> node(x);
  DynamicStochastic<arma::vec> vnode(v);
  DynamicStochastic<double> quiet(x);
  FnDeterministic det(m, [&](arma::mat& out) {
    out(0, 0) = x;
    out(1, 0) = 2 * x;
    out(0, 1) = v[0];
    out(1, 1) = v[1];
  });
  node.likelihood_functor = new FnLikelihood([] { return 0.0; });
  const std::size_t k = 5;  // iterations 10, thin 2
  std::vector<double> xs(k, -1), vs(2 * k, -1), ms(4 * k, -1);
  node.history.store.attach(xs.data(), k, 1, 1, nullptr);
  vnode.history.store.attach(vs.data(), k, 2, 1, nullptr);
  det.history.store.attach(ms.data(), k, 2, 2, nullptr);
  quiet.save_history = false;
  ScriptedRng rng;
  rng.repeat(1.0, 0.5);
  tessel::MCModel<ScriptedRng> model({&node, &vnode, &det}, rng);
  model.sample(10, 3, 0, 2);
  quiet.tally();
  EXPECT_TRUE(quiet.history.empty());
  // Every move is accepted and adds scale (1, then 0.5 ... for the vector)
  // to each element; kept at i = 4, 6, 8, 10, 12.
  const double vs_step = DynamicStochastic<arma::vec>::start_scale(2);
  for (std::size_t j = 0; j < k; ++j) {
    const double i = 4 + 2.0 * j;
    EXPECT_DOUBLE_EQ(xs[j], i);
    EXPECT_DOUBLE_EQ(vs[j], i * vs_step);
    EXPECT_DOUBLE_EQ(vs[j + k], i * vs_step);
    EXPECT_DOUBLE_EQ(ms[j], i);
    EXPECT_DOUBLE_EQ(ms[j + k], 2 * i);
    EXPECT_DOUBLE_EQ(ms[j + 2 * k], i * vs_step);
    EXPECT_DOUBLE_EQ(ms[j + 3 * k], i * vs_step);
  }
}

}  // namespace

namespace {

// Whatever the number kept (one, a partial or a full block, several owned
// blocks), what is read and what reaches memory is every draw in order.
TEST(History, DrawsReachMemoryAtEveryCount) {
  const std::size_t m = 50;
  for (std::size_t kept : {1u, 31u, 32u, 33u, 100u}) {
    const std::size_t capacity = 100;
    std::vector<double> memory(capacity * m, -1.0);
    History<arma::vec> attached, owned;
    attached.store.attach(memory.data(), capacity, m, 1, nullptr);
    for (std::size_t j = 0; j < kept; ++j) {
      arma::vec v(m);
      for (std::size_t i = 0; i < m; ++i) v[i] = 1000.0 * j + i;
      attached.push_back(v);
      owned.push_back(v);
    }
    ASSERT_EQ(attached.size(), kept);
    EXPECT_EQ(attached.back()[m - 1], 1000.0 * (kept - 1) + m - 1);
    std::vector<double> copied(kept * m);
    owned.store.copy_to(copied.data(), kept);
    for (std::size_t j = 0; j < kept; ++j)
      for (std::size_t i = 0; i < m; ++i) {
        ASSERT_EQ(memory[j + capacity * i], 1000.0 * j + i) << kept;
        ASSERT_EQ(copied[j + kept * i], 1000.0 * j + i) << kept;
        ASSERT_EQ(owned[j][i], 1000.0 * j + i) << kept;
      }
    for (std::size_t j = kept; j < capacity; ++j)
      ASSERT_EQ(memory[j], -1.0) << kept;  // nothing written past the draws
  }
}

// A full attached history of long draws refuses one more.
TEST(History, LongDrawOverflowIsRefused) {
  const std::size_t m = 50, capacity = 40;
  std::vector<double> memory(capacity * m + 1, 7.0);
  History<arma::vec> h;
  h.store.attach(memory.data(), capacity, m, 1, nullptr);
  arma::vec v(m, arma::fill::ones);
  for (std::size_t j = 0; j < capacity; ++j) h.push_back(v);
  EXPECT_THROW(h.push_back(v), std::logic_error);
  EXPECT_EQ(memory.back(), 7.0);
  EXPECT_EQ(memory[capacity * m - 1], 1.0);
}

}  // namespace
