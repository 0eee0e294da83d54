// block_independence.h: an adaptive block walk followed, once adaptation
// is over, by an independence proposal from a multivariate t fitted to the
// states seen while adapting. For near-Gaussian posteriors (regression
// coefficients behind a log or logit link over many rows) the independence
// step gives close to independent draws for one more evaluation; the walk
// keeps the chain moving where the fit is poor.
#ifndef TESSEL_ENGINE_UPDATES_BLOCK_INDEPENDENCE_H
#define TESSEL_ENGINE_UPDATES_BLOCK_INDEPENDENCE_H

#include <cmath>
#include <limits>

#include "engine/armadillo.h"
#include "engine/blanket.h"
#include "engine/transform.h"
#include "engine/updates/block_walk.h"
#include "engine/updates/update.h"
#include "engine/updates/variates.h"

namespace tessel {

class BlockIndependence : public Update {
 public:
  static constexpr double kDf = 8.0;       // tails of the proposal
  static constexpr double kInflate = 1.2;  // its scale over the fit's

  BlockIndependence(Blanket blanket, double* x, arma::uword d,
                    Transform transform)
      : blanket_(blanket),
        walk_(std::move(blanket), x, d, transform),
        x_(x),
        d_(d),
        transform_(transform),
        mean_(d, arma::fill::zeros),
        chol_(d, d, arma::fill::zeros),
        u0_(d),
        u1_(d),
        z_(d),
        w_(d) {}

  void step(RngBase& rng, bool adapting) override {
    walk_.step(rng, adapting);
    if (adapting) {
      steps_ += 1.0;
      observe();
      return;
    }
    if (ready_) independence_step(rng);
  }

  void freeze() override {
    walk_.freeze();
    ready_ = false;
    // The fuller of the last two windows: the later half of adaptation.
    if (last_.seen > now_.seen) now_ = last_;
    if (now_.seen < 4.0 * d_ + 4.0) return;
    mean_ = now_.mean;
    arma::mat cov = now_.scatter / (now_.seen - 1.0) * (kInflate * kInflate);
    cov.diag() += 1e-10 * (arma::trace(cov) / d_ + 1e-300);
    ready_ = arma::chol(chol_, cov, "lower");
  }

  /// Acceptance rate of the independence proposals (NaN before any).
  double acceptance() const override { return counter_.rate(); }

 private:
  // States seen while adapting, in windows that double in length, so that
  // the fit forgets the start.
  struct Moments {
    arma::vec mean;
    arma::mat scatter;
    double seen = 0.0;
  };

  void observe() {
    const double window = std::exp2(std::floor(std::log2(steps_)));
    if (steps_ == window) {
      last_ = now_;
      now_.mean.zeros(d_);
      now_.scatter.zeros(d_, d_);
      now_.seen = 0.0;
    }
    now_.seen += 1.0;
    for (arma::uword i = 0; i < d_; ++i) {
      u0_[i] = transform_.to_free(x_[i]);
      z_[i] = u0_[i] - now_.mean[i];
      now_.mean[i] += z_[i] / now_.seen;
    }
    for (arma::uword k = 0; k < d_; ++k) {
      const double after = u0_[k] - now_.mean[k];
      for (arma::uword i = 0; i < d_; ++i)
        now_.scatter.at(i, k) += z_[i] * after;
    }
  }

  // log q(u) up to a constant: multivariate t around mean_ with factor chol_.
  // Forward substitution in place: nothing allocated per step.
  double log_q(const arma::vec& u) {
    double q = 0.0;
    for (arma::uword i = 0; i < d_; ++i) {
      double v = u[i] - mean_[i];
      for (arma::uword k = 0; k < i; ++k) v -= chol_.at(i, k) * w_[k];
      w_[i] = v / chol_.at(i, i);
      q += w_[i] * w_[i];
    }
    return -0.5 * (kDf + d_) * std::log1p(q / kDf);
  }

  void independence_step(RngBase& rng) {
    blanket_.preserve();
    bool accepted = false;
    try {
      double f0 = 0.0;
      for (arma::uword i = 0; i < d_; ++i) {
        u0_[i] = transform_.to_free(x_[i]);
        f0 += transform_.log_jacobian(u0_[i]);
      }
      f0 += blanket_.logp();
      for (arma::uword i = 0; i < d_; ++i) z_[i] = rng.normal();
      const double chi = gamma_draw(rng, 0.5 * kDf, 0.5);
      const double r = std::sqrt(kDf / chi);
      for (arma::uword i = 0; i < d_; ++i) {
        double v = 0.0;
        for (arma::uword k = 0; k <= i; ++k) v += chol_.at(i, k) * z_[k];
        u1_[i] = mean_[i] + r * v;
      }
      double f1 = 0.0;
      for (arma::uword i = 0; i < d_; ++i) {
        x_[i] = transform_.from_free(u1_[i]);
        f1 += transform_.log_jacobian(u1_[i]);
      }
      blanket_.refresh(rng);
      f1 += blanket_.logp();
      if (!std::isnan(f1) && f1 > -std::numeric_limits<double>::infinity()) {
        const double log_ratio = f1 - f0 + log_q(u0_) - log_q(u1_);
        accepted = !(std::log(rng.uniform()) > log_ratio);
      }
      if (!accepted) blanket_.revert();
    } catch (...) {
      blanket_.revert();
      throw;
    }
    counter_.count(accepted);
  }

  Blanket blanket_;
  BlockWalk walk_;
  double* x_;
  arma::uword d_;
  Transform transform_;
  arma::vec mean_;
  arma::mat chol_;
  arma::vec u0_, u1_, z_, w_;
  Moments now_, last_;
  double steps_ = 0.0;
  bool ready_ = false;
  AcceptCounter counter_;
};

}  // namespace tessel

#endif
