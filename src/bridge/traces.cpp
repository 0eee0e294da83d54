// traces.cpp: building the trace list returned by runModel.
#include "bridge/traces.h"

#include <cstdio>
#include <stdexcept>
#include <type_traits>

namespace {

// The checked cast turns a mismatch between a view's type and the node's value type into an
// exception, so callers may use the result without a null test.
template <typename T>
tessel::MCMCSpecialized<T>* historyOf(tessel::MCMCObject* node) {
  tessel::MCMCSpecialized<T>* typed =
      dynamic_cast<tessel::MCMCSpecialized<T>*>(node);
  if (typed == nullptr) throw std::logic_error("invalid node conversion.");
  return typed;
}

// Shape of one trace: rank 1 (draws), 2 (draws x rows) or 3.
struct TraceShape {
  // Dimensions beyond the rank are set to 1 by shapeOf, so cells() holds for every rank.
  int rank;
  R_xlen_t draws;
  R_xlen_t rows;
  R_xlen_t cols;
  // The product is taken in double because three large extents can overflow a 64-bit integer: 2e9
  // x 1e5 x 1e5 is 2e19, above the limit of about 9.2e18.
  double cells() const {
    return static_cast<double>(draws) * static_cast<double>(rows) *
           static_cast<double>(cols);
  }
};

// Row and column counts come from the view's present size, so the view must already have the size
// its draws will have.
TraceShape shapeOf(ArmaContext* view, long long draws) {
  switch (view->type) {
    case doubleT:
      return TraceShape{1, static_cast<R_xlen_t>(draws), 1, 1};
    case vecT:
      return TraceShape{2, static_cast<R_xlen_t>(draws),
                        static_cast<R_xlen_t>(view->getVec().n_elem), 1};
    case matT:
      return TraceShape{3, static_cast<R_xlen_t>(draws),
                        static_cast<R_xlen_t>(view->getMat().n_rows),
                        static_cast<R_xlen_t>(view->getMat().n_cols)};
    default:
      throw std::logic_error("invalid node conversion.");
  }
}

// A cell is a double of 8 bytes and a MB is 1048576 bytes, so 1000000 cells read "1000000 values,
// 7.6 MB".
std::string describeSize(double cells) {
  char text[96];
  std::snprintf(text, sizeof text, "%.0f values, %.1f MB", cells,
                cells * 8.0 / 1048576.0);
  return text;
}

// R_tryCatchError passes its callbacks a single untyped pointer, so this struct carries the shape
// in and the error text out.
struct AllocCall {
  TraceShape shape;
  std::string r_message;
};

// The casts to int lose nothing because allocShape has already refused any extent above the int
// limit.
SEXP allocBody(void* data) {
  const TraceShape& s = static_cast<AllocCall*>(data)->shape;
  switch (s.rank) {
    case 1:
      return Rf_allocVector(REALSXP, s.draws);
    case 2:
      return Rf_allocMatrix(REALSXP, static_cast<int>(s.draws),
                            static_cast<int>(s.rows));
    default:
      return Rf_alloc3DArray(REALSXP, static_cast<int>(s.draws),
                             static_cast<int>(s.rows),
                             static_cast<int>(s.cols));
  }
}

// An R condition is a list whose first element is normally its message. The general text is set
// first and stays if that element is not a usable string. The NULL returned here is what
// allocShape takes as the sign of failure.
SEXP allocFailed(SEXP condition, void* data) {
  AllocCall* call = static_cast<AllocCall*>(data);
  call->r_message = "R could not allocate it";
  if (TYPEOF(condition) == VECSXP && Rf_length(condition) > 0) {
    SEXP message = VECTOR_ELT(condition, 0);
    if (TYPEOF(message) == STRSXP && Rf_length(message) > 0)
      call->r_message = CHAR(STRING_ELT(message, 0));
  }
  return R_NilValue;
}

// A vector of the given shape, or a library error when R's limits refuse
// it; an interrupt meanwhile unwinds as usual.
SEXP allocShape(const TraceShape& shape, const std::string& what) {
  const int kIntMax = 2147483647;
  const double limit = static_cast<double>(R_XLEN_T_MAX);
  // Each extent must fit an int, while the total may exceed it: 100000 draws of 50000 rows give
  // 5e9 cells and pass this test.
  if (shape.cells() > limit || shape.draws > kIntMax ||
      (shape.rank > 1 && shape.rows > kIntMax) ||
      (shape.rank > 2 && shape.cols > kIntMax))
    throw std::logic_error("ERROR: the trace of " + what + " would hold " +
                           describeSize(shape.cells()) +
                           ", more than an R vector can hold.");
  AllocCall call{shape, std::string()};
  // R errors end in allocFailed, and other jumps become C++ exceptions, so the strings in this
  // frame are destroyed properly.
  SEXP out = Rcpp::unwindProtect(
      [&]() { return R_tryCatchError(allocBody, &call, allocFailed, &call); });
  if (out == R_NilValue)
    throw std::logic_error("ERROR: cannot allocate the trace of " + what +
                           " (" + describeSize(shape.cells()) +
                           "): " + call.r_message);
  // The result is not protected: the caller must protect it or store it in a protected object
  // before R allocates again.
  return out;
}

// Gives NULL when recording is off, the attached R object when it is full, and a new copy
// otherwise. null_if_empty decides whether a node without draws gives NULL or a value with zero
// draws.
template <typename T>
SEXP historyValue(tessel::MCMCObject* node, ArmaContext* view,
                  bool null_if_empty) {
  tessel::MCMCSpecialized<T>* typed = historyOf<T>(node);
  if (!typed->save_history) return R_NilValue;
  const tessel::HistoryStore& store = typed->history.store;
  if (store.empty() && null_if_empty) return R_NilValue;
  // A full attached store already lies in its R object, so that object is returned without a copy.
  // A trace for 1000 draws stopped after 400 fails this test and is copied into one with 400 rows;
  // draws are the first dimension, so the kept cells are not one leading block.
  if (store.attached() && store.size() == store.capacity())
    return static_cast<SEXP>(const_cast<void*>(store.owner()));
  // Owned blocks, or a run that stopped early: one copy of what was kept.
  TraceShape shape;
  if (view != nullptr) {
    shape = shapeOf(view, static_cast<long long>(store.size()));
  } else {
    // Without a view the rank follows from the value type, and the extents come from the store
    // itself.
    const int rank = std::is_same<T, double>::value               ? 1
                     : std::is_same<T, arma::Col<double> >::value ? 2
                                                                  : 3;
    shape = TraceShape{rank, static_cast<R_xlen_t>(store.size()),
                       static_cast<R_xlen_t>(store.rows()),
                       static_cast<R_xlen_t>(store.cols())};
  }
  SEXP out = Rf_protect(allocShape(shape, "a node"));
  store.copy_to(REAL(out), store.size());
  Rf_unprotect(1);
  return out;
}

// A false result means the node holds another value type, which lets setRecording try the next
// one.
template <typename T>
bool switchRecording(tessel::MCMCObject* node, bool on) {
  tessel::MCMCSpecialized<T>* typed =
      dynamic_cast<tessel::MCMCSpecialized<T>*>(node);
  if (typed == nullptr) return false;
  typed->save_history = on;
  return true;
}

}  // namespace

