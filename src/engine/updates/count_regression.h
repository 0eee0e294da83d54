// count_regression.h: the coefficients of a Poisson or negative binomial
// regression with a log link, or a binomial or Bernoulli one with a logit
// link, b ~ N(m, 1 / t) behind eta = X b + offset,
// moved by independence proposals from a multivariate t centred at the
// conditional mode with the curvature there as its precision (after
// adaptation, at the mode plus the draws' mean offset from it).
//
// The posterior of such coefficients is log-concave and close to Gaussian,
// so a t fitted at its mode is accepted most of the time and its draws are
// close to independent. The fit is found by Newton's method run to
// convergence, so it is a function of what the coefficients are conditioned
// on (prior, offset, size) and not of their current value: the step is a
// plain independence Metropolis-Hastings step. It is refitted only when
// that conditioning changes; a sweep then costs one pass over the data
// (X b and one exp per row, and a log1p for the logit). log(y!), the
// binomial coefficients and the other terms that do not depend on b cancel
// in every ratio and are never computed. Where the posterior
// is far heavier than the fit on one side (zero counts in a category under
// a vague prior) or has no mode, the node is moved instead by a block walk
// with independence proposals fitted to its states.
//
// Several normal nodes the predictor reads (b0 and b1 in exp(b0 + b1 * x),
// b and u in exp(X %*% b + u[g])) may be moved as one block: the design's
// columns are their elements one member after the other, each with its own
// prior (whose precision may move: the fit follows it). Drawn together
// they need no walk along the ridge an uncentred covariate or an intercept
// and its random effects make. Such a block's design is mostly zeros, so
// its passes run over the non-zero entries only, and where its fit is
// unsuited it is moved by a slice sampler element by element. A block
// whose members' priors move (random effects under a free precision)
// would need a fit to convergence every sweep: it takes elliptical slice
// steps instead, about a Gaussian made from one expansion of the data's
// log-likelihood under the priors of the sweep.
#ifndef TESSEL_ENGINE_UPDATES_COUNT_REGRESSION_H
#define TESSEL_ENGINE_UPDATES_COUNT_REGRESSION_H

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/armadillo.h"
#include "engine/blanket.h"
#include "engine/transform.h"
#include "engine/updates/block_independence.h"
#include "engine/updates/conjugate_normal_affine.h"
#include "engine/updates/conjugate_normal_update.h"
#include "engine/updates/live_operand.h"
#include "engine/updates/update.h"

namespace tessel {

/// The data's family: Poisson, negative binomial by mean and size (a
/// scalar or one value per row, which may move between sweeps), or
/// binomial with a logit link out of `trials` (a scalar, 1 for Bernoulli
/// data, or one value per row).
struct CountFamily {
  bool negbin = false;
  LiveOperand size;
  bool logit = false;
  LiveOperand trials;
};

/// One binomial row's log-likelihood y eta - n log(1 + e^eta) (without
/// its binomial coefficient), its derivative in eta, y - n p, and the
/// negative of its second, the Fisher weight n p (1 - p), with p the
/// logistic of eta; stable for any finite eta (one exp, one log). With
/// a = e^-|eta| in (0, 1], log(1 + a) is within an ulp of 1 of log1p(a)
/// (what the sums and ratios of these terms see) at a quarter of its cost.
struct LogitRow {
  double lp, resid, weight;
  LogitRow(double y, double n, double eta) {
    const double a = std::exp(-std::fabs(eta)), one_a = 1.0 + a;
    const double p = eta >= 0.0 ? 1.0 / one_a : a / one_a;
    lp = y * eta - n * (std::max(eta, 0.0) + std::log(one_a));
    resid = y - n * p;
    weight = n * a / (one_a * one_a);
  }
  /// The log-likelihood alone.
  static double log_lik(double y, double n, double eta) {
    return y * eta -
           n * (std::max(eta, 0.0) + std::log(1.0 + std::exp(-std::fabs(eta))));
  }
};

class CountRegression : public Update {
 public:
  static constexpr int kDf = 20;  // the proposal's degrees of freedom
  static constexpr int kMaxNewton = 100;
  static constexpr double kHeavier = 1.0;
  /// Elliptical steps a sweep, with one fit between them. Measured on
  /// cbpp's block (4 coefficients, 15 herd effects, the herds' precision
  /// free; one chain of 50,000): 1, 2, 3 and 4 steps gave 0.27, 0.43,
  /// 0.50 and 0.62 effective draws per draw at 8.1, 13.7, 16.1 and 21.3 us
  /// a sweep, near the same per second; two, for more of them per draw.
  static constexpr int kEllipticalSteps = 2;
  /// While adapting, a window begins every kAnchorEvery sweeps (and an
  /// elliptical block's anchor is set anew); the mean offset of the draws
  /// from the mode since the last one began shifts the proposals' centre
  /// when adaptation ends, unless it is more than kMostShift sds of the
  /// fit. Measured (whole runs of four chains, adapt = 500; the min ESS of
  /// the coefficients against no shift and, for blocks, one anchor set at
  /// the end): cbpp 4,487 to 5,434 against 2,900 to 3,923; Bernoulli random
  /// intercepts and random slopes 6,144 and 6,506 against 5,472 and 5,915;
  /// Poisson random intercepts alike or better; birthwt (one node, a t)
  /// 5,359 to 5,400 against 4,448 to 4,803 at the same acceptance.
  static constexpr long kAnchorEvery = 250;
  static constexpr double kMostShift = 2.0;

