// likelihood.h: the interface through which stochastic nodes report log-densities.
#ifndef TESSEL_ENGINE_LIKELIHOOD_H
#define TESSEL_ENGINE_LIKELIHOOD_H

namespace tessel {

/// A log-density bound to the memory of a node and its hyper-parameters.
class Likelihiood {
 public:
  virtual ~Likelihiood() {}
  /// @return the log-density under the current values, -Inf outside the support.
  virtual double calc() const = 0;
};

}  // namespace tessel

#endif
