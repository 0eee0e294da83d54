// traces.cpp: building the trace list returned by runModel.
#include "bridge/traces.h"

#include <stdexcept>

namespace {
template <typename T>
tessel::MCMCSpecialized<T>* historyOf(tessel::MCMCObject* node) {
  tessel::MCMCSpecialized<T>* typed =
      dynamic_cast<tessel::MCMCSpecialized<T>*>(node);
  if (typed == nullptr) throw std::logic_error("invalid node conversion.");
  return typed;
}
}  // namespace

template <>
SEXP getHistory<double>(tessel::MCMCObject* node) {
  const std::list<double>& history = historyOf<double>(node)->history;
  Rcpp::NumericVector out(history.size());
  R_xlen_t j = 0;
  for (double v : history) out[j++] = v;
  return out;
}

template <>
SEXP getHistory<arma::Col<double> >(tessel::MCMCObject* node) {
  const std::list<arma::Col<double> >& history =
      historyOf<arma::Col<double> >(node)->history;
  if (history.empty()) return R_NilValue;
  const int k = static_cast<int>(history.size());
  const int m = static_cast<int>(history.front().n_elem);
  Rcpp::NumericMatrix out(k, m);
  int j = 0;
  for (const arma::Col<double>& v : history) {
    for (int i = 0; i < m; ++i) out(j, i) = v[i];
    ++j;
  }
  return out;
}

template <>
SEXP getHistory<arma::Mat<double> >(tessel::MCMCObject* node) {
  const std::list<arma::Mat<double> >& history =
      historyOf<arma::Mat<double> >(node)->history;
  if (history.empty()) return R_NilValue;
  const R_xlen_t k = static_cast<R_xlen_t>(history.size());
  const int rows = static_cast<int>(history.front().n_rows);
  const int cols = static_cast<int>(history.front().n_cols);
  const R_xlen_t cells = static_cast<R_xlen_t>(rows) * cols;
  Rcpp::NumericVector out(k * cells);
  double* p = out.begin();
  R_xlen_t j = 0;
  // Element [j, r, c] of a K x rows x cols array sits at j + K * (r + rows * c).
  for (const arma::Mat<double>& v : history) {
    const double* src = v.memptr();
    for (R_xlen_t cell = 0; cell < cells; ++cell) p[j + k * cell] = src[cell];
    ++j;
  }
  out.attr("dim") = Rcpp::IntegerVector::create(static_cast<int>(k), rows, cols);
  return out;
}

SEXP makeNames(const std::vector<std::string>& names) {
  SEXP out = Rf_protect(Rf_allocVector(STRSXP, names.size()));
  for (std::size_t i = 0; i < names.size(); ++i)
    SET_STRING_ELT(out, i, Rf_mkChar(names[i].c_str()));
  Rf_unprotect(1);
  return out;
}

SEXP createTrace(std::vector<SEXP>& args, ViewMap& views,
                 std::map<void*, tessel::MCMCObject*>& nodes) {
  Rcpp::List list(args.size());  // released on every path, throw included
  for (std::size_t i = 0; i < args.size(); ++i) {
    void* key = rawAddress(args[i]);
    ArmaContext* view = views[key];
    tessel::MCMCObject* node = nodes[key];
    SEXP element = R_NilValue;
    if (node == nullptr || view == nullptr)
      throw std::logic_error("invalid node conversion.");
    if (!node->isObserved()) {
      switch (view->type) {
        case doubleT:
          element = getHistory<double>(node);
          break;
        case vecT:
          element = getHistory<arma::Col<double> >(node);
          break;
        case matT:
          element = getHistory<arma::Mat<double> >(node);
          break;
        default:
          break;
      }
    }
    SET_VECTOR_ELT(list, i, element);
  }
  return list;
}