  /// X (rows x p) and y (rows values) are read in place and must outlive
  /// the update. The offset, if any, is read at every sweep; with none, a
  /// predictor node holding exp(eta) gives what is added to X b as
  /// log(predictor) - X b (for offsets that are expressions of other
  /// nodes).
  CountRegression(Blanket blanket, double* b, arma::uword p, NormalPrior prior,
                  const arma::Mat<double>& X, const arma::Mat<double>& y,
                  CountFamily family, RowOffset offset = RowOffset(),
                  const arma::Mat<double>* predictor = nullptr,
                  Transform transform = Transform())
      : CountRegression(std::move(blanket), {BlockMember{b, p, prior}}, X, y,
                        family, std::move(offset), predictor, transform) {}

  /// Several members drawn as one block: X has one column per element,
  /// the members' elements one after the other. The blanket must hold
  /// every member's. With one member this is the constructor above.
  CountRegression(Blanket blanket, std::vector<BlockMember> members,
                  const arma::Mat<double>& X, const arma::Mat<double>& y,
                  CountFamily family, RowOffset offset = RowOffset(),
                  const arma::Mat<double>* predictor = nullptr,
                  Transform transform = Transform())
      : members_(check_members(std::move(members))),
        fallback_(members_.size() == 1
                      ? new BlockIndependence(blanket, members_[0].data,
                                              members_[0].n, transform)
                      : nullptr),
        blanket_(std::move(blanket)),
        p_(elements(members_)),
        gathered_(members_.size() == 1 ? 0 : p_),
        b_(members_.size() == 1 ? members_[0].data : gathered_.memptr()),
        n_(X.n_rows),
        X_(X),
        y_(y),
        family_(family),
        rows_(std::move(offset)),
        source_(rows_.rows() != nullptr ? Source::kRows
                : predictor != nullptr  ? Source::kPredictor
                                        : Source::kNone),
        offset_(source_ == Source::kRows ? rows_.rows() : predictor),
        eta_(X.n_rows),
        derived_(source_ == Source::kPredictor ? X.n_rows : 0),
        mode_(p_),
        s_(p_),
        trial_(p_),
        grad_(p_),
        dir_(p_),
        u_(p_),
        z_(p_),
        b_at_(p_),
        hess_(p_, p_),
        chol_(p_, p_),
        centre_(p_, arma::fill::zeros),
        shift_(p_, arma::fill::zeros),
        offset_sum_(p_, arma::fill::zeros) {
    if (y.n_elem != n_)
      throw std::logic_error("ERROR: the counts do not number the rows.");
    if (X.n_cols != p_)
      throw std::logic_error(
          "ERROR: the design does not have one column per element.");
    if (members_.size() > 1) {
      sparse_ = true;
      resid_.zeros(n_);
      start_.push_back(0);
      for (arma::uword k = 0; k < p_; ++k) {
        const double* x = X.colptr(k);
        for (arma::uword i = 0; i < n_; ++i)
          if (x[i] != 0.0) {
            row_.push_back(i);
            value_.push_back(x[i]);
          }
        start_.push_back(row_.size());
      }
      row_start_.assign(n_ + 1, 0);
      for (std::size_t t = 0; t < row_.size(); ++t) ++row_start_[row_[t] + 1];
      for (arma::uword i = 0; i < n_; ++i) row_start_[i + 1] += row_start_[i];
      col_.resize(row_.size());
      entry_.resize(row_.size());
      std::vector<std::size_t> next(row_start_.begin(), row_start_.end() - 1);
      for (arma::uword k = 0; k < p_; ++k)
        for (std::size_t t = start_[k]; t < start_[k + 1]; ++t) {
          const std::size_t at = next[row_[t]]++;
          col_[at] = k;
          entry_[at] = value_[t];
        }
    }
    if (source_ != Source::kNone &&
        (offset_ == nullptr || offset_->n_elem != n_))
      throw std::logic_error("ERROR: the offset must hold one value per row.");
    if (family_.negbin &&
        (!family_.size.valid() ||
         (family_.size.array != nullptr && family_.size.array->n_elem != n_)))
      throw std::logic_error(
          "ERROR: the size must be a scalar or one value per row.");
    if (family_.logit &&
        (!family_.trials.valid() || (family_.trials.array != nullptr &&
                                     family_.trials.array->n_elem != n_)))
      throw std::logic_error(
          "ERROR: the trials must be a scalar or one value per row.");
    std::size_t m = 0;
    for (const BlockMember& b : members_)
      m += b.prior.mean.size() + b.prior.precision.size();
    prior_entries_ = m;
    if (family_.negbin) m += family_.size.size();
    if (family_.logit) m += family_.trials.size();
    // an offset that cannot move is left out of the comparison
    watch_offset_ = source_ == Source::kPredictor ||
                    (source_ == Source::kRows && rows_.moves());
    if (watch_offset_) m += n_;
    m += n_;  // the counts, should anything (imputation) move them
    now_.assign(m, 0.0);
    fit_at_.assign(m, 0.0);
    lp_at_.assign(m, 0.0);
  }

