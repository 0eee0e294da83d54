// impute.h: the missing elements of observed data, drawn every sweep from
// their own distribution given its parameters. Exact for data that no
// other node reads: their conditional is then their own distribution.
#ifndef TESSEL_ENGINE_UPDATES_IMPUTE_H
#define TESSEL_ENGINE_UPDATES_IMPUTE_H

#include <cmath>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/armadillo.h"
#include "engine/node.h"
#include "engine/rng.h"
#include "engine/updates/live_operand.h"
#include "engine/updates/update.h"
#include "engine/updates/variates.h"

namespace tessel {

/// Poisson(lambda) draw, exact. Below 10, the product of uniforms; above,
/// the m-th arrival of a unit-rate process (a Gamma(m) draw, m = 7/8 of
/// lambda) either falls short of lambda, leaving a Poisson of the rest, or
/// passes it, and the count is binomial among the m - 1 arrivals before.
/// Expected work O(log lambda) gamma draws plus O(1) uniforms.
inline double binomial_draw(RngBase& rng, double n, double p);

inline double poisson_draw(RngBase& rng, double lambda) {
  double count = 0.0;
  while (lambda >= 10.0) {
    const double m = std::floor(0.875 * lambda);
    const double x = gamma_draw(rng, m, 1.0);
    if (x >= lambda) return count + binomial_draw(rng, m - 1.0, lambda / x);
    count += m;
    lambda -= x;
  }
  if (!(lambda > 0.0)) return count;
  const double limit = std::exp(-lambda);
  double product = rng.uniform();
  while (product > limit) {
    count += 1.0;
    product *= rng.uniform();
  }
  return count;
}

/// Binomial(n, p) draw, exact. Above 40 trials the a-th smallest of the n
/// uniforms (a Beta(a, n + 1 - a) draw, a the middle one) splits the
/// trials into two binomials of which one is left to draw; 40 or fewer are
/// counted one uniform each.
inline double binomial_draw(RngBase& rng, double n, double p) {
  double count = 0.0;
  while (n > 40.0) {
    if (!(p > 0.0)) return count;
    if (!(p < 1.0)) return count + n;
    const double a = 1.0 + std::floor(0.5 * n);
    const double b = n + 1.0 - a;
    const double x = beta_draw(rng, a, b);
    if (x >= p) {
      n = a - 1.0;
      p = p / x;
    } else {
      count += a;
      n = b - 1.0;
      p = (p - x) / (1.0 - x);
    }
  }
  if (!(p > 0.0)) return count;
  if (!(p < 1.0)) return count + n;
  for (double k = 0.0; k < n; k += 1.0)
    if (rng.uniform() < p) count += 1.0;
  return count;
}

/// The distributions whose missing elements are drawn, with their
/// parameters in the kinds' order.
enum class ImputeFamily {
  kNormal,       // mu, tau
  kLognormal,    // mu, tau
  kStudentT,     // mu, tau, df
  kUniform,      // lower, upper
  kGamma,        // alpha (shape), beta (rate)
  kBeta,         // alpha, beta
  kExponential,  // rate
  kBernoulli,    // p
  kBinomial,     // n, p
  kPoisson,      // lambda
  kNegbin,       // p, r: failures before the r-th success
  kNegbinMean    // mu, size
};

/// The number of parameters of a family.
inline std::size_t impute_parameters(ImputeFamily f) {
  switch (f) {
    case ImputeFamily::kStudentT:
      return 3;
    case ImputeFamily::kExponential:
    case ImputeFamily::kBernoulli:
    case ImputeFamily::kPoisson:
      return 1;
    default:
      return 2;
  }
}

/// The imputed elements of one node, as a value of their own whose
/// history is the node's trace: tally() copies them out of the data.
class ImputedValues : public MCMCSpecialized<arma::Col<double> > {
 public:
  ImputedValues(const double* data, std::vector<arma::uword> missing)
      : value(missing.size()), data_(data), missing_(std::move(missing)) {}

  void tally() override {
    if (!this->save_history) return;
    for (std::size_t k = 0; k < missing_.size(); ++k)
      value[k] = data_[missing_[k]];
    this->history.push_back(value);
  }
  void jump(RngBase&) override {}
  void accept() override {}
  void reject() override {}
  void tune() override {}
  void preserve() override {}
  void revert() override {}
  bool isDeterministc() const override { return false; }
  bool isStochastic() const override { return false; }
  bool isObserved() const override { return false; }
  void setScale(double) override {}
  double getScale() const override { return 0.0; }
  double size() const override { return static_cast<double>(value.n_elem); }

  arma::Col<double> value;

 private:
  const double* data_;
  std::vector<arma::uword> missing_;
};

/// Draws the missing elements of an observed node of n elements, in
/// order, each from the node's distribution at its own parameters (scalar
/// or one per element, read in place). The observed elements are never
/// written.
class ImputeMissing : public Update {
 public:
  /// @throws std::logic_error for a position outside the node, parameters
  /// of the wrong number or of another length than the node.
  ImputeMissing(ImputeFamily family, double* data, arma::uword n,
                std::vector<arma::uword> missing,
                std::vector<LiveOperand> params)
      : family_(family),
        data_(data),
        missing_(std::move(missing)),
        params_(std::move(params)),
        values_(std::make_shared<ImputedValues>(data, missing_)) {
    if (params_.size() != impute_parameters(family_))
      throw std::logic_error(
          "ERROR: imputation, the distribution has another number of "
          "parameters.");
    for (const LiveOperand& p : params_)
      if (!p.valid() || (p.scalar == nullptr && p.array->n_elem != n))
        throw std::logic_error(
            "ERROR: imputation, a parameter is neither one value nor one per "
            "element.");
    for (arma::uword i : missing_)
      if (i >= n)
        throw std::logic_error(
            "ERROR: imputation, a missing element is outside the node.");
  }

