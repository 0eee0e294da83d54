// conjugate_family_update.h: exact draws of a gamma, normal or beta node
// from children of any mix of the families conjugate to it.
#ifndef TESSEL_ENGINE_UPDATES_CONJUGATE_FAMILY_UPDATE_H
#define TESSEL_ENGINE_UPDATES_CONJUGATE_FAMILY_UPDATE_H

#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/blanket.h"
#include "engine/updates/conjugate_families.h"
#include "engine/updates/live_operand.h"
#include "engine/updates/update.h"

namespace tessel {

/// A child of the node: its kind, its value, the other parameter it reads
/// (normal, lognormal or Student t mean or precision, binomial trials,
/// negative binomial r; unused otherwise, a Bernoulli child's trials are
/// 1), a Student t child's df, and how its elements reach the node's.
struct FamilyChild {
  enum Kind {
    kPoisson,
    kExponential,
    kLognormal,
    kNegbin,
    kStudent,
    kNormal,
    kBinomial
  };
  Kind kind;
  LiveOperand value;
  LiveOperand other;
  ChildReach reach;
  LiveOperand df;
};

/// The node's conditional is a product of its prior and its children's
/// terms, whatever mix of conjugate families they are: C is ElementwiseGamma,
/// ElementwiseNormal or ElementwiseBeta, each with add_prior(a, b) and
/// draw(rng, out).
template <typename C>
class ConjugateFamilyUpdate : public Update {
 public:
  ConjugateFamilyUpdate(Blanket blanket, double* x, arma::uword n,
                        LiveOperand prior_a, LiveOperand prior_b,
                        std::vector<FamilyChild> children)
      : blanket_(std::move(blanket)),
        x_(x),
        prior_a_(prior_a),
        prior_b_(prior_b),
        children_(std::move(children)),
        conditional_(n) {}

  void step(RngBase& rng, bool) override {
    blanket_.exact_step(rng, [&] {
      conditional_.reset();
      prior_a_.visit([&](const auto& a) {
        prior_b_.visit([&](const auto& b) { conditional_.add_prior(a, b); });
      });
      for (const FamilyChild& c : children_) add(c, rng);
      conditional_.draw(rng, x_);
    });
  }

 private:
  void add(const FamilyChild& c, RngBase& rng) {
    c.value.visit([&](const auto& y) {
      if (c.kind == FamilyChild::kPoisson ||
          c.kind == FamilyChild::kExponential)
        add_rate_terms(c, y, conditional_);
      else if (c.kind == FamilyChild::kStudent)
        c.other.visit([&](const auto& o) {
          c.df.visit([&](const auto& v) {
            add_mixture_terms(c, rng, y, x_, o, v, conditional_);
          });
        });
      else
        c.other.visit([&](const auto& o) { add_terms(c, y, o, conditional_); });
    });
  }

  // Student t children through latent precisions, drawn given the node's
  // current value (x) before the node is drawn given them.
  template <typename Y, typename O, typename V>
  static void add_mixture_terms(const FamilyChild& c, RngBase& rng, const Y& y,
                                const double* x, const O& tau, const V& df,
                                ElementwiseNormal& g) {
    add_student_mean_children(g, rng, y, x, tau, df, c.reach);
  }
  template <typename Y, typename O, typename V>
  static void add_mixture_terms(const FamilyChild& c, RngBase& rng, const Y& y,
                                const double* x, const O& mu, const V& df,
                                ElementwiseGamma& g) {
    add_student_precision_children(g, rng, y, x, mu, df, c.reach);
  }
  template <typename Y, typename O, typename V, typename G>
  static void add_mixture_terms(const FamilyChild&, RngBase&, const Y&,
                                const double*, const O&, const V&, G&) {
    mismatch();
  }

  template <typename Y>
  static void add_rate_terms(const FamilyChild& c, const Y& y,
                             ElementwiseGamma& g) {
    if (c.kind == FamilyChild::kPoisson)
      add_poisson_children(g, y, c.reach);
    else
      add_exponential_children(g, y, c.reach);
  }
  template <typename Y, typename G>
  static void add_rate_terms(const FamilyChild&, const Y&, G&) {
    mismatch();
  }

  template <typename Y, typename O>
  static void add_terms(const FamilyChild& c, const Y& y, const O& o,
                        ElementwiseGamma& g) {
    if (c.kind == FamilyChild::kNormal)
      add_normal_precision_children(g, y, o, c.reach);
    else if (c.kind == FamilyChild::kLognormal)
      add_lognormal_precision_children(g, y, o, c.reach);
    else
      mismatch();
  }
  template <typename Y, typename O>
  static void add_terms(const FamilyChild& c, const Y& y, const O& o,
                        ElementwiseNormal& g) {
    if (c.kind == FamilyChild::kNormal)
      add_normal_mean_children(g, y, o, c.reach);
    else if (c.kind == FamilyChild::kLognormal)
      add_lognormal_mean_children(g, y, o, c.reach);
    else
      mismatch();
  }
  template <typename Y, typename O>
  static void add_terms(const FamilyChild& c, const Y& y, const O& o,
                        ElementwiseBeta& g) {
    if (c.kind == FamilyChild::kBinomial)
      add_binomial_family_children(g, y, o, c.reach);
    else if (c.kind == FamilyChild::kNegbin)
      add_negbin_children(g, y, o, c.reach);
    else
      mismatch();
  }

  [[noreturn]] static void mismatch() {
    throw std::logic_error(
        "ERROR: an exact update was given a child of another family.");
  }

  Blanket blanket_;
  double* x_;
  LiveOperand prior_a_;
  LiveOperand prior_b_;
  std::vector<FamilyChild> children_;
  C conditional_;
};

}  // namespace tessel

#endif
