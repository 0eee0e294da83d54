// conjugate_gamma.h: the gamma conditional of the precision of normal
// children, shared by all of them or element by element.
#ifndef TESSEL_ENGINE_UPDATES_CONJUGATE_GAMMA_H
#define TESSEL_ENGINE_UPDATES_CONJUGATE_GAMMA_H

#include <stdexcept>

#include "engine/armadillo.h"
#include "engine/rng.h"
#include "engine/updates/operand.h"
#include "engine/updates/variates.h"

namespace tessel {

/// Independent gamma conditionals, one per element of a precision node tau
/// of n elements: shape a + (children) / 2 and rate b + (squared residuals)
/// / 2, accumulated from the prior and each child in one pass over the
/// child. A scalar tau (n = 1) shared by all the children of a node uses
/// add_shared_normal_children.
class ElementwiseGamma {
 public:
  explicit ElementwiseGamma(arma::uword n)
      : shape(n, arma::fill::zeros), rate(n, arma::fill::zeros) {}

  arma::uword size() const { return shape.n_elem; }

  void reset() {
    shape.zeros();
    rate.zeros();
  }

  /// Prior tau[i] ~ Gamma(a_i, b_i) (rate b): each a scalar or n elements.
  /// Added as given, so improper limits serve too (b = 0; a = -1/2, b = 0
  /// for a flat prior on the sd) while the conditional is proper; draw()
  /// refuses one that is not.
  /// @throws std::logic_error for an operand of another length.
  template <typename A, typename B>
  void add_prior(const A& a, const B& b) {
    const arma::uword n = size();
    check_operand_size(a, n, "conjugate gamma", "the prior shape");
    check_operand_size(b, n, "conjugate gamma", "the prior rate");
    for (arma::uword i = 0; i < n; ++i) {
      shape[i] += operand_at(a, i);
      rate[i] += operand_at(b, i);
    }
  }

  /// Children y[i] ~ N(mu_i, 1 / tau[i]) element by element: y has n
  /// elements, mu a scalar or n.
  /// @throws std::logic_error for an operand of another length.
  template <typename Y, typename Mu>
  void add_normal_children(const Y& y, const Mu& mu) {
    const arma::uword n = size();
    check_operand_size(y, n, "conjugate gamma", "the children");
    check_operand_size(mu, n, "conjugate gamma", "the children's mean");
    for (arma::uword i = 0; i < n; ++i) {
      const double d = operand_at(y, i) - operand_at(mu, i);
      shape[i] += 0.5;
      rate[i] += 0.5 * d * d;
    }
  }

  /// Children y[i] ~ N(mu_i, 1 / tau) sharing the scalar tau (n = 1): y of
  /// any length m, mu a scalar or m.
  /// @throws std::logic_error when tau is not a scalar or mu has another
  /// length than y.
  template <typename Y, typename Mu>
  void add_shared_normal_children(const Y& y, const Mu& mu) {
    if (size() != 1)
      throw std::logic_error(
          "ERROR: conjugate gamma, children can share only a scalar "
          "precision.");
    const arma::uword m = operand_size(y);
    check_operand_size(mu, m, "conjugate gamma", "the children's mean");
    double ss = 0.0;
    for (arma::uword i = 0; i < m; ++i) {
      const double d = operand_at(y, i) - operand_at(mu, i);
      ss += d * d;
    }
    shape[0] += 0.5 * static_cast<double>(m);
    rate[0] += 0.5 * ss;
  }

  /// m children sharing the scalar tau whose squared residuals sum to ss,
  /// summed elsewhere: as add_shared_normal_children.
  /// @throws std::logic_error when tau is not a scalar.
  void add_shared_squares(double ss, arma::uword m) {
    if (size() != 1)
      throw std::logic_error(
          "ERROR: conjugate gamma, children can share only a scalar "
          "precision.");
    shape[0] += 0.5 * static_cast<double>(m);
    rate[0] += 0.5 * ss;
  }

  /// Draws every element, out[i] ~ Gamma(shape_i, rate_i), in order.
  /// @throws std::logic_error for a shape or rate that is not positive and
  /// finite (an improper conditional); nothing is then written or drawn.
  void draw(RngBase& rng, double* out) const {
    // All checked first, so that a failure writes nothing.
    for (arma::uword i = 0; i < size(); ++i) {
      detail::check_gamma_shape(shape[i]);
      detail::check_gamma_rate(rate[i]);
    }
    for (arma::uword i = 0; i < size(); ++i)
      out[i] = gamma_draw(rng, shape[i], rate[i]);
  }

  arma::Col<double> shape;
  arma::Col<double> rate;
};

}  // namespace tessel

#endif
