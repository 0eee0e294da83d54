// arma_context.cpp: building and caching views of R values.
#include "bridge/arma_context.h"

#include <stdexcept>
#include <string>

#include "bridge/binding_record.h"
#include "bridge/eval.h"

namespace {
[[noreturn]] void unsupported() {
  throw std::logic_error("ERROR: Arma type conversion not supported.");
}
}  // namespace

double& ArmaContext::getDouble() { unsupported(); }
arma::Col<double>& ArmaContext::getVec() { unsupported(); }
arma::Mat<double>& ArmaContext::getMat() { unsupported(); }
int& ArmaContext::getInt() { unsupported(); }
arma::Col<int>& ArmaContext::getiVec() { unsupported(); }
arma::Mat<int>& ArmaContext::getiMat() { unsupported(); }

void* rawAddress(SEXP x) {
  // Empty vectors may all share one data pointer.
  if (Rf_isVector(x) && Rf_xlength(x) == 0) return static_cast<void*>(x);
  switch (TYPEOF(x)) {
    case REALSXP:
      return realData(x);
    case INTSXP:
      return integerData(x);
    case LGLSXP:
      return logicalData(x);
    default:
      // Not viewable; any per-object key will do since keys are only compared.
      return static_cast<void*>(x);
  }
}

std::vector<int> getDims(SEXP x) {
  std::vector<int> dims;
  SEXP d = Rf_getAttrib(x, R_DimSymbol);
  if (d != R_NilValue) {
    for (R_xlen_t i = 0; i < XLENGTH(d); ++i)
      dims.push_back(static_cast<int>(numberAt(d, i)));
  } else if (Rf_xlength(x) > 1) {
    dims.push_back(static_cast<int>(Rf_xlength(x)));
  }
  return dims;
}

ArmaContext* getArma(SEXP x) {
  const int type = TYPEOF(x);
  const bool integer = type == LGLSXP || type == INTSXP;
  if (!integer && type != REALSXP)
    throw std::logic_error(
        std::string("ERROR: (getArma) conversion not supported ") +
        "TYPEOF: " + std::to_string(type));
  const std::vector<int> dims = getDims(x);
  const arma::uword n = static_cast<arma::uword>(Rf_xlength(x));
  if (dims.empty() && n == 0)
    throw std::logic_error(
        "ERROR: (getArma) a value of length 0 cannot be viewed.");
  int* ip = type == INTSXP   ? integerData(x)
            : type == LGLSXP ? logicalData(x)
                             : nullptr;
  double* dp = integer ? nullptr : realData(x);
  switch (dims.size()) {
    case 0:
      if (integer) return new ArmaInt(ip);
      return new ArmaDouble(dp);
    case 1:
      if (integer) return new ArmaiVec(ip, n);
      return new ArmaVec(dp, n);
    case 2:
      if (integer) return new ArmaiMat(ip, dims[0], dims[1]);
      return new ArmaMat(dp, dims[0], dims[1]);
    default:
      throw std::logic_error("ERROR: tensor conversion not supported yet.");
  }
}

ArmaContext* mapOrFetch(SEXP x, ViewMap& views) {
  BindingRecord::noteViewed(x);
  void* key = rawAddress(x);
  ViewMap::iterator found = views.find(key);
  if (found != views.end()) return found->second;
  // Build first, so a value that cannot be viewed leaves no protection.
  ArmaContext* view = getArma(x);
  // A full protection stack raises an R error: it must not skip the C++
  // frames, and the map must hold exactly the views protected.
  try {
    callR([&] {
      Rf_protect(x);
      return R_NilValue;
    });
  } catch (...) {
    delete view;
    throw;
  }
  try {
    views[key] = view;
  } catch (...) {
    Rf_unprotect(1);
    delete view;
    throw;
  }
  return view;
}