  void step(RngBase& rng, bool adapting) override {
    // While adapting, elliptical steps make their fits from an anchor set
    // anew every kAnchorEvery sweeps (from the first fit on), one Newton
    // step from where the last fit ended.
    if (elliptical_ && adapting && fitted_ && anchor_.n_elem == 0) {
      anchor();
      new_window();
    }
    if (!ready()) {
      // No mode, or a posterior far heavier than the fit on one side (a
      // category of zero counts under a vague prior): a t at the mode
      // would stick there, so the walk and the fit to its states move it
      // (a block of several members: a slice sampler).
      if (fallback_ != nullptr) {
        fallback_->step(rng, adapting);
      } else {
        slice_sweep(rng, off_);
      }
      lp_valid_ = false;
      return;
    }
    if (elliptical_) {
      for (int k = 0; k < kEllipticalSteps; ++k) elliptical_step(rng, adapting);
    } else {
      independence_step(rng, adapting);
    }
  }

  /// Moves the node by kEllipticalSteps elliptical slice steps a sweep
  /// about the fit in place of an independence proposal, uses every fit
  /// that has a mode (no check of its tails: a fit that is off costs
  /// shrinking steps, never a chain stuck at one value), and after
  /// adaptation makes the fits from an expansion of the log-likelihood
  /// about one mode (see anchor()). For members whose priors move, where
  /// each sweep needs a new fit. Set before the first step.
  void use_elliptical_slice() { elliptical_ = true; }

  /// Reads the conditioning and refits if it moved: whether the fit is
  /// used for the node now. Draws nothing.
  bool ready() {
    if (members_.size() > 1) gather();
    off_ = offsets();
    read_conditioning(off_);
    // A Poisson fit that failed is tried again each sweep from the new b;
    // a logit's fails only where there is no mode (separated data under a
    // flat prior), which no b changes, so it waits for the conditioning.
    if (!tried_ || (!fitted_ && !family_.logit) || !close(now_, fit_at_)) {
      tried_ = true;
      fitted_ = anchored() ? anchored_fit() : fit(off_);
      centre_ = mode_ + shift_;
      suited_ = fitted_ && (elliptical_ || suits(off_));
      fit_at_ = now_;
      lp_valid_ = false;
    }
    return fitted_ && suited_;
  }

  /// One independence step from the fit, after ready() said it is used;
  /// whether the proposal was accepted.
  bool independence_step(RngBase& rng, bool adapting) {
    const double* off = off_;
    double lp0 = lp0_;
    if (!lp_valid_ || now_ != lp_at_ || !same_b()) lp0 = log_post(b_, off);
    const double q0 = log_q(b_);
    for (arma::uword i = 0; i < p_; ++i) z_[i] = rng.normal();
    double chi = 0.0;
    for (int k = 0; k < kDf; ++k) {
      const double e = rng.normal();
      chi += e * e;
    }
    propose(std::sqrt(kDf / chi));
    const double lp1 = log_post(u_.memptr(), off);
    bool accepted = false;
    if (std::isfinite(lp1)) {
      const double log_ratio = lp1 - lp0 + q0 - log_q(u_.memptr());
      accepted = !(std::log(rng.uniform()) > log_ratio);
    }
    if (accepted) {
      move_to(rng, u_);
      lp0 = lp1;
    }
    settle(lp0, accepted, adapting);
    return accepted;
  }

  /// One elliptical slice step (Murray, Adams and MacKay 2010) with
  /// N(c, H^-1) as its Gaussian factor, H the fit's precision and c its
  /// mode plus the draws' mean offset from the mode over adaptation (zero
  /// until then: the posterior's skew puts its mean off the mode), after
  /// ready() said the fit is used: the slice is taken on the rest of the
  /// posterior, log_post(b) + |L'(b - c)|^2 / 2, which is near flat where
  /// the fit is good, so the ellipse's first point is mostly kept and the
  /// draws are close to independent. The share of steps that kept their
  /// first point is counted as the acceptance.
  void elliptical_step(RngBase& rng, bool adapting) {
    const double* off = off_;
    double lp0 = lp0_;
    if (!lp_valid_ || now_ != lp_at_ || !same_b()) lp0 = log_post(b_, off);
    const double* c0 = centre_.memptr();
    const double level =
        lp0 + 0.5 * whitened_norm2(b_, c0) + std::log(rng.uniform());
    for (arma::uword i = 0; i < p_; ++i) z_[i] = rng.normal();
    propose(1.0);
    for (arma::uword i = 0; i < p_; ++i) {
      z_[i] = u_[i] - centre_[i];  // the fresh draw about the centre
      dir_[i] = b_[i] - centre_[i];
    }
    constexpr double kTwoPi = 6.283185307179586476925;
    double theta = kTwoPi * rng.uniform();
    double lo = theta - kTwoPi, hi = theta;
    bool first = true, moved = false;
    double lp = lp0;
    for (;;) {
      const double c = std::cos(theta), s = std::sin(theta);
      for (arma::uword i = 0; i < p_; ++i)
        trial_[i] = centre_[i] + dir_[i] * c + z_[i] * s;
      const double lt = log_post(trial_.memptr(), off);
      if (std::isfinite(lt) &&
          lt + 0.5 * whitened_norm2(trial_.memptr(), c0) > level) {
        lp = lt;
        moved = true;
        break;
      }
      first = false;
      if (theta < 0.0) {
        lo = theta;
      } else {
        hi = theta;
      }
      // shrunk onto the current value (theta = 0)
      if (!(hi - lo > 1e-12)) break;
      theta = lo + (hi - lo) * rng.uniform();
    }
    if (moved) move_to(rng, trial_);
    settle(lp, first, adapting);
  }

