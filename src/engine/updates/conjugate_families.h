// conjugate_families.h: what the children conjugate to a gamma, normal or
// beta node (normal, lognormal, Student t, Poisson, exponential, binomial,
// Bernoulli and negative binomial) add to the conditional of the parameter
// they read.
#ifndef TESSEL_ENGINE_UPDATES_CONJUGATE_FAMILIES_H
#define TESSEL_ENGINE_UPDATES_CONJUGATE_FAMILIES_H

#include <cmath>
#include <stdexcept>
#include <vector>

#include "engine/armadillo.h"
#include "engine/updates/conjugate_beta.h"
#include "engine/updates/conjugate_gamma.h"
#include "engine/updates/conjugate_normal.h"
#include "engine/updates/operand.h"
#include "engine/updates/variates.h"

namespace tessel {

/// Which element of the parameter (n elements) each of m child elements
/// reads, and the positive factor it is read with (the child reads
/// factor * parameter). Empty vectors mean element i reads element i
/// (or all read element 0 when the parameter is a scalar) with factor 1.
struct ChildReach {
  std::vector<arma::uword> element;
  std::vector<double> factor;

  arma::uword at(arma::uword i, arma::uword n) const {
    if (!element.empty()) return element[i];
    return n == 1 ? 0 : i;
  }
  double times(arma::uword i) const { return factor.empty() ? 1.0 : factor[i]; }

