// hidden_reads.cpp: the check of the first sweeps for reads the library
// cannot see.
#include "bridge/hidden_reads.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

SEXP listField(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(list) != VECSXP || TYPEOF(names) != STRSXP) return R_NilValue;
  for (R_xlen_t i = 0; i < XLENGTH(list); ++i)
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0)
      return VECTOR_ELT(list, i);
  return R_NilValue;
}

bool isFunctionNode(SEXP node) {
  SEXP d = Rf_getAttrib(node, Rf_install("distributed"));
  return TYPEOF(d) == STRSXP && XLENGTH(d) >= 1 &&
         STRING_ELT(d, 0) != NA_STRING &&
         std::strcmp(CHAR(STRING_ELT(d, 0)), "deterministic") == 0;
}

// Whether the 1-based position `at` is among x's (integer or double) values.
bool lists(SEXP x, long at) {
  if (TYPEOF(x) == INTSXP) {
    for (R_xlen_t i = 0; i < XLENGTH(x); ++i)
      if (INTEGER(x)[i] == at) return true;
  } else if (TYPEOF(x) == REALSXP) {
    for (R_xlen_t i = 0; i < XLENGTH(x); ++i)
      if (REAL(x)[i] == static_cast<double>(at)) return true;
  }
  return false;
}

}  // namespace

HiddenReadCheck::HiddenReadCheck(
    SEXP options, const std::vector<SEXP>& args,
    const std::vector<std::string>& names,
    const std::vector<tessel::MCMCObject*>& nodes) {
  std::vector<long> positions;
  R_xlen_t largest = 0;
  for (std::size_t i = 0; i < args.size() && i < nodes.size(); ++i) {
    if (!isFunctionNode(args[i]) || TYPEOF(args[i]) != REALSXP) continue;
    watched_.push_back({nodes[i], REAL(args[i]), XLENGTH(args[i]), names[i]});
    positions.push_back(static_cast<long>(i) + 1);
    largest = std::max(largest, XLENGTH(args[i]));
  }
  SEXP updates = listField(options, "updates");
  if (watched_.empty() || TYPEOF(updates) != VECSXP) return;
  for (R_xlen_t k = 0; k < XLENGTH(updates); ++k) {
    SEXP item = VECTOR_ELT(updates, k);
    SEXP descendants = listField(item, "descendants");
    SEXP name = listField(item, "name");
    std::vector<std::size_t> stale;
    for (std::size_t w = 0; w < watched_.size(); ++w)
      if (!lists(descendants, positions[w])) stale.push_back(w);
    if (!stale.empty()) empty_ = false;
    stale_.push_back(stale);
    moved_.push_back(TYPEOF(name) == STRSXP && XLENGTH(name) >= 1
                         ? CHAR(STRING_ELT(name, 0))
                         : "");
  }
  saved_.resize(static_cast<std::size_t>(largest));
}

void HiddenReadCheck::operator()(std::size_t k, tessel::RngBase& rng) {
  if (k >= stale_.size()) return;
  for (std::size_t w : stale_[k]) {
    const Watched& d = watched_[w];
    const std::size_t bytes = static_cast<std::size_t>(d.n) * sizeof(double);
    std::memcpy(saved_.data(), d.value, bytes);
    try {
      d.node->jump(rng);
    } catch (...) {
      std::memcpy(d.value, saved_.data(), bytes);
      throw;
    }
    if (std::memcmp(saved_.data(), d.value, bytes) == 0) continue;
    std::memcpy(d.value, saved_.data(), bytes);
    const std::string& j = moved_[k];
    throw std::logic_error(
        "ERROR: the value of node '" + d.name + "' changed when node '" + j +
        "' moved, but '" + d.name + "' is not known to read '" + j +
        "': its function reaches it in a way the library cannot follow (for "
        "example by get() or eval()), so '" +
        d.name + "' would not be recomputed when '" + j +
        "' moves and the run would target the wrong posterior. Pass '" + j +
        "' as an argument of the function, for example "
        "deterministic_node(function(..., " +
        j + ") ..., ..., " + j + ").");
  }
}
