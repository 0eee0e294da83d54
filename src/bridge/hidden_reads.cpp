// hidden_reads.cpp: the check of the first sweeps for reads the library
// cannot see.
#include "bridge/hidden_reads.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

// Gives R_NilValue for anything that is not a named list, so lookups can be chained without checks
// between them. With duplicate names the first match wins.
SEXP listField(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(list) != VECSXP || TYPEOF(names) != STRSXP) return R_NilValue;
  for (R_xlen_t i = 0; i < XLENGTH(list); ++i)
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0)
      return VECTOR_ELT(list, i);
  return R_NilValue;
}

// The match is exact and looks at the first element only, so a kind such as
// "logistic.deterministic" is not counted here.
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
  // An absent field arrives as R_NilValue and ends here too: an update without "descendants" is
  // taken to recompute none of the watched nodes.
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
    // Values are saved and compared as doubles in place, so a function node with other storage is
    // not watched.
    if (!isFunctionNode(args[i]) || TYPEOF(args[i]) != REALSXP) continue;
    watched_.push_back({nodes[i], REAL(args[i]), XLENGTH(args[i]), names[i]});
    // Parallel to watched_, and 1-based to match the positions in options: args[0] is stored as 1.
    positions.push_back(static_cast<long>(i) + 1);
    largest = std::max(largest, XLENGTH(args[i]));
  }
  SEXP updates = listField(options, "updates");
  // Leaves updates_ empty and empty_ true, so a later call for any k returns at once.
  if (watched_.empty() || TYPEOF(updates) != VECSXP) return;
  for (R_xlen_t k = 0; k < XLENGTH(updates); ++k) {
    SEXP item = VECTOR_ELT(updates, k);
    SEXP descendants = listField(item, "descendants");
    SEXP name = listField(item, "name");
    Moved u;
    for (std::size_t w = 0; w < watched_.size(); ++w)
      if (!lists(descendants, positions[w])) u.stale.push_back(w);
    if (!u.stale.empty()) empty_ = false;
    u.name = TYPEOF(name) == STRSXP && XLENGTH(name) >= 1
                 ? CHAR(STRING_ELT(name, 0))
                 : "";
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (!lists(listField(item, "node"), static_cast<long>(i) + 1) ||
          TYPEOF(args[i]) != REALSXP)
        continue;
      // Nodes without double storage are skipped; if none is left, values stays empty and
      // movedSinceLast always answers true.
      u.values.emplace_back(REAL(args[i]), XLENGTH(args[i]));
      u.last.insert(u.last.end(), REAL(args[i]),
                    REAL(args[i]) + XLENGTH(args[i]));
    }
    // Pushed even when nothing is stale, so that index k here remains the update's place in the
    // sweep.
    updates_.push_back(std::move(u));
  }
  // One buffer, sized for the longest watched node, serves them all, since they are checked one at
  // a time.
  saved_.resize(static_cast<std::size_t>(largest));
}

// Compares the update's nodes with their values when last looked at, and
// keeps the new ones. A node whose storage is not known counts as moved.
bool HiddenReadCheck::movedSinceLast(Moved& u) {
  if (u.values.empty()) return true;
  bool moved = false;
  std::size_t at = 0;
  for (const auto& v : u.values) {
    const std::size_t bytes =
        static_cast<std::size_t>(v.second) * sizeof(double);
    // Comparing bytes lets an unchanged NaN count as equal; with == it would look moved every
    // time.
    if (std::memcmp(&u.last[at], v.first, bytes) != 0) {
      moved = true;
      std::memcpy(&u.last[at], v.first, bytes);
    }
    // The nodes lie end to end in last: with lengths 2 and 3 they start at 0 and 2.
    at += static_cast<std::size_t>(v.second);
  }
  return moved;
}

void HiddenReadCheck::operator()(std::size_t k, tessel::RngBase& rng) {
  // Two moves of the node show any read of it; a step that did not move it
  // shows nothing.
  constexpr int kMovesChecked = 2;
  if (k >= updates_.size()) return;
  Moved& u = updates_[k];
  // movedSinceLast comes last because it overwrites the remembered values; once two moves are
  // checked it is no longer run, which ends the cost of comparing.
  if (u.stale.empty() || u.moves >= kMovesChecked || !movedSinceLast(u)) return;
  ++u.moves;
  for (std::size_t w : u.stale) {
    const Watched& d = watched_[w];
    const std::size_t bytes = static_cast<std::size_t>(d.n) * sizeof(double);
    std::memcpy(saved_.data(), d.value, bytes);
    try {
      d.node->jump(rng);
    } catch (...) {
      // A jump that fails midway may have written part of the value, so the old one goes back
      // before the exception travels on.
      std::memcpy(d.value, saved_.data(), bytes);
      throw;
    }
    if (std::memcmp(saved_.data(), d.value, bytes) == 0) continue;
    // Restored before throwing, so the node keeps the value it had when the run stops.
    std::memcpy(d.value, saved_.data(), bytes);
    const std::string& j = u.name;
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