  /// Forgets the log posterior kept for the current b (another update
  /// moved the node).
  void forget() { lp_valid_ = false; }

  void freeze() override {
    if (fallback_ != nullptr) fallback_->freeze();
    end_adaptation();
  }

  /// Sets the shift of the proposals' (or elliptical steps') centre from
  /// the mode: the draws' mean offset from it since the last window began
  /// (a skewed conditional has its mean off its mode), none with too few
  /// draws or past kMostShift sds of the fit (a chain still on its way
  /// in), when an elliptical block anchors anew. Once, as adaptation
  /// ends.
  void end_adaptation() {
    if (!fitted_) return;
    bool shifted = offset_draws_ >= kAnchorEvery / 2;
    double norm2 = 0.0;
    if (shifted) {
      for (arma::uword i = 0; i < p_; ++i)
        centre_[i] = mode_[i] + offset_sum_[i] / offset_draws_;
      norm2 = whitened_norm2(centre_.memptr(), mode_.memptr());
      shifted = norm2 <= kMostShift * kMostShift;
    }
    if (shifted) {
      // A t proposal's shift is shrunk towards none by the part its noise
      // would make of it: with no skew, the mean of n draws about half as
      // good as independent ones is off by about p / (n / 2) in this norm
      // (Poisson N = 1,000, P = 5, near Gaussian, lost 8% of its ESS to
      // the noise unshrunk, birthwt kept its gain). The elliptical steps
      // measured better with the whole mean (cbpp, six seeds: mean min ESS
      // 5,393 against 4,674 shrunk).
      const double noise = static_cast<double>(p_) / (0.5 * offset_draws_);
      const double keep = elliptical_     ? 1.0
                          : norm2 > noise ? 1.0 - noise / norm2
                                          : 0.0;
      shift_ = keep * (centre_ - mode_);
    } else if (elliptical_) {
      anchor();
    }
    centre_ = mode_ + shift_;
  }

  /// Acceptance rate of the independence proposals (NaN before any), or
  /// of the fallback's when only it has moved the node.
  double acceptance() const override {
    if (counter_.proposed > 0 || fallback_ == nullptr) return counter_.rate();
    return fallback_->acceptance();
  }

  /// The fitted mode and the Cholesky factor (lower) of the precision
  /// there; valid after a step that fitted.
  const arma::vec& mode() const { return mode_; }
  const arma::mat& precision_factor() const { return chol_; }
  bool fitted() const { return fitted_; }
  /// Whether the last fit is used (else the fallback moves the node).
  bool suited() const { return suited_; }
  /// Fits made so far, and Newton iterations over all of them.
  long fits() const { return fits_; }
  long newton_iterations() const { return iterations_; }

  /// log q(u) up to a constant, for the proposal fitted last.
  double log_q(const double* u) const {
    return -0.5 * (kDf + static_cast<double>(p_)) *
           std::log1p(whitened_norm2(u, centre_.memptr()) / kDf);
  }

  /// Whether fits are now made about the anchor (after adaptation, while
  /// nothing but the members' priors has moved since).
  bool anchored() const {
    if (anchor_.n_elem == 0) return false;
    for (std::size_t i = 0; i < anchor_rest_.size(); ++i)
      if (now_[prior_entries_ + i] != anchor_rest_[i]) return false;
    return true;
  }

  /// |L' (u - c)|^2 with L the factor of the fit made last.
  double whitened_norm2(const double* u, const double* c) const {
    double q = 0.0;
    for (arma::uword k = 0; k < p_; ++k) {
      double v = 0.0;  // (L' (u - c))_k
      for (arma::uword i = k; i < p_; ++i) v += chol_.at(i, k) * (u[i] - c[i]);
      q += v * v;
    }
    return q;
  }

