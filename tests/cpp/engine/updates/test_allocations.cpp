// Tests that the updates' per-sweep calls allocate nothing once their
// workspaces exist: the C allocator is wrapped to count calls made while a
// region is being measured (glibc only, and not under AddressSanitizer,
// which owns the allocator itself; elsewhere the test is skipped).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <vector>

#include "engine/updates/conjugate_beta.h"
#include "engine/updates/conjugate_gamma.h"
#include "engine/updates/conjugate_mvnormal.h"
#include "engine/updates/conjugate_normal.h"
#include "engine/updates/count_regression.h"
#include "engine/updates/polya_gamma_logistic.h"
#include "engine/updates/probit.h"
#include "std_rng.h"

#if defined(__SANITIZE_ADDRESS__)
#define TESSEL_COUNT_ALLOCATIONS 0
#elif defined(__GLIBC__)
// The macro __GLIBC__ is defined by glibc's headers and not by the compiler, so this test has to
// stay below the includes. Moved above them, it would silently choose the skipped build.
#define TESSEL_COUNT_ALLOCATIONS 1
#else
#define TESSEL_COUNT_ALLOCATIONS 0
#endif

#if TESSEL_COUNT_ALLOCATIONS
extern "C" {
// These glibc entry points still reach the real allocator once malloc and its relatives are
// replaced below. Calling malloc from inside its own replacement would recurse without end.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {
// Both have constant initial values, so allocations made before main, while other globals are
// being constructed, already find counting false.
bool counting = false;
long allocations = 0;
// Runs inside every counted allocation call, so it must not allocate itself: while counting is on,
// that would re-enter it without end.
inline void note() {
  if (counting) ++allocations;
}
}  // namespace