// A recording scalar node without draws gives a double vector of length zero, unlike vector and
// matrix nodes, which give NULL.
template <>
SEXP getHistory<double>(tessel::MCMCObject* node) {
  return historyValue<double>(node, nullptr, false);
}

template <>
SEXP getHistory<arma::Col<double> >(tessel::MCMCObject* node) {
  return historyValue<arma::Col<double> >(node, nullptr, true);
}

template <>
SEXP getHistory<arma::Mat<double> >(tessel::MCMCObject* node) {
  return historyValue<arma::Mat<double> >(node, nullptr, true);
}

SEXP allocTrace(ArmaContext* view, long long draws, const std::string& what) {
  return allocShape(shapeOf(view, draws), what);
}

// The trace is passed both as the memory to write and as the owner that historyValue later hands
// back. The view must have the same size as when the trace was allocated, since the shape is
// worked out again here.
void attachTrace(tessel::MCMCObject* node, ArmaContext* view, SEXP trace,
                 long long draws) {
  const TraceShape shape = shapeOf(view, draws);
  const std::size_t capacity = static_cast<std::size_t>(draws);
  const std::size_t rows = static_cast<std::size_t>(shape.rows);
  const std::size_t cols = static_cast<std::size_t>(shape.cols);
  switch (view->type) {
    case doubleT:
      historyOf<double>(node)->history.store.attach(REAL(trace), capacity, 1, 1,
                                                    trace);
      break;
    case vecT:
      historyOf<arma::Col<double> >(node)->history.store.attach(
          REAL(trace), capacity, rows, 1, trace);
      break;
    // Only matrices reach this branch, because shapeOf has already thrown for any other type.
    default:
      historyOf<arma::Mat<double> >(node)->history.store.attach(
          REAL(trace), capacity, rows, cols, trace);
      break;
  }
}

template <typename T>
bool recordingOn(tessel::MCMCObject* node) {
  tessel::MCMCSpecialized<T>* typed =
      dynamic_cast<tessel::MCMCSpecialized<T>*>(node);
  return typed != nullptr && typed->save_history;
}

// A node of another value type counts as not recording, so at most the test matching its type can
// be true.
bool isRecording(tessel::MCMCObject* node) {
  return recordingOn<double>(node) || recordingOn<arma::Col<double> >(node) ||
         recordingOn<arma::Mat<double> >(node);
}

bool setRecording(tessel::MCMCObject* node, bool on) {
  return switchRecording<double>(node, on) ||
         switchRecording<arma::Col<double> >(node, on) ||
         switchRecording<arma::Mat<double> >(node, on);
}

SEXP makeNames(const std::vector<std::string>& names) {
  return Rcpp::unwindProtect([&]() {
    // The vector stays protected through the loop because making each string can trigger garbage
    // collection.
    SEXP out = Rf_protect(Rf_allocVector(STRSXP, names.size()));
    for (std::size_t i = 0; i < names.size(); ++i)
      SET_STRING_ELT(out, i, Rf_mkChar(names[i].c_str()));
    Rf_unprotect(1);
    return out;
  });
}

// Nodes and views are looked up by the address of each argument, so args must be the same R
// objects the maps were built from. An unknown address gives a null entry and then the exception
// below.
SEXP createTrace(std::vector<SEXP>& args, ViewMap& views,
                 std::map<void*, tessel::MCMCObject*>& nodes) {
  SEXP list = Rf_protect(Rcpp::unwindProtect(
      [&]() { return Rf_allocVector(VECSXP, args.size()); }));
  try {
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
            element = historyValue<double>(node, view, false);
            break;
          case vecT:
            element = historyValue<arma::Col<double> >(node, view, true);
            break;
          case matT:
            element = historyValue<arma::Mat<double> >(node, view, true);
            break;
          default:
            break;
        }
      }
      SET_VECTOR_ELT(list, i, element);
    }
  } catch (...) {
    // A C++ exception does not restore R's protection stack, so the list must be unprotected
    // before the exception goes on.
    Rf_unprotect(1);
    throw;
  }
  Rf_unprotect(1);
  return list;
}
