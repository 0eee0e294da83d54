// arma_context.h: views of R vectors and matrices as Armadillo values, over R's
// memory.
#ifndef TESSEL_BRIDGE_ARMA_CONTEXT_H
#define TESSEL_BRIDGE_ARMA_CONTEXT_H

#include <map>
#include <vector>

#include "bridge/r_headers.h"

/// View kinds.
enum armaT { doubleT = 0, vecT = 1, matT = 2, intT = 3, ivecT = 4, imatT = 5 };

/// Abstract view: each subclass answers the one getter of its kind.
class ArmaContext {
 public:
  explicit ArmaContext(armaT t) : type(t) {}
  virtual ~ArmaContext() {}
  virtual double& getDouble();
  virtual arma::Col<double>& getVec();
  virtual arma::Mat<double>& getMat();
  virtual int& getInt();
  virtual arma::Col<int>& getiVec();
  virtual arma::Mat<int>& getiMat();
  const armaT type;
};

class ArmaDouble : public ArmaContext {
 public:
  explicit ArmaDouble(double* p) : ArmaContext(doubleT), x(p) {}
  double& getDouble() override { return *x; }

 private:
  double* x;
};

class ArmaInt : public ArmaContext {
 public:
  explicit ArmaInt(int* p) : ArmaContext(intT), x(p) {}
  int& getInt() override { return *x; }

 private:
  int* x;
};

// Strict auxiliary-memory views: never reallocated, never copied.
class ArmaVec : public ArmaContext {
 public:
  ArmaVec(double* p, arma::uword n) : ArmaContext(vecT), x(p, n, false, true) {}
  arma::Col<double>& getVec() override { return x; }

 private:
  arma::Col<double> x;
};

class ArmaMat : public ArmaContext {
 public:
  ArmaMat(double* p, arma::uword r, arma::uword c)
      : ArmaContext(matT), x(p, r, c, false, true) {}
  arma::Mat<double>& getMat() override { return x; }

 private:
  arma::Mat<double> x;
};

class ArmaiVec : public ArmaContext {
 public:
  ArmaiVec(int* p, arma::uword n) : ArmaContext(ivecT), x(p, n, false, true) {}
  arma::Col<int>& getiVec() override { return x; }

 private:
  arma::Col<int> x;
};

class ArmaiMat : public ArmaContext {
 public:
  ArmaiMat(int* p, arma::uword r, arma::uword c)
      : ArmaContext(imatT), x(p, r, c, false, true) {}
  arma::Mat<int>& getiMat() override { return x; }

 private:
  arma::Mat<int> x;
};

using ViewMap = std::map<void*, ArmaContext*>;

/// Identity key of an R object: its data area for vectors, itself otherwise.
void* rawAddress(SEXP x);
/// The dim attribute, or the length when above 1, or nothing.
std::vector<int> getDims(SEXP x);
/// A new view of x (caller owns it). Throws std::logic_error.
ArmaContext* getArma(SEXP x);
/// The view of x in views, created (and x protected once) on first use.
ArmaContext* mapOrFetch(SEXP x, ViewMap& views);

#endif