  /// The log posterior of b up to a constant, under the offsets `off`.
  double log_post(const double* b, const double* off) {
    linear(b, off);
    double lp = 0.0;
    const double* y = y_.memptr();
    if (family_.logit) {
      if (family_.trials.scalar != nullptr) {
        // With one number of trials, t sum log(1 + a_i) is t log of the
        // product of the 1 + a_i, each in (1, 2]: one logarithm per
        // kProductRows rows, well short of overflow.
        const double t = *family_.trials.scalar;
        double linear = 0.0, product = 1.0, logs = 0.0;
        for (arma::uword i = 0; i < n_; ++i) {
          const double e = eta_[i];
          linear += y[i] * e - t * std::max(e, 0.0);
          product *= 1.0 + std::exp(-std::fabs(e));
          if ((i + 1) % kProductRows == 0) {
            logs += std::log(product);
            product = 1.0;
          }
        }
        lp += linear - t * (logs + std::log(product));
      } else {
        const double* t = family_.trials.array->memptr();
        for (arma::uword i = 0; i < n_; ++i)
          lp += LogitRow::log_lik(y[i], t[i], eta_[i]);
      }
    } else if (!family_.negbin) {
      for (arma::uword i = 0; i < n_; ++i)
        lp += y[i] * eta_[i] - std::exp(eta_[i]);
    } else if (family_.size.scalar != nullptr) {
      const double r = *family_.size.scalar, lr = std::log(r);
      for (arma::uword i = 0; i < n_; ++i)
        lp += y[i] * eta_[i] - (y[i] + r) * log_add(eta_[i], lr);
    } else {
      const double* r = family_.size.array->memptr();
      for (arma::uword i = 0; i < n_; ++i)
        lp += y[i] * eta_[i] - (y[i] + r[i]) * log_add(eta_[i], std::log(r[i]));
    }
    return lp + log_prior(b);
  }

 private:
  enum class Source { kNone, kRows, kPredictor };
  static constexpr arma::uword kProductRows = 256;

  // log(e^a + e^c) without overflow.
  static double log_add(double a, double c) {
    return a > c ? a + std::log1p(std::exp(c - a))
                 : c + std::log1p(std::exp(a - c));
  }

  static double at(const LiveOperand& o, arma::uword k) {
    return o.scalar != nullptr ? *o.scalar : (*o.array)[k];
  }

  static std::vector<BlockMember> check_members(std::vector<BlockMember> m) {
    if (m.empty())
      throw std::logic_error("ERROR: a count regression needs a node.");
    for (const BlockMember& b : m)
      if (b.data == nullptr || b.n == 0)
        throw std::logic_error("ERROR: a count regression member is empty.");
    return m;
  }

  static arma::uword elements(const std::vector<BlockMember>& m) {
    arma::uword p = 0;
    for (const BlockMember& b : m) p += b.n;
    return p;
  }

  void gather() {
    double* to = gathered_.memptr();
    for (const BlockMember& m : members_)
      to = std::copy(m.data, m.data + m.n, to);
  }

  void scatter(const double* from) {
    for (const BlockMember& m : members_) {
      std::copy(from, from + m.n, m.data);
      from += m.n;
    }
  }

  double log_prior(const double* b) const {
    double lp = 0.0;
    for (const BlockMember& m : members_) {
      for (arma::uword k = 0; k < m.n; ++k) {
        const double d = b[k] - at(m.prior.mean, k);
        lp -= 0.5 * at(m.prior.precision, k) * d * d;
      }
      b += m.n;
    }
    return lp;
  }

  // eta = X b + offset, column by column.
  void linear(const double* b, const double* off) {
    if (off != nullptr) {
      std::copy(off, off + n_, eta_.begin());
    } else {
      eta_.zeros();
    }
    if (sparse_) {
      for (arma::uword k = 0; k < p_; ++k) {
        const double bk = b[k];
        for (std::size_t t = start_[k]; t < start_[k + 1]; ++t)
          eta_[row_[t]] += bk * value_[t];
      }
      return;
    }
    for (arma::uword k = 0; k < p_; ++k) {
      const double bk = b[k];
      const double* x = X_.colptr(k);
      for (arma::uword i = 0; i < n_; ++i) eta_[i] += bk * x[i];
    }
  }

  // The rows' offsets now, or null for none.
  const double* offsets() {
    if (source_ == Source::kNone) return nullptr;
    if (source_ == Source::kRows) return offset_->memptr();
    // log(predictor) - X b: what the predictor adds to X b.
    linear(b_, nullptr);
    const double* pred = offset_->memptr();
    for (arma::uword i = 0; i < n_; ++i)
      derived_[i] = std::log(pred[i]) - eta_[i];
    return derived_.memptr();
  }

  void read_conditioning(const double* off) {
    std::size_t m = 0;
    auto put = [&](const LiveOperand& o) {
      for (arma::uword k = 0; k < o.size(); ++k) now_[m++] = at(o, k);
    };
    for (const BlockMember& b : members_) {
      put(b.prior.mean);
      put(b.prior.precision);
    }
    if (family_.negbin) put(family_.size);
    if (family_.logit) put(family_.trials);
    if (watch_offset_)
      for (arma::uword i = 0; i < n_; ++i) now_[m++] = off[i];
    const double* y = y_.memptr();
    for (arma::uword i = 0; i < n_; ++i) now_[m++] = y[i];
  }