// Every allocation of the process passes here (operator new and Armadillo's
// aligned blocks included); outside a measured region they only forward.
extern "C" void* malloc(std::size_t n) {
  note();
  return __libc_malloc(n);
}
extern "C" void* calloc(std::size_t k, std::size_t n) {
  note();
  return __libc_calloc(k, n);
}
// Counted whatever the outcome, even if the block shrinks or stays where it is, so a buffer
// resized on each sweep shows up too.
extern "C" void* realloc(void* p, std::size_t n) {
  note();
  return __libc_realloc(p, n);
}
// Not counted, but replaced along with the others so that blocks handed out by the __libc_
// functions go back to the same allocator.
extern "C" void free(void* p) { __libc_free(p); }
extern "C" void* memalign(std::size_t a, std::size_t n) {
  note();
  return __libc_memalign(a, n);
}
extern "C" void* aligned_alloc(std::size_t a, std::size_t n) {
  note();
  return __libc_memalign(a, n);
}
extern "C" int posix_memalign(void** out, std::size_t a, std::size_t n) {
  note();
  void* p = __libc_memalign(a, n);
  // The failure is reported through the return value, as POSIX asks of this function, and out is
  // then left untouched.
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

namespace {

// Runs f once to warm up (first-use buffers of BLAS and the like), then
// counts the allocations of a second run.
template <typename F>
long allocations_of(F&& f) {
  // The callable runs twice on the same state, so it must be repeatable. A buffer created on first
  // use is paid for here and the result is 0; a temporary made on each run gives 1.
  f();
  allocations = 0;
  // Only the second call lies between the two switches, so what the test macros allocate for their
  // messages is not counted.
  counting = true;
  f();
  counting = false;
  return allocations;
}

}  // namespace

TEST(UpdateAllocations, SweepsAllocateNothing) {
  tessel_test::StdRng rng(1);
  const arma::uword n = 2000, p = 5, G = 40;
  arma::arma_rng::set_seed(1);
  const arma::mat X = arma::randn(n, p);
  const arma::vec y = arma::randn(n);
  // Precisions must be positive; the added 0.5 keeps them away from zero.
  const arma::vec tau = 0.5 + arma::randu(n);
  const arma::vec offset = arma::randn(n);
  const arma::vec bern = arma::conv_to<arma::vec>::from(y > 0.0);
  const arma::vec trials = arma::floor(5.0 * arma::randu(n)) + 1.0;
  // In Armadillo % multiplies element by element, so each count is a fraction of its own number of
  // trials rounded down and cannot exceed it.
  const arma::vec counts = arma::floor(trials % arma::randu(n));
  arma::uvec group(n);
  // Deals the rows out in turn, which gives each of the 40 groups 2000 / 40 = 50 rows and leaves
  // none empty.
  for (arma::uword i = 0; i < n; ++i) group[i] = i % G;
  const arma::mat Q0 = arma::eye(p, p);

  tessel::GaussianSystem sys(p);
  tessel::LinearCrossProducts cache(p);
  cache.compute(X, y, &offset);
  arma::vec b(p, arma::fill::zeros);
  // The order is that of a sweep: clear, add the priors, add the children, draw. Without the reset
  // the second run would pile its terms on those of the first. The workspaces are built above,
  // outside the measured callable, since their construction may allocate.
  EXPECT_EQ(allocations_of([&] {
              sys.reset();
              tessel::add_independent_normal_prior(sys, 0.0, 1.0);
              tessel::add_correlated_normal_prior(sys, 0.0, Q0);
              cache.add_to(sys, 2.0);
              cache.refresh_response(X, y, &offset);
              tessel::add_linear_normal_children(sys, X, y, &offset, tau);
              sys.draw(rng, b.memptr());
            }),
            0)
      << "linear conjugate normal";

  tessel::GroupedGaussianSystems gsys(G, p);
  tessel::GroupedCrossProducts gcache(G, p);
  // Computed with no offset, while the refresh inside the region passes one, so the measured calls
  // also cover a response that changes on storage already built.
  gcache.compute(X, y, nullptr, group);
  arma::mat B(G, p, arma::fill::zeros);
  EXPECT_EQ(allocations_of([&] {
              gsys.reset();
              tessel::add_independent_normal_prior(gsys, 0.0, 1.0);
              gcache.add_to(gsys, 1.5);
              gcache.refresh_response(X, y, &offset, group);
              tessel::add_grouped_normal_children(gsys, X, y, &offset, group,
                                                  tau);
              gsys.draw(rng, B);
            }),
            0)
      << "grouped conjugate normal";

  // This one holds n separate elements and fills out, while the gamma and beta workspaces hold a
  // single element shared by the rows and write one scalar.
  tessel::ElementwiseNormal en(n);
  tessel::ElementwiseGamma eg(1);
  tessel::ElementwiseBeta eb(1);
  arma::vec out(n);
  double scalar = 0.0;
  EXPECT_EQ(allocations_of([&] {
              en.reset();
              en.add_prior(0.0, 1.0);
              en.add_children(y, tau);
              en.draw(rng, out.memptr());
              eg.reset();
              eg.add_prior(1.0, 1.0);
              eg.add_shared_normal_children(y, offset);
              eg.draw(rng, &scalar);
              eb.reset();
              eb.add_prior(1.0, 1.0);
              eb.add_shared_binomial_children(counts, trials);
              eb.draw(rng, &scalar);
            }),
            0)
      << "element-wise conjugate updates";

  tessel::PolyaGammaLogistic pg(n, p);
  tessel::GroupedPolyaGammaLogistic gpg(n, G, p);
  B.zeros();
  // The logistic calls alternate between the forms of their arguments: one trial per row with an
  // offset, then a vector of trials without one. The prior is added by a callback that receives
  // the system, so it can differ between calls on one workspace.
  EXPECT_EQ(allocations_of([&] {
              b.zeros();
              pg.update(
                  rng, X, bern, 1.0, &offset,
                  [&](tessel::GaussianSystem& s) {
                    tessel::add_correlated_normal_prior(s, 0.0, Q0);
                  },
                  b.memptr());
              pg.update(
                  rng, X, counts, trials, nullptr,
                  [&](tessel::GaussianSystem& s) {
                    tessel::add_independent_normal_prior(s, 0.0, 1.0);
                  },
                  b.memptr());
              gpg.update(
                  rng, X, bern, 1.0, &offset, group,
                  [&](tessel::GroupedGaussianSystems& s) {
                    tessel::add_independent_normal_prior(s, 0.0, 1.0);
                  },
                  B);
              scalar = tessel::polya_gamma_draw(rng, 300, 1.0);
            }),
            0)
      << "Polya-Gamma logistic";

  // probit: a dense block (factor kept, then refactored) and group effects
  tessel::AffineMap dense, groups;
  dense.rows = groups.rows = n;
  dense.elements = p;
  groups.elements = G;
  for (arma::uword i = 0; i < n; ++i) {
    // Terms are appended row by row, which keeps the output rows in non-decreasing order: 2000 * 5
    // = 10000 entries for the dense block. The group map has one entry per row with coefficient 1,
    // so row i simply reads u[group[i]].
    for (arma::uword j = 0; j < p; ++j) {
      dense.output.push_back(i);
      dense.element.push_back(j);
      dense.coef.push_back(X(i, j));
    }
    groups.output.push_back(i);
    groups.element.push_back(group[i]);
    groups.coef.push_back(1.0);
  }
  tessel::ProbitGibbs pb(dense, p, arma::vec(n, arma::fill::zeros), counts,
                         trials);
  tessel::ProbitGibbs pu(groups, G, offset, bern, arma::vec{1.0});
  arma::vec mu0(G, arma::fill::zeros), tau0(G, arma::fill::ones);
  arma::vec u(G, arma::fill::zeros);
  EXPECT_EQ(allocations_of([&] {
              b.zeros();
              // Switches the first prior precision between 1 and 2, so it is 2 in the warm-up and
              // 1 in the measured run. The first dense update then meets a changed precision and
              // the second an unchanged one, and both paths are measured.
              tau0[0] = tau0[0] == 1.0 ? 2.0 : 1.0;
              pb.update(rng, b.memptr(), mu0.memptr(), tau0.memptr(),
                        b.memptr());
              pb.update(rng, b.memptr(), mu0.memptr(), tau0.memptr(),
                        b.memptr());
              pu.update(rng, u.memptr(), mu0.memptr(), tau0.memptr(),
                        u.memptr());
            }),
            0)
      << "probit";

  // Multivariate normal rows (grouped, cached and per-row precisions; mean
  // of multivariate normal children) and a Wishart precision, whole steps.
  arma::mat rows(G, 2, arma::fill::zeros), W = arma::eye(2, 2);
  tessel::DynamicStochastic<arma::mat> rows_node(rows), w_node(W);
  const arma::mat X2 = X.cols(0, 1), T2 = arma::eye(2, 2);
  const arma::vec mu2 = {0.0, 1.0};
  double tau_y = 2.0, df = 3.0;
  std::vector<std::unique_ptr<tessel::Update>> steps;
  // Two updates of the same rows matrix are built, first with one precision shared by the
  // observations, then with a precision for each observation.
  for (bool per_row : {false, true}) {
    std::unique_ptr<tessel::GroupedRowsChild> child(
        new tessel::GroupedRowsChild);
    // Only the address is stored, so X2 has to outlive the steps; it is declared before them and
    // is therefore destroyed after them.
    child->X = &X2;
    child->group = group;
    child->child = tessel::NormalChild{
        tessel::LiveOperand::of(y), per_row ? tessel::LiveOperand::of(tau)
                                            : tessel::LiveOperand::of(tau_y)};
    child->fixed_response = true;
    steps.emplace_back(new tessel::ConjugateMvnormalRows(
        tessel::Blanket(&rows_node, {}, {}), rows.memptr(), G, 2,
        tessel::RowsPrior{tessel::LiveOperand::of(mu2),
                          tessel::LiveOperand::of(W), true},
        std::move(child), {}));
  }
  arma::vec m2(2, arma::fill::zeros);
  tessel::DynamicStochastic<arma::vec> m_node(m2);
  steps.emplace_back(new tessel::ConjugateMvnormalRows(
      tessel::Blanket(&m_node, {}, {}), m2.memptr(), 1, 2,
      tessel::RowsPrior{tessel::LiveOperand::of(mu2),
                        tessel::LiveOperand::of(T2), true},
      nullptr, {tessel::MvnormalMeanChild{tessel::LiveOperand::of(rows), &W}}));
  // The steps feed one another: rows are drawn given W, then m2 from rows and W, then W from rows
  // about m2. The measured run therefore starts from a W that the warm-up has drawn, not from the
  // identity.
  steps.emplace_back(new tessel::ConjugateWishart(
      tessel::Blanket(&w_node, {}, {}), W, tessel::LiveOperand::of(T2),
      tessel::LiveOperand::of(df),
      {tessel::WishartChild{tessel::LiveOperand::of(rows),
                            tessel::LiveOperand::of(m2)}}));
  EXPECT_EQ(allocations_of([&] {
              for (auto& u : steps) u->step(rng, false);
            }),
            0)
      << "multivariate normal rows and Wishart";
}

TEST(UpdateAllocations, CountRegressionSweepsAllocateNothing) {
  // Sweeps that reuse the fit and sweeps that refit (the size moves), with
  // an offset read in place and one read back from a predictor.
  tessel_test::StdRng rng(2);
  const arma::uword n = 500, p = 4;
  arma::arma_rng::set_seed(2);
  const arma::mat X = arma::randn(n, p) * 0.3;
  const arma::mat y = arma::floor(4.0 * arma::randu(n));
  const arma::mat offset = arma::randn(n) * 0.1;
  // Starts at exp(offset), as c is zero. The second regression gets no offset and has to recover
  // it from this matrix, so the matrix must match c whenever that update steps.
  arma::mat predictor = arma::exp(X * arma::vec(p, arma::fill::zeros) + offset);
  double m0 = 0.0, t0 = 0.1, size = 2.0;
  arma::vec b(p, arma::fill::zeros), c(p, arma::fill::zeros);
  tessel::DynamicStochastic<arma::vec> node_b{b}, node_c{c};
  tessel::CountFamily negbin;
  negbin.negbin = true;
  negbin.size = tessel::LiveOperand::of(size);
  const tessel::NormalPrior prior{tessel::LiveOperand::of(m0),
                                  tessel::LiveOperand::of(t0)};
  tessel::CountRegression rows(
      tessel::Blanket(&node_b, {}, {}), b.memptr(), p, prior, X, y, negbin,
      tessel::RowOffset(tessel::LiveOperand::of(offset), n, false));
  tessel::CountRegression read_back(
      tessel::Blanket(&node_c, {}, {}), c.memptr(), p, prior, X, y,
      tessel::CountFamily(), tessel::RowOffset(), &predictor);
  EXPECT_EQ(allocations_of([&] {
              for (int s = 0; s < 5; ++s) {
                // The size has not moved since the previous step here, in the measured run as
                // well, so these sweeps can reuse the fit.
                rows.step(rng, false);
                read_back.step(rng, false);
                // The blanket of read_back lists no descendants, so nothing else brings the
                // predictor up to date after c is drawn. Left stale, it would yield a wrong offset
                // at the next step.
                for (arma::uword i = 0; i < n; ++i)  // as its node would
                  predictor[i] = std::exp(arma::dot(X.row(i), c) + offset[i]);
              }
              // Moves the size from 2 to 2.25 in the warm-up and from 2.25 to 2.5 in the measured
              // run, so the change of size is met while allocations are counted.
              size += 0.25;
              for (int s = 0; s < 5; ++s) rows.step(rng, false);
            }),
            0)
      << "count regression";
}
#else
// Carries the same name as the counting test, so a build without the wrapped allocator reports it
// as skipped and does not lose it from the list.
TEST(UpdateAllocations, SweepsAllocateNothing) {
  GTEST_SKIP() << "allocation counting needs glibc's own allocator";
}
#endif
