// conjugate_normal_update.h: exact Gaussian draws of a normal node from its
// conditional, for children that read it element by element, through a
// linear predictor X b or through grouped rows of a coefficient matrix.
#ifndef TESSEL_ENGINE_UPDATES_CONJUGATE_NORMAL_UPDATE_H
#define TESSEL_ENGINE_UPDATES_CONJUGATE_NORMAL_UPDATE_H

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/blanket.h"
#include "engine/updates/conjugate_normal.h"
#include "engine/updates/gaussian.h"
#include "engine/updates/live_operand.h"
#include "engine/updates/update.h"

namespace tessel {

/// The data of a child read through a predictor: one value per row.
inline const arma::Mat<double>& rows_of(const LiveOperand& value) {
  if (value.array == nullptr)
    throw std::logic_error(
        "ERROR: the children of a predictor must hold one value per row.");
  return *value.array;
}

/// The node's own normal prior.
struct NormalPrior {
  LiveOperand mean;
  LiveOperand precision;
};

/// A normal child: its value and its precision.
struct NormalChild {
  LiveOperand value;  // the child's data or current value
  LiveOperand precision;
};

/// Children y ~ N(b, 1 / tau) of a node b: element by element when y has
/// b's length, or all sharing a scalar b.
class ConjugateNormalDirect : public Update {
 public:
  ConjugateNormalDirect(Blanket blanket, double* b, arma::uword n,
                        NormalPrior prior, std::vector<NormalChild> children)
      : blanket_(std::move(blanket)),
        b_(b),
        prior_(prior),
        children_(std::move(children)),
        conditional_(n) {}

  void step(RngBase& rng, bool) override {
    blanket_.exact_step(rng, [&] {
      conditional_.reset();
      prior_.mean.visit([&](const auto& m) {
        prior_.precision.visit(
            [&](const auto& t) { conditional_.add_prior(m, t); });
      });
      for (const NormalChild& c : children_) {
        c.value.visit([&](const auto& y) {
          c.precision.visit([&](const auto& t) {
            if (conditional_.size() == 1)
              conditional_.add_shared_children(y, t);
            else
              conditional_.add_children(y, t);
          });
        });
      }
      conditional_.draw(rng, b_);
    });
  }

 private:
  Blanket blanket_;
  double* b_;
  NormalPrior prior_;
  std::vector<NormalChild> children_;
  ElementwiseNormal conditional_;
};

/// Children y ~ N(X b + offset, 1 / tau) through a linear predictor over
/// data X; the offset (none when not valid) holds one value per row, or
/// is a scalar that does not move, spread over the rows once. With y fixed
/// and tau a scalar, X'X and X'(y - offset) are computed once and a sweep
/// costs O(p^2) plus the draw (O(N p) when the offset moves: X'(y - offset)
/// again); otherwise one pass over X per sweep. The prior is independent
/// (precision a scalar or one per coefficient) or, when correlated,
/// multivariate normal with a p x p precision matrix.
class ConjugateNormalLinear : public Update {
 public:
  ConjugateNormalLinear(Blanket blanket, arma::Col<double>& b,
                        NormalPrior prior, const arma::Mat<double>& X,
                        NormalChild child, bool fixed_response,
                        bool correlated = false,
                        LiveOperand offset = LiveOperand(),
                        bool offset_moves = false,
                        std::vector<arma::uword> moving_rows = {})
      : blanket_(std::move(blanket)),
        b_(b),
        prior_(prior),
        X_(X),
        child_(child),
        offset_(offset, X.n_rows, offset_moves),
        system_(b.n_elem),
        cached_(fixed_response && child.precision.scalar != nullptr),
        correlated_(correlated),
        cross_(b.n_elem) {
    if (correlated_ && prior_.precision.array == nullptr)
      throw std::logic_error(
          "ERROR: conjugate normal, a correlated prior needs a precision "
          "matrix.");
    if (cached_) cross_.compute(X_, rows_of(child_.value), offset_.rows());
    // Imputed rows of y move every sweep: their part is added again.
    moving_ = cached_ && !moving_rows.empty();
    if (moving_)
      cross_.keep_fixed_rows(X_, rows_of(child_.value), offset_.rows(),
                             std::move(moving_rows));
  }

  void step(RngBase& rng, bool) override {
    blanket_.exact_step(rng, [&] {
      system_.reset();
      if (correlated_) {
        prior_.mean.visit([&](const auto& m) {
          add_correlated_normal_prior(system_, m, *prior_.precision.array);
        });
      } else {
        prior_.mean.visit([&](const auto& m) {
          prior_.precision.visit([&](const auto& t) {
            add_independent_normal_prior(system_, m, t);
          });
        });
      }
      if (cached_) {
        if (offset_.moves())
          cross_.refresh_response(X_, rows_of(child_.value), offset_.rows());
        else if (moving_)
          cross_.refresh_moving(X_, rows_of(child_.value), offset_.rows());
        cross_.add_to(system_, *child_.precision.scalar);
      } else {
        child_.precision.visit([&](const auto& t) {
          add_linear_normal_children(system_, X_, rows_of(child_.value),
                                     offset_.rows(), t);
        });
      }
      system_.draw(rng, b_.memptr());
    });
  }

 private:
  Blanket blanket_;
  arma::Col<double>& b_;
  NormalPrior prior_;
  const arma::Mat<double>& X_;
  NormalChild child_;
  RowOffset offset_;
  GaussianSystem system_;
  bool cached_;
  bool correlated_;
  LinearCrossProducts cross_;
  bool moving_ = false;
};

/// Children whose row i has mean x_i' b[group_i, ] for a coefficient matrix
/// b of one row per group: each row of b is drawn from its own p x p
/// system. Cross-products are kept per group when y is fixed and tau a
/// scalar.
class ConjugateNormalGrouped : public Update {
 public:
  ConjugateNormalGrouped(Blanket blanket, arma::Mat<double>& b,
                         NormalPrior prior, const arma::Mat<double>& X,
                         arma::uvec group, NormalChild child,
                         bool fixed_response)
      : blanket_(std::move(blanket)),
        b_(b),
        prior_(prior),
        X_(X),
        group_(std::move(group)),
        child_(child),
        systems_(b.n_rows, b.n_cols),
        cached_(fixed_response && child.precision.scalar != nullptr),
        cross_(b.n_rows, b.n_cols) {
    if (cached_) cross_.compute(X_, rows_of(child_.value), nullptr, group_);
  }

  void step(RngBase& rng, bool) override {
    blanket_.exact_step(rng, [&] {
      systems_.reset();
      prior_.mean.visit([&](const auto& m) {
        prior_.precision.visit([&](const auto& t) {
          add_independent_normal_prior(systems_, m, t);
        });
      });
      if (cached_) {
        cross_.add_to(systems_, *child_.precision.scalar);
      } else {
        child_.precision.visit([&](const auto& t) {
          add_grouped_normal_children(systems_, X_, rows_of(child_.value),
                                      nullptr, group_, t);
        });
      }
      systems_.draw(rng, b_);
    });
  }

 private:
  Blanket blanket_;
  arma::Mat<double>& b_;
  NormalPrior prior_;
  const arma::Mat<double>& X_;
  arma::uvec group_;
  NormalChild child_;
  GroupedGaussianSystems systems_;
  bool cached_;
  GroupedCrossProducts cross_;
};

}  // namespace tessel

#endif