  // Equal to rounding: an offset read back from the predictor differs in
  // its last bits from sweep to sweep, and needs no new fit for that.
  static bool close(const std::vector<double>& a,
                    const std::vector<double>& b) {
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!(std::fabs(a[i] - b[i]) <= 1e-12 * (1.0 + std::fabs(b[i]))))
        return false;
    return true;
  }

  bool same_b() const {
    for (arma::uword k = 0; k < p_; ++k)
      if (b_[k] != b_at_[k]) return false;
    return true;
  }

  // The log posterior at s_ with its gradient (grad_) and the negative of
  // its Hessian (hess_).
  double curvature(const double* off) {
    linear(s_.memptr(), off);
    const double* y = y_.memptr();
    double lp = 0.0;
    // each row's weight replaces its eta once read
    grad_.zeros();
    hess_.zeros();
    const bool one_size = family_.negbin && family_.size.scalar != nullptr;
    const double log_r = one_size ? std::log(*family_.size.scalar) : 0.0;
    for (arma::uword i = 0; i < n_; ++i) {
      const double e = eta_[i], mu = std::exp(e);
      double resid, w;
      if (family_.logit) {
        const LogitRow row(y[i], at(family_.trials, i), e);
        lp += row.lp;
        resid = row.resid;
        w = row.weight;
      } else if (!family_.negbin) {
        lp += y[i] * e - mu;
        resid = y[i] - mu;
        w = mu;
      } else {
        const double r = at(family_.size, i);
        const double f = mu / (mu + r);  // 1 / (1 + r / mu)
        lp +=
            y[i] * e - (y[i] + r) * log_add(e, one_size ? log_r : std::log(r));
        resid = y[i] - (y[i] + r) * f;
        w = (y[i] + r) * f * (1.0 - f);
      }
      eta_[i] = w;
      if (sparse_) {
        resid_[i] = resid;
        continue;
      }
      for (arma::uword k = 0; k < p_; ++k) grad_[k] += resid * X_.at(i, k);
    }
    if (sparse_) {
      sparse_curvature();
    } else {
      dense_curvature();
    }
    add_prior(s_.memptr(), 1.0);
    return lp + log_prior(s_.memptr());
  }

  // Adds (sign 1) or takes out (sign -1) the members' normal priors at x
  // in grad_ and hess_.
  void add_prior(const double* x, double sign) {
    arma::uword k = 0;
    for (const BlockMember& m : members_)
      for (arma::uword e = 0; e < m.n; ++e, ++k) {
        const double t = sign * at(m.prior.precision, e);
        grad_[k] -= t * (x[k] - at(m.prior.mean, e));
        hess_.at(k, k) += t;
      }
  }

  // X' W X into hess_, with the rows' weights in eta_.
  void dense_curvature() {
    for (arma::uword k = 0; k < p_; ++k) {
      const double* xk = X_.colptr(k);
      for (arma::uword l = k; l < p_; ++l) {
        const double* xl = X_.colptr(l);
        double h = 0.0;
        for (arma::uword i = 0; i < n_; ++i) h += eta_[i] * xk[i] * xl[i];
        hess_.at(l, k) = h;
        hess_.at(k, l) = h;
      }
    }
  }

  // The same over the design's non-zero entries, row by row (a row of a
  // block reads a few elements: an intercept, a level, one effect), with
  // the gradient from the residuals in resid_.
  void sparse_curvature() {
    for (arma::uword i = 0; i < n_; ++i) {
      const double w = eta_[i], r = resid_[i];
      const std::size_t end = row_start_[i + 1];
      for (std::size_t a = row_start_[i]; a < end; ++a) {
        const arma::uword k = col_[a];
        grad_[k] += r * entry_[a];
        const double wa = w * entry_[a];
        // columns ascend along a row: (l, k) with l >= k is below the
        // diagonal
        for (std::size_t c = a; c < end; ++c)
          hess_.at(col_[c], k) += wa * entry_[c];
      }
    }
    for (arma::uword k = 0; k < p_; ++k)
      for (arma::uword l = k + 1; l < p_; ++l) hess_.at(k, l) = hess_.at(l, k);
  }