  /// @throws std::logic_error when m child elements cannot be read this
  /// way from a parameter of n elements.
  void check(arma::uword m, arma::uword n, const char* update) const {
    bool ok = element.empty() ? (n == 1 || m == n) : element.size() == m;
    if (ok && !factor.empty()) ok = factor.size() == m;
    for (arma::uword e : element) ok = ok && e < n;
    if (!ok)
      throw std::logic_error(std::string("ERROR: ") + update +
                             ", the children do not match the parameter.");
  }
};

/// y ~ N(mu, 1 / tau[e]): shape += 1/2, rate += (y - mu)^2 / 2. mu a
/// scalar or one per child element.
template <typename Y, typename Mu>
void add_normal_precision_children(ElementwiseGamma& g, const Y& y,
                                   const Mu& mu, const ChildReach& reach) {
  const arma::uword m = operand_size(y), n = g.size();
  reach.check(m, n, "conjugate gamma");
  check_operand_size(mu, m, "conjugate gamma", "the children's mean");
  for (arma::uword i = 0; i < m; ++i) {
    const arma::uword k = reach.at(i, n);
    const double d = operand_at(y, i) - operand_at(mu, i);
    g.shape[k] += 0.5;
    g.rate[k] += 0.5 * d * d;
  }
}

/// y ~ N(mu[e], 1 / tau): precision += tau, weighted sum += tau y. tau a
/// scalar or one per child element.
template <typename Y, typename Tau>
void add_normal_mean_children(ElementwiseNormal& g, const Y& y, const Tau& tau,
                              const ChildReach& reach) {
  const arma::uword m = operand_size(y), n = g.size();
  reach.check(m, n, "conjugate normal");
  check_operand_size(tau, m, "conjugate normal", "the children's precision");
  for (arma::uword i = 0; i < m; ++i) {
    const arma::uword k = reach.at(i, n);
    const double t = operand_at(tau, i);
    g.precision[k] += t;
    g.weighted_sum[k] += t * operand_at(y, i);
  }
}

/// y ~ Binomial(trials, p[e]) (Bernoulli: trials 1): a += y,
/// b += trials - y. trials a scalar or one per child element.
template <typename Y, typename N>
void add_binomial_family_children(ElementwiseBeta& g, const Y& y,
                                  const N& trials, const ChildReach& reach) {
  const arma::uword m = operand_size(y), n = g.size();
  reach.check(m, n, "conjugate beta");
  check_operand_size(trials, m, "conjugate beta", "the children's trials");
  for (arma::uword i = 0; i < m; ++i) {
    const arma::uword k = reach.at(i, n);
    const double yi = operand_at(y, i);
    g.alpha[k] += yi;
    g.beta[k] += operand_at(trials, i) - yi;
  }
}

/// y ~ Poisson(factor * lambda[e]): shape += y, rate += factor.
template <typename Y>
void add_poisson_children(ElementwiseGamma& g, const Y& y,
                          const ChildReach& reach) {
  const arma::uword m = operand_size(y), n = g.size();
  reach.check(m, n, "conjugate gamma");
  for (arma::uword i = 0; i < m; ++i) {
    const arma::uword k = reach.at(i, n);
    g.shape[k] += operand_at(y, i);
    g.rate[k] += reach.times(i);
  }
}

/// y ~ Exponential(rate[e]): shape += 1, rate += y.
template <typename Y>
void add_exponential_children(ElementwiseGamma& g, const Y& y,
                              const ChildReach& reach) {
  const arma::uword m = operand_size(y), n = g.size();
  reach.check(m, n, "conjugate gamma");
  for (arma::uword i = 0; i < m; ++i) {
    const arma::uword k = reach.at(i, n);
    g.shape[k] += 1.0;
    g.rate[k] += operand_at(y, i);
  }
}

/// log y ~ N(mu, 1 / tau[e]): shape += 1/2, rate += (log y - mu)^2 / 2.
/// mu a scalar or one per child element.
template <typename Y, typename Mu>
void add_lognormal_precision_children(ElementwiseGamma& g, const Y& y,
                                      const Mu& mu, const ChildReach& reach) {
  const arma::uword m = operand_size(y), n = g.size();
  reach.check(m, n, "conjugate gamma");
  check_operand_size(mu, m, "conjugate gamma", "the children's mean");
  for (arma::uword i = 0; i < m; ++i) {
    const arma::uword k = reach.at(i, n);
    const double d = std::log(operand_at(y, i)) - operand_at(mu, i);
    g.shape[k] += 0.5;
    g.rate[k] += 0.5 * d * d;
  }
}

/// log y ~ N(mu[e], 1 / tau): precision += tau, weighted sum += tau log y.
/// tau a scalar or one per child element.
template <typename Y, typename Tau>
void add_lognormal_mean_children(ElementwiseNormal& g, const Y& y,
                                 const Tau& tau, const ChildReach& reach) {
  const arma::uword m = operand_size(y), n = g.size();
  reach.check(m, n, "conjugate normal");
  check_operand_size(tau, m, "conjugate normal", "the children's precision");
  for (arma::uword i = 0; i < m; ++i) {
    const arma::uword k = reach.at(i, n);
    const double t = operand_at(tau, i);
    g.precision[k] += t;
    g.weighted_sum[k] += t * std::log(operand_at(y, i));
  }
}

/// y ~ NegBin(p[e], r), failures before the r-th success:
/// a += r, b += y. r a scalar or one per child element.
template <typename Y, typename R>
void add_negbin_children(ElementwiseBeta& g, const Y& y, const R& r,
                         const ChildReach& reach) {
  const arma::uword m = operand_size(y), n = g.size();
  reach.check(m, n, "conjugate beta");
  check_operand_size(r, m, "conjugate beta", "the children's r");
  for (arma::uword i = 0; i < m; ++i) {
    const arma::uword k = reach.at(i, n);
    g.alpha[k] += operand_at(r, i);
    g.beta[k] += operand_at(y, i);
  }
}

/// y ~ t(mu[e], tau, df) as y | w ~ N(mu[e], 1 / (tau w)) with w ~
/// Gamma(df / 2, df / 2): each w is drawn from its conditional given the
/// current mu, then the child is a normal one of precision tau w. mu holds
/// the node's n current values; tau and df scalars or one per child.
template <typename Y, typename Tau, typename Df>
void add_student_mean_children(ElementwiseNormal& g, RngBase& rng, const Y& y,
                               const double* mu, const Tau& tau, const Df& df,
                               const ChildReach& reach) {
  const arma::uword m = operand_size(y), n = g.size();
  reach.check(m, n, "conjugate normal");
  check_operand_size(tau, m, "conjugate normal", "the children's precision");
  check_operand_size(df, m, "conjugate normal", "the children's df");
  for (arma::uword i = 0; i < m; ++i) {
    const arma::uword k = reach.at(i, n);
    const double t = operand_at(tau, i), v = operand_at(df, i);
    const double yi = operand_at(y, i), d = yi - mu[k];
    const double tw =
        t * gamma_draw(rng, 0.5 * (v + 1.0), 0.5 * (v + t * d * d));
    g.precision[k] += tw;
    g.weighted_sum[k] += tw * yi;
  }
}

/// The same mixture for the precision tau[e] of Student t children: each
/// w given the current tau, then shape += 1/2, rate += w (y - mu)^2 / 2.
template <typename Y, typename Mu, typename Df>
void add_student_precision_children(ElementwiseGamma& g, RngBase& rng,
                                    const Y& y, const double* tau, const Mu& mu,
                                    const Df& df, const ChildReach& reach) {
  const arma::uword m = operand_size(y), n = g.size();
  reach.check(m, n, "conjugate gamma");
  check_operand_size(mu, m, "conjugate gamma", "the children's mean");
  check_operand_size(df, m, "conjugate gamma", "the children's df");
  for (arma::uword i = 0; i < m; ++i) {
    const arma::uword k = reach.at(i, n);
    const double v = operand_at(df, i);
    const double d = operand_at(y, i) - operand_at(mu, i);
    const double w =
        gamma_draw(rng, 0.5 * (v + 1.0), 0.5 * (v + tau[k] * d * d));
    g.shape[k] += 0.5;
    g.rate[k] += 0.5 * w * d * d;
  }
}

}  // namespace tessel

#endif
