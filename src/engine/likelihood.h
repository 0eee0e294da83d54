// likelihood.h: the interface through which stochastic nodes report
// log-densities.
#ifndef TESSEL_ENGINE_LIKELIHOOD_H
#define TESSEL_ENGINE_LIKELIHOOD_H

#include "engine/armadillo.h"

namespace tessel {

/// A log-density bound to the memory of a node and its hyper-parameters.
class Likelihiood {
 public:
  virtual ~Likelihiood() {}
  /// @return the log-density under the current values, -Inf outside the
  /// support.
  virtual double calc() const = 0;
};

/// The same log-density element by element, for updates that move the
/// elements of a node one at a time in a single pass. A term made of scalar
/// operands alone (a scalar hyper-parameter's normalising constant) is
/// added to every element, so the elements sum to calc() except where calc()
/// counts such a term once (a uniform with scalar bounds under the table
/// logarithm).
class ElementwiseLikelihood {
 public:
  virtual ~ElementwiseLikelihood() {}
  /// Number of elements add_elements writes.
  virtual arma::uword n_elements() const = 0;
  /// Adds each element's log-density to out[i], i < n_elements(); -Inf
  /// where that element is outside the support.
  virtual void add_elements(double* out) const = 0;
};

/// The log-density of a multivariate node row by row: one term per row of a
/// matrix of draws, one for a vector or for a single matrix-valued draw.
/// The pointwise log-likelihood of data reads it.
class RowwiseLikelihood {
 public:
  virtual ~RowwiseLikelihood() {}
  /// Number of draws add_rows writes.
  virtual arma::uword n_rows() const = 0;
  /// Adds each draw's log-density to out[r], r < n_rows(); -Inf where that
  /// draw is outside the support.
  virtual void add_rows(double* out) const = 0;
};

}  // namespace tessel

#endif