  // One sweep of a stepping-out slice sampler over the elements of b,
  // under the log posterior itself (a fixed width: no adaptation to undo).
  void slice_sweep(RngBase& rng, const double* off) {
    std::copy(b_, b_ + p_, trial_.begin());
    double lp = log_post(trial_.memptr(), off);
    if (!std::isfinite(lp)) return;
    for (arma::uword k = 0; k < p_; ++k) {
      const double x0 = trial_[k];
      const double level = lp + std::log(rng.uniform());
      double lo = x0 - kSliceWidth * rng.uniform(), hi = lo + kSliceWidth;
      int left = static_cast<int>(kSliceSteps * rng.uniform());
      int right = kSliceSteps - 1 - left;
      auto at_x = [&](double x) {
        trial_[k] = x;
        return log_post(trial_.memptr(), off);
      };
      while (left-- > 0 && at_x(lo) > level) lo -= kSliceWidth;
      while (right-- > 0 && at_x(hi) > level) hi += kSliceWidth;
      for (;;) {
        const double x = lo + (hi - lo) * rng.uniform();
        const double l = at_x(x);
        if (l > level) {
          lp = l;
          break;
        }
        if (x < x0) {
          lo = x;
        } else {
          hi = x;
        }
        if (!(hi - lo > 1e-12 * (1.0 + std::fabs(x0)))) {
          trial_[k] = x0;  // shrunk onto the current value
          break;
        }
      }
    }
    move_to(rng, trial_);
  }

  // Lower Cholesky factor of hess_ into chol_; false unless positive
  // definite.
  bool factor() {
    for (arma::uword j = 0; j < p_; ++j) {
      double d = hess_.at(j, j);
      for (arma::uword k = 0; k < j; ++k) d -= chol_.at(j, k) * chol_.at(j, k);
      if (!(d > 0.0) || !std::isfinite(d)) return false;
      const double root = std::sqrt(d);
      chol_.at(j, j) = root;
      for (arma::uword i = j + 1; i < p_; ++i) {
        double v = hess_.at(i, j);
        for (arma::uword k = 0; k < j; ++k)
          v -= chol_.at(i, k) * chol_.at(j, k);
        chol_.at(i, j) = v / root;
      }
      for (arma::uword i = 0; i < j; ++i) chol_.at(i, j) = 0.0;
    }
    return true;
  }

  // dir_ = hess_^-1 grad_ from the factor.
  void newton_direction() {
    for (arma::uword i = 0; i < p_; ++i) {
      double v = grad_[i];
      for (arma::uword k = 0; k < i; ++k) v -= chol_.at(i, k) * dir_[k];
      dir_[i] = v / chol_.at(i, i);
    }
    for (arma::uword i = p_; i-- > 0;) {
      double v = dir_[i];
      for (arma::uword k = i + 1; k < p_; ++k) v -= chol_.at(k, i) * dir_[k];
      dir_[i] = v / chol_.at(i, i);
    }
  }

  // Newton's method with step halving from the last mode (or the current
  // b), to where the Newton decrement is negligible: the mode and the
  // factor of the curvature there.
  bool fit(const double* off) {
    ++fits_;
    if (fitted_) {
      s_ = mode_;
    } else {
      std::copy(b_, b_ + p_, s_.begin());
    }
    double lp = curvature(off);
    for (int it = 0; it < kMaxNewton; ++it) {
      ++iterations_;
      if (!std::isfinite(lp) || !factor()) return false;
      newton_direction();
      const double decrement = arma::dot(grad_, dir_);
      if (!std::isfinite(decrement)) return false;
      if (decrement < 1e-10) {
        // Within rounding of the mode, where a line search would only see
        // noise: the full step lands closer than 1e-10 sds, and the
        // curvature is taken there.
        s_ += dir_;
        if (!std::isfinite(curvature(off)) || !factor()) return false;
        mode_ = s_;
        return true;
      }
      // The full step, mostly taken, is scored with its curvature in one
      // pass over the rows; a shorter one by the log posterior alone.
      trial_ = s_;
      s_ += dir_;
      const double full = curvature(off);
      if (std::isfinite(full) && full >= lp + 1e-4 * decrement) {
        lp = full;
        continue;
      }
      s_ = trial_;
      double t = 0.5;
      bool moved = false;
      for (int half = 1; half < 30; ++half, t *= 0.5) {
        for (arma::uword k = 0; k < p_; ++k) trial_[k] = s_[k] + t * dir_[k];
        const double lt = log_post(trial_.memptr(), off);
        if (std::isfinite(lt) && lt >= lp + 1e-4 * t * decrement) {
          moved = true;
          break;
        }
      }
      if (!moved) return false;
      s_ = trial_;
      lp = curvature(off);
    }
    return false;
  }

  // The elliptical steps need a Gaussian that is a function of the
  // conditioning, not the mode itself: once adaptation ends, the data's
  // log-likelihood is expanded to second order about the last mode (the
  // anchor), once, and each later fit is that expansion under the priors
  // now, exact for them (one factorization, no pass over the rows). Where
  // the data or trials move the fit is made in full again. Any anchor
  // gives a valid Gaussian; one near the posterior's bulk, a good one.
  void anchor() {
    s_ = mode_;
    if (!std::isfinite(curvature(off_))) return;
    add_prior(s_.memptr(), -1.0);
    anchor_ = s_;
    anchor_grad_ = grad_;
    anchor_hess_ = hess_;
    anchor_rest_.assign(now_.begin() + prior_entries_, now_.end());
  }

  // The fit from the anchor's expansion under the priors now: the mode
  // of that Gaussian and the factor of its precision.
  bool anchored_fit() {
    ++fits_;
    grad_ = anchor_grad_;
    hess_ = anchor_hess_;
    add_prior(anchor_.memptr(), 1.0);
    if (!factor()) return false;
    newton_direction();
    mode_ = anchor_ + dir_;
    return mode_.is_finite();
  }

