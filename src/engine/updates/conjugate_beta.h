// conjugate_beta.h: the beta conditional of the success probability of
// binomial or Bernoulli children, shared by all of them or element by element.
#ifndef TESSEL_ENGINE_UPDATES_CONJUGATE_BETA_H
#define TESSEL_ENGINE_UPDATES_CONJUGATE_BETA_H

#include <stdexcept>

#include "engine/armadillo.h"
#include "engine/rng.h"
#include "engine/updates/operand.h"
#include "engine/updates/variates.h"

namespace tessel {

/// Independent beta conditionals, one per element of a probability node p
/// of n elements: a + successes and b + failures, accumulated from the
/// prior and each child in one pass. A Bernoulli child is a binomial one
/// with trials 1. A scalar p (n = 1) shared by all children uses
/// add_shared_binomial_children.
class ElementwiseBeta {
 public:
  explicit ElementwiseBeta(arma::uword n)
      : alpha(n, arma::fill::zeros), beta(n, arma::fill::zeros) {}

  arma::uword size() const { return alpha.n_elem; }

  void reset() {
    alpha.zeros();
    beta.zeros();
  }

  /// Prior p[i] ~ Beta(a_i, b_i): each a scalar or n elements.
  /// @throws std::logic_error for an operand of another length.
  template <typename A, typename B>
  void add_prior(const A& a, const B& b) {
    const arma::uword n = size();
    check_operand_size(a, n, "conjugate beta", "the prior a");
    check_operand_size(b, n, "conjugate beta", "the prior b");
    for (arma::uword i = 0; i < n; ++i) {
      alpha[i] += operand_at(a, i);
      beta[i] += operand_at(b, i);
    }
  }

  /// Children y[i] ~ Binomial(trials_i, p[i]) element by element: y has n
  /// elements (int or double), trials a scalar or n.
  /// @throws std::logic_error for an operand of another length.
  template <typename Y, typename N>
  void add_binomial_children(const Y& y, const N& trials) {
    const arma::uword n = size();
    check_operand_size(y, n, "conjugate beta", "the children");
    check_operand_size(trials, n, "conjugate beta", "the trials");
    for (arma::uword i = 0; i < n; ++i) {
      const double s = operand_at(y, i);
      alpha[i] += s;
      beta[i] += operand_at(trials, i) - s;
    }
  }

  /// Children y[i] ~ Binomial(trials_i, p) sharing the scalar p (n = 1):
  /// y of any length m, trials a scalar or m.
  /// @throws std::logic_error when p is not a scalar or trials has another
  /// length than y.
  template <typename Y, typename N>
  void add_shared_binomial_children(const Y& y, const N& trials) {
    if (size() != 1)
      throw std::logic_error(
          "ERROR: conjugate beta, children can share only a scalar "
          "probability.");
    const arma::uword m = operand_size(y);
    check_operand_size(trials, m, "conjugate beta", "the trials");
    double successes = 0.0, total = 0.0;
    for (arma::uword i = 0; i < m; ++i) {
      successes += operand_at(y, i);
      total += operand_at(trials, i);
    }
    if (is_scalar_operand(trials))
      total = operand_at(trials, 0) * static_cast<double>(m);
    alpha[0] += successes;
    beta[0] += total - successes;
  }

  /// Draws every element, out[i] ~ Beta(alpha_i, beta_i), in order, kept
  /// strictly inside (0, 1).
  /// @throws std::logic_error for a parameter that is not positive and
  /// finite (elements before it are written).
  void draw(RngBase& rng, double* out) const {
    for (arma::uword i = 0; i < size(); ++i)
      out[i] = beta_draw(rng, alpha[i], beta[i]);
  }

  arma::Col<double> alpha;
  arma::Col<double> beta;
};

}  // namespace tessel

#endif
