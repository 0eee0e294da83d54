// r_deterministic.h: the node whose value an R function computes at every
// update.
#ifndef TESSEL_DETERMINISTIC_R_DETERMINISTIC_H
#define TESSEL_DETERMINISTIC_R_DETERMINISTIC_H

#include <string>

#include "bridge/eval.h"
#include "bridge/r_headers.h"
#include "engine/node.h"

namespace tessel {

namespace rcall {

/// Evaluates call in env and copies its result into n doubles at dst. A
/// double result gives its first n elements; an integer or logical result is
/// converted (NA becomes NA_real_).
/// @throws std::logic_error when the result is of another type or shorter
/// than n, before anything is read; R errors leave as evalProtected's
/// exception.
void evaluateInto(SEXP call, SEXP env, double* dst, R_xlen_t n);

/// What a result must be when results are checked.
struct ResultRule {
  bool strict = false;
  std::string node;  // the node's name, for messages
  bool matrix = false;
  R_xlen_t rows = 0;
  R_xlen_t cols = 0;
};

/// The name of the last R-function node whose function raised an R error
/// while checked (empty for none), and its reset: the run that fails reads
/// it to say which node failed, as R's own message does not.
const std::string& failedNode();
void clearFailedNode();

/// As evaluateInto, but a result that is not numeric, not of exactly n
/// elements (for a matrix node, of its dimensions when the result has two)
/// or not finite fails, naming the node, the inputs' values and what was
/// returned; nothing is copied then.
void evaluateChecked(SEXP call, SEXP env, double* dst, R_xlen_t n,
                     const ResultRule& rule);

/// Keeps x from R's garbage collector for the lifetime of the holder,
/// independently of the protection stack, which pops by count.
class Preserved {
 public:
  explicit Preserved(SEXP x) : x_(x) {
    callR([&] {
      R_PreserveObject(x_);
      return R_NilValue;
    });
  }
  ~Preserved() { R_ReleaseObject(x_); }
  Preserved(const Preserved&) = delete;
  Preserved& operator=(const Preserved&) = delete;
  SEXP get() const { return x_; }

 private:
  SEXP x_;
};

inline double* data(double& x) { return &x; }
inline double* data(arma::Mat<double>& x) { return x.memptr(); }
inline R_xlen_t count(const double&) { return 1; }
inline R_xlen_t count(const arma::Mat<double>& x) {
  return static_cast<R_xlen_t>(x.n_elem);
}

}  // namespace rcall

/// A node computed by an R closure over unevaluated argument expressions,
/// evaluated in the node's environment at every jump. T is double,
/// arma::Col<double> or arma::Mat<double>.
template <typename T>
class RDeterministic : public Dynamic<T> {
 public:
  /// The call holds the function object itself (so anonymous functions
  /// work) followed by args, which are shared, not copied.
  RDeterministic(T& value, SEXP fun, SEXP args, SEXP env)
      : Dynamic<T>(value),
        updateCall(callR([&] { return Rf_lcons(fun, args); })),
        updateEnv(env) {}
  ~RDeterministic() override {}

  /// Re-enters R; the random source is not used. Only the value's elements
  /// are overwritten, never its shape.
  void jump(RngBase&) override {
    if (rule.strict) {
      rcall::evaluateChecked(updateCall.get(), updateEnv,
                             rcall::data(this->value),
                             rcall::count(this->value), rule);
    } else {
      rcall::evaluateInto(updateCall.get(), updateEnv, rcall::data(this->value),
                          rcall::count(this->value));
    }
  }
  void accept() override {}
  void reject() override {}
  void tune() override {}
  bool isDeterministc() const override { return true; }
  bool isStochastic() const override { return false; }
  bool isObserved() const override { return false; }
  void setScale(double) override {}
  double getScale() const override { return 0.0; }

  rcall::Preserved updateCall;
  /// Reachable from the node object's attribute, so not protected here.
  SEXP updateEnv;
  rcall::ResultRule rule;
};

}  // namespace tessel

#endif
