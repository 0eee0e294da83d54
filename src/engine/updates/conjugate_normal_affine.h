// conjugate_normal_affine.h: exact Gaussian draws of a normal node whose
// normal children have a mean computed from it by an affine map with data
// coefficients, as an expression such as a[g] + b[g] * x or X %*% b + e.
#ifndef TESSEL_ENGINE_UPDATES_CONJUGATE_NORMAL_AFFINE_H
#define TESSEL_ENGINE_UPDATES_CONJUGATE_NORMAL_AFFINE_H

#include <utility>

#include "engine/blanket.h"
#include "engine/updates/affine_terms.h"
#include "engine/updates/conjugate_normal.h"
#include "engine/updates/conjugate_normal_update.h"
#include "engine/updates/gaussian.h"
#include "engine/updates/live_operand.h"
#include "engine/updates/update.h"

namespace tessel {

/// The mean is read as it stands when the update starts (consistent with
/// every node, since each update refreshes what it moves); b's own part is
/// taken out with the coefficients, so no expression is evaluated here.
/// Rows that read one element each draw the elements one by one;
/// otherwise one system over all of b.
class ConjugateNormalAffine : public Update {
 public:
  ConjugateNormalAffine(Blanket blanket, double* b, arma::uword n,
                        NormalPrior prior, AffineMap map,
                        const arma::Mat<double>& mean, NormalChild child)
      : blanket_(std::move(blanket)),
        b_(b),
        prior_(prior),
        map_(std::move(map)),
        mean_(mean),
        child_(child),
        separable_(map_.separable()),
        elementwise_(separable_ ? n : 0),
        system_(separable_ ? 0 : n) {
    map_.elements = n;
    map_.check();
  }

  void step(RngBase& rng, bool) override {
    blanket_.exact_step(rng, [&] {
      const arma::Mat<double>& y = rows_of(child_.value);
      if (separable_) {
        elementwise_.reset();
        prior_.mean.visit([&](const auto& m) {
          prior_.precision.visit(
              [&](const auto& t) { elementwise_.add_prior(m, t); });
        });
        child_.precision.visit([&](const auto& t) {
          add_affine_children(elementwise_, map_, mean_, y, b_, t);
        });
        elementwise_.draw(rng, b_);
      } else {
        system_.reset();
        prior_.mean.visit([&](const auto& m) {
          prior_.precision.visit([&](const auto& t) {
            add_independent_normal_prior(system_, m, t);
          });
        });
        child_.precision.visit([&](const auto& t) {
          add_affine_children(system_, map_, mean_, y, b_, t);
        });
        system_.draw(rng, b_);
      }
    });
  }

 private:
  Blanket blanket_;
  double* b_;
  NormalPrior prior_;
  AffineMap map_;
  const arma::Mat<double>& mean_;
  NormalChild child_;
  bool separable_;
  ElementwiseNormal elementwise_;
  GaussianSystem system_;
};

}  // namespace tessel

#endif
