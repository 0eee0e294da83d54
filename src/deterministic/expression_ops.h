// expression_ops.h: the operations of the expression language, one row each;
// the op codes, their classes and the element kernels are generated from it.
#ifndef TESSEL_DETERMINISTIC_EXPRESSION_OPS_H
#define TESSEL_DETERMINISTIC_EXPRESSION_OPS_H

#include <cstddef>

#include "deterministic/expression_kernels.h"

namespace tessel {
namespace expr {

/// The classes of operation, one row each: the name the R half reads and
/// the operands an element function of the class takes (0: none, the class
/// has its own kernels).
#define TESSEL_EXPRESSION_OP_CLASSES(CLASS)                        \
  CLASS(unary, 1)      /* one value per element */                 \
  CLASS(arithmetic, 2) /* two operands, a single value recycled */ \
  CLASS(pairwise, 2)   /* as arithmetic, the first's dimensions */ \
  CLASS(index, 0)      /* elements picked by integer codes */      \
  CLASS(product, 0)    /* matrix product */                        \
  CLASS(reduction, 0)  /* one value from all elements */           \
  CLASS(combine, 0)    /* operands laid end to end */

/// The operations, one row each: the name the R half compiles, the Op
/// enumerator, its code (the number in a compiled program), its class and
/// its element function (NoElement for classes with their own kernels). A
/// new operation is a row here and, in R, its function in
/// expression_functions; each side refuses an operation the other lacks.
#define TESSEL_EXPRESSION_OPS(OP)             \
  OP("copy", kCopy, 0, unary, FCopy)          \
  OP("+", kAdd, 1, arithmetic, FAdd)          \
  OP("-", kSub, 2, arithmetic, FSub)          \
  OP("*", kMul, 3, arithmetic, FMul)          \
  OP("/", kDiv, 4, arithmetic, FDiv)          \
  OP("^", kPow, 5, arithmetic, FPow)          \
  OP("neg", kNeg, 6, unary, FNeg)             \
  OP("exp", kExp, 7, unary, FExp)             \
  OP("log", kLog, 8, unary, FLog)             \
  OP("log1p", kLog1p, 9, unary, FLog1p)       \
  OP("expm1", kExpm1, 10, unary, FExpm1)      \
  OP("sqrt", kSqrt, 11, unary, FSqrt)         \
  OP("abs", kAbs, 12, unary, FAbs)            \
  OP("plogis", kPlogis, 13, unary, FPlogis)   \
  OP("qlogis", kQlogis, 14, unary, FQlogis)   \
  OP("pnorm", kPnorm, 15, unary, FPnorm)      \
  OP("lgamma", kLgamma, 16, unary, FLgamma)   \
  OP("pmin", kPmin, 17, pairwise, FPmin)      \
  OP("pmax", kPmax, 18, pairwise, FPmax)      \
  OP("index", kIndex, 19, index, NoElement)   \
  OP("index2", kIndex2, 20, index, NoElement) \
  OP("%*%", kMatmul, 21, product, NoElement)  \
  OP("sum", kSum, 22, reduction, NoElement)   \
  OP("mean", kMean, 23, reduction, NoElement) \
  OP("c", kConcat, 24, combine, NoElement)    \
  OP("cbind", kCbind, 25, combine, NoElement)

/// Operation codes, as a compiled program numbers them.
enum Op : int {
#define TESSEL_OP_ENUM(name, op, code, cls, F) op = code,
  TESSEL_EXPRESSION_OPS(TESSEL_OP_ENUM)
#undef TESSEL_OP_ENUM
};

enum class OpClass {
#define TESSEL_OP_CLASS_ENUM(cls, arity) cls,
  TESSEL_EXPRESSION_OP_CLASSES(TESSEL_OP_CLASS_ENUM)
#undef TESSEL_OP_CLASS_ENUM
};

/// Operands of a class's element function; 0 for classes with their own
/// kernels.
constexpr int element_arity(OpClass c) {
#define TESSEL_OP_CLASS_ARITY(cls, arity) c == OpClass::cls ? arity:
  return TESSEL_EXPRESSION_OP_CLASSES(TESSEL_OP_CLASS_ARITY) - 1;
#undef TESSEL_OP_CLASS_ARITY
}

inline const char* op_class_name(OpClass c) {
  switch (c) {
#define TESSEL_OP_CLASS_NAME(cls, arity) \
  case OpClass::cls:                     \
    return #cls;
    TESSEL_EXPRESSION_OP_CLASSES(TESSEL_OP_CLASS_NAME)
#undef TESSEL_OP_CLASS_NAME
  }
  return "";
}

struct OpRow {
  const char* name;
  int code;
  OpClass cls;
};

constexpr OpRow kOps[] = {
#define TESSEL_OP_ROW(name, op, code, cls, F) {name, code, OpClass::cls},
    TESSEL_EXPRESSION_OPS(TESSEL_OP_ROW)
#undef TESSEL_OP_ROW
};
constexpr std::size_t kOpRows = sizeof(kOps) / sizeof(kOps[0]);

/// The row of an op code, or nullptr for a code no row has (a program
/// holds whatever its caller wrote).
inline const OpRow* op_row(int op) {
  for (const OpRow& row : kOps)
    if (row.code == op) return &row;
  return nullptr;
}

/// The element function of operations with their own kernels.
struct NoElement {};

template <class F, int Arity>
struct ElementKernel {
  static_assert(Arity > 0, "an element function needs an elementwise class");
  static Kernel get(const Mode* modes) { return pick<F, Arity>(modes); }
};
template <int Arity>
struct ElementKernel<NoElement, Arity> {
  static_assert(Arity == 0, "an elementwise class needs an element function");
  static Kernel get(const Mode*) { return nullptr; }
};

/// The kernel of an elementwise operation for its operands' modes; nullptr
/// for the other classes.
inline Kernel element_kernel(int op, const Mode* modes) {
  switch (op) {
#define TESSEL_OP_KERNEL(name, op, code, cls, F) \
  case op:                                       \
    return ElementKernel<F, element_arity(OpClass::cls)>::get(modes);
    TESSEL_EXPRESSION_OPS(TESSEL_OP_KERNEL)
#undef TESSEL_OP_KERNEL
  }
  return nullptr;
}

}  // namespace expr
}  // namespace tessel

#endif