  // Whether the posterior, along each axis of the fit, falls off at least
  // about as fast as the fit 2.5 sds out on either side: a log density
  // more than kHeavier above the quadratic's there means tails the t
  // cannot cover. Lighter tails (the exp side of a log link) are harmless.
  // A function of the fit, hence of the conditioning alone.
  bool suits(const double* off) {
    const double top = log_post(mode_.memptr(), off);
    const double reach = 2.5, drop = 0.5 * reach * reach;
    for (arma::uword k = 0; k < p_; ++k) {
      z_.zeros();
      z_[k] = 1.0;
      for (double side : {reach, -reach}) {
        propose(side);
        const double lp = log_post(u_.memptr(), off);
        if (std::isfinite(lp) && lp - top + drop > kHeavier) return false;
      }
    }
    return true;
  }

  // u_ = mode + scale L'^-1 z.
  void propose(double scale) {
    for (arma::uword i = p_; i-- > 0;) {
      double v = z_[i];
      for (arma::uword k = i + 1; k < p_; ++k) v -= chol_.at(k, i) * u_[k];
      u_[i] = v / chol_.at(i, i);
    }
    for (arma::uword i = 0; i < p_; ++i) u_[i] = centre_[i] + scale * u_[i];
  }

  // The node takes the value `to`, through the blanket.
  void move_to(RngBase& rng, const arma::vec& to) {
    blanket_.exact_step(rng, [&] {
      std::copy(to.begin(), to.end(), b_);
      if (members_.size() > 1) scatter(b_);
    });
  }

  // After a step: the log posterior of the value now kept for the next,
  // and the step counted (once adapted) or its offset noted (while
  // adapting).
  void settle(double lp, bool counted, bool adapting) {
    std::copy(b_, b_ + p_, b_at_.begin());
    lp0_ = lp;
    lp_at_ = now_;
    lp_valid_ = true;
    if (!adapting) {
      counter_.count(counted);
    } else {
      note_offset();
    }
  }

  // The offset of an adaptation draw from the mode, for the shift. Every
  // kAnchorEvery draws (sweeps, for elliptical steps) a window begins: the
  // sums start again (and an elliptical block anchors anew), so that the
  // shift comes from the chain near its end of adaptation.
  void note_offset() {
    if (window_steps_ >= kAnchorEvery * (elliptical_ ? kEllipticalSteps : 1)) {
      if (elliptical_) anchor();
      new_window();
    }
    for (arma::uword i = 0; i < p_; ++i) offset_sum_[i] += b_[i] - mode_[i];
    ++offset_draws_;
    ++window_steps_;
  }

  void new_window() {
    offset_sum_.zeros();
    offset_draws_ = 0;
    window_steps_ = 0;
  }

  static constexpr double kSliceWidth = 1.0;
  static constexpr int kSliceSteps = 64;

  std::vector<BlockMember> members_;
  std::unique_ptr<BlockIndependence> fallback_;
  Blanket blanket_;
  arma::uword p_;
  arma::vec gathered_;  // the members' elements, for a block of several
  double* b_;
  arma::uword n_;
  const arma::Mat<double>& X_;
  const arma::Mat<double>& y_;
  CountFamily family_;
  RowOffset rows_;
  Source source_;
  const arma::Mat<double>* offset_;
  const double* off_ = nullptr;  // the offsets ready() read
  arma::vec eta_, derived_, resid_;
  bool sparse_ = false;
  // column k's entries: [start_[k], start_[k + 1])
  std::vector<std::size_t> start_;
  std::vector<arma::uword> row_;
  std::vector<double> value_;
  // the same entries row by row: row i's in [row_start_[i], row_start_[i + 1])
  std::vector<std::size_t> row_start_;
  std::vector<arma::uword> col_;
  std::vector<double> entry_;
  arma::vec mode_, s_, trial_, grad_, dir_, u_, z_, b_at_;
  arma::mat hess_, chol_;
  // the expansion of the log-likelihood the fits are made from once
  // anchored (empty before), and the conditioning other than the priors
  // then, which must hold for it
  arma::vec anchor_, anchor_grad_;
  arma::mat anchor_hess_;
  std::vector<double> anchor_rest_;
  std::size_t prior_entries_ = 0;  // the priors' share of now_
  // the elliptical steps' centre (mode plus shift), the shift, and the sum
  // of the draws' offsets from the mode over adaptation, with their number
  arma::vec centre_, shift_, offset_sum_;
  long offset_draws_ = 0, window_steps_ = 0;
  std::vector<double> now_, fit_at_, lp_at_;
  double lp0_ = 0.0;
  long fits_ = 0, iterations_ = 0;
  bool tried_ = false, fitted_ = false, suited_ = false, lp_valid_ = false,
       watch_offset_ = false, elliptical_ = false;
  AcceptCounter counter_;
};

}  // namespace tessel

#endif