  /// One draw per missing element. All parameters are checked first, so a
  /// failure writes nothing.
  /// @throws std::logic_error naming the element whose parameters lie
  /// outside their domain.
  void step(RngBase& rng, bool) override {
    for (arma::uword i : missing_) check(i);
    for (arma::uword i : missing_) data_[i] = draw(rng, i);
  }

  /// Puts at every missing element a value of finite density under the
  /// parameters now (the mean, or a mode for counts), so that a run starts
  /// from the same values whatever an earlier run left; an element whose
  /// parameters are not valid yet keeps its value.
  void fill() {
    for (arma::uword i : missing_)
      if (valid(i)) data_[i] = centre(i);
  }

  /// The record of the imputed values, shared with whoever keeps the
  /// traces after the update is gone.
  std::shared_ptr<ImputedValues> values() const { return values_; }

 private:
  double at(std::size_t k, arma::uword i) const {
    const LiveOperand& p = params_[k];
    return p.scalar != nullptr ? *p.scalar : (*p.array)[i];
  }

  static bool positive(double x) { return x > 0.0 && std::isfinite(x); }

  bool valid(arma::uword i) const {
    const double a = at(0, i);
    const double b = params_.size() > 1 ? at(1, i) : 0.0;
    switch (family_) {
      case ImputeFamily::kNormal:
      case ImputeFamily::kLognormal:
        return std::isfinite(a) && positive(b);
      case ImputeFamily::kStudentT:
        return std::isfinite(a) && positive(b) && positive(at(2, i));
      case ImputeFamily::kUniform:
        return std::isfinite(a) && std::isfinite(b) && a < b;
      case ImputeFamily::kGamma:
      case ImputeFamily::kBeta:
        return positive(a) && positive(b);
      case ImputeFamily::kExponential:
      case ImputeFamily::kPoisson:
        return positive(a);
      case ImputeFamily::kBernoulli:
        return a >= 0.0 && a <= 1.0;
      case ImputeFamily::kBinomial:
        return a >= 0.0 && std::isfinite(a) && a == std::floor(a) && b >= 0.0 &&
               b <= 1.0;
      case ImputeFamily::kNegbin:
        return a > 0.0 && a <= 1.0 && positive(b);
      case ImputeFamily::kNegbinMean:
        return positive(a) && positive(b);
    }
    return false;
  }

  void check(arma::uword i) const {
    if (!valid(i))
      throw std::logic_error(
          "ERROR: imputation, the parameters of missing element " +
          std::to_string(i + 1) + " are outside their domain.");
  }

  double centre(arma::uword i) const {
    const double a = at(0, i);
    const double b = params_.size() > 1 ? at(1, i) : 0.0;
    switch (family_) {
      case ImputeFamily::kNormal:
      case ImputeFamily::kStudentT:
        return a;
      case ImputeFamily::kLognormal:
        return std::exp(a);
      case ImputeFamily::kUniform:
        return 0.5 * (a + b);
      case ImputeFamily::kGamma:
        return a / b;
      case ImputeFamily::kBeta:
        return a / (a + b);
      case ImputeFamily::kExponential:
        return 1.0 / a;
      case ImputeFamily::kBernoulli:
        return a >= 0.5 ? 1.0 : 0.0;
      case ImputeFamily::kBinomial:
        return std::floor(a * b);
      case ImputeFamily::kPoisson:
        return std::floor(a);
      case ImputeFamily::kNegbin:
        return std::floor(b * (1.0 - a) / a);
      case ImputeFamily::kNegbinMean:
        return std::floor(a);
    }
    return 0.0;
  }

  double draw(RngBase& rng, arma::uword i) const {
    const double a = at(0, i);
    const double b = params_.size() > 1 ? at(1, i) : 0.0;
    switch (family_) {
      case ImputeFamily::kNormal:
        return a + rng.normal() / std::sqrt(b);
      case ImputeFamily::kLognormal:
        return std::exp(a + rng.normal() / std::sqrt(b));
      case ImputeFamily::kStudentT: {
        const double df = at(2, i);
        const double w = gamma_draw(rng, 0.5 * df, 0.5 * df);
        return a + rng.normal() / std::sqrt(b * w);
      }
      case ImputeFamily::kUniform:
        return a + (b - a) * rng.uniform();
      case ImputeFamily::kGamma:
        return gamma_draw(rng, a, b);
      case ImputeFamily::kBeta:
        return beta_draw(rng, a, b);
      case ImputeFamily::kExponential:
        return exponential_draw(rng) / a;
      case ImputeFamily::kBernoulli:
        return rng.uniform() < a ? 1.0 : 0.0;
      case ImputeFamily::kBinomial:
        return binomial_draw(rng, a, b);
      case ImputeFamily::kPoisson:
        return poisson_draw(rng, a);
      case ImputeFamily::kNegbin:
        // A Poisson whose mean is gamma: r failures-to-success odds.
        if (a == 1.0) return 0.0;
        return poisson_draw(rng, gamma_draw(rng, b, a / (1.0 - a)));
      case ImputeFamily::kNegbinMean:
        return poisson_draw(rng, gamma_draw(rng, b, b / a));
    }
    return 0.0;
  }

  ImputeFamily family_;
  double* data_;
  std::vector<arma::uword> missing_;
  std::vector<LiveOperand> params_;
  std::shared_ptr<ImputedValues> values_;
};

}  // namespace tessel

#endif
