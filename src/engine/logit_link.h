// logit_link.h: scoring Bernoulli and binomial data from a logistic node's
// linear predictor.
#ifndef TESSEL_ENGINE_LOGIT_LINK_H
#define TESSEL_ENGINE_LOGIT_LINK_H

#include <memory>
#include <vector>

#include "engine/armadillo.h"
#include "engine/likelihood.h"
#include "engine/node.h"

namespace tessel {

/// A node whose value holds probabilities 1 / (1 + exp(-eta)) and which
/// keeps eta, the linear predictor, beside them.
class PredictorSource {
 public:
  virtual ~PredictorSource() {}
  /// The object holding the probabilities (the node's value).
  virtual const void* probabilities() const = 0;
  virtual const arma::Mat<double>& predictor() const = 0;
  /// Recomputes eta from the current coefficients, leaving the value as it is.
  virtual void refresh_predictor() = 0;
};

/// A log-density reading a probability operand that may be such a value.
class ProbabilityReader {
 public:
  virtual ~ProbabilityReader() {}
  /// The object the functor reads p from.
  virtual const void* probability_operand() const = 0;
  /// A new functor (the caller owns it) scoring the same data from eta.
  virtual Likelihiood* from_predictor(const arma::Mat<double>& eta) const = 0;
};

/// Rebinds every log-density whose p is the value of a PredictorSource
/// among nodes to that node's eta, which is computed first. A probability
/// that rounds to 0 or 1 then still scores by its exact logarithm.
inline void link_logit_children(const std::vector<MCMCObject*>& nodes) {
  for (MCMCObject* node : nodes) {
    PredictorSource* source = dynamic_cast<PredictorSource*>(node);
    if (source == nullptr) continue;
    bool refreshed = false;
    for (MCMCObject* other : nodes) {
      Stochastic* s = dynamic_cast<Stochastic*>(other);
      if (s == nullptr || s->likelihood_functor == nullptr) continue;
      const ProbabilityReader* reader =
          dynamic_cast<const ProbabilityReader*>(s->likelihood_functor);
      if (reader == nullptr ||
          reader->probability_operand() != source->probabilities())
        continue;
      if (!refreshed) {
        source->refresh_predictor();
        refreshed = true;
      }
      std::unique_ptr<Likelihiood> linked(
          reader->from_predictor(source->predictor()));
      delete s->likelihood_functor;
      s->likelihood_functor = linked.release();
    }
  }
}

}  // namespace tessel

#endif
