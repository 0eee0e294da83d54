// logistic_mode.h: logistic regression coefficients moved by independence
// proposals from a multivariate t at the conditional mode (the count
// regression's step with the logit family), with the exact Polya-Gamma
// update beside it for where the fit does not suit.
//
// With many rows per coefficient the posterior is close to Gaussian, the t
// is accepted nearly always, and a sweep is one pass over the data (X b,
// one exp and one log1p per row) against one latent draw per trial and
// X' Omega X rebuilt for the exact update. Where the fit is not used (no
// mode: separation under a flat prior; a posterior heavier than the fit 2.5
// sds out), the exact update moves the node that sweep. And if the
// proposals' acceptance over adaptation falls below kMinAcceptance (few
// events per coefficient, near separation), the exact update moves the
// node for the rest of the run: from there each exact draw is worth more
// than the steps it costs.
#ifndef TESSEL_ENGINE_UPDATES_LOGISTIC_MODE_H
#define TESSEL_ENGINE_UPDATES_LOGISTIC_MODE_H

#include <memory>
#include <stdexcept>
#include <utility>

#include "engine/updates/count_regression.h"
#include "engine/updates/update.h"

namespace tessel {

class LogisticMode : public Update {
 public:
  /// Acceptance over adaptation below which the exact update takes over.
  /// Measured side by side, twice (bench/logit.R handover, Bernoulli data,
  /// 15 to 200 rows, 2 and 5 coefficients): at acceptances of 0.30 and 0.66
  /// the exact update gave 2.3 to 7.6 times the proposals' min ESS/s, from
  /// 0.67 up the proposals gave 0.8 to 12 times the exact update's (below 1
  /// only at 0.69, 40 rows).
  static constexpr double kMinAcceptance = 0.65;

  LogisticMode(std::unique_ptr<CountRegression> mode,
               std::unique_ptr<Update> exact)
      : mode_(std::move(mode)), exact_(std::move(exact)) {
    if (!mode_ || !exact_)
      throw std::logic_error("ERROR: a logistic update needs both its parts.");
  }

  void step(RngBase& rng, bool adapting) override {
    if (!handed_over_ && mode_->ready()) {
      const bool accepted = mode_->independence_step(rng, adapting);
      if (adapting) adapting_.count(accepted);
      return;
    }
    exact_->step(rng, adapting);
    mode_->forget();
  }

  void freeze() override {
    if (adapting_.proposed > 0 && adapting_.rate() < kMinAcceptance)
      handed_over_ = true;
    mode_->end_adaptation();
    exact_->freeze();
  }

  /// The independence proposals' acceptance since freeze(), NaN when the
  /// exact update alone has moved the node.
  double acceptance() const override {
    return handed_over_ ? exact_->acceptance() : mode_->acceptance();
  }

  /// Whether the exact update moves the node for the rest of the run.
  bool handed_over() const { return handed_over_; }
  /// The acceptance of the proposals made while adapting (NaN for none).
  double adapting_acceptance() const { return adapting_.rate(); }
  const CountRegression& mode() const { return *mode_; }

 private:
  std::unique_ptr<CountRegression> mode_;
  std::unique_ptr<Update> exact_;
  AcceptCounter adapting_;
  bool handed_over_ = false;
};

}  // namespace tessel

#endif
