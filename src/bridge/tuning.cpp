// tuning.cpp: the tuned state of the joint sampler (one proposal scale per
// free node) and of the sweep (each update's own parts), as R lists.
#include "bridge/tuning.h"

#include <cmath>
#include <stdexcept>

#include "bridge/r_list.h"

namespace {

// The type and length tests come first because STRING_ELT may only be used on a character vector
// that has an element.
bool oneString(SEXP x) {
  return TYPEOF(x) == STRSXP && XLENGTH(x) == 1 &&
         STRING_ELT(x, 0) != NA_STRING;
}

std::string itemText(SEXP item, const char* name) {
  SEXP x = listElement(item, name);
  if (!oneString(x))
    throw std::logic_error(std::string("ERROR: sweep option '") + name +
                           "' must be one string.");
  return CHAR(STRING_ELT(x, 0));
}

// Export and import of joint scales share this test, so both select the same nodes as long as the
// model is unchanged.
bool isFree(const tessel::MCMCObject* node) {
  return node->isStochastic() && !node->isObserved() && !node->isDeterministc();
}

// The stored sampler name is compared before anything else is read, so a state saved by the joint
// sampler cannot be installed in a sweep, or the reverse.
void checkSampler(SEXP tuning, const std::string& sampler) {
  if (TYPEOF(tuning) != VECSXP)
    throw std::logic_error("ERROR: the tuned state must be a list.");
  SEXP from = listElement(tuning, "sampler");
  if (!oneString(from))
    throw std::logic_error("ERROR: the tuned state does not say its sampler.");
  const std::string kind = CHAR(STRING_ELT(from, 0));
  if (kind != sampler)
    throw std::logic_error("ERROR: the tuned state is of the " + kind +
                           " sampler, not the " + sampler + " sampler.");
}

// Every R allocation here runs under callR, as in the rest of the bridge: a
// failing one (memory exhausted) becomes an exception that releases the
// call's state, instead of a jump over the C++ frames.
SEXP newVector(SEXPTYPE type, R_xlen_t n) {
  // The result is unprotected, and numeric vectors start with undefined contents, so callers must
  // anchor and fill it.
  return callR([&] { return Rf_allocVector(type, n); });
}

SEXP newChar(const std::string& s) {
  return callR([&] { return Rf_mkChar(s.c_str()); });
}

SEXP newString(const std::string& s) {
  return callR([&] { return Rf_mkString(s.c_str()); });
}

void setAttribute(SEXP x, SEXP name, SEXP value) {
  callR([&] {
    Rf_setAttrib(x, name, value);
    // The lambda has no result of its own; NULL is returned to give callR an R value.
    return R_NilValue;
  });
}

void setMatrixDim(SEXP x, int rows, int cols) {
  callR([&] {
    // dim needs its own protection because setting the attribute can allocate while nothing else
    // refers to it.
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(dim)[0] = rows;
    INTEGER(dim)[1] = cols;
    Rf_setAttrib(x, R_DimSymbol, dim);
    UNPROTECT(1);
    return R_NilValue;
  });
}

// list(sampler = sampler, <part> = value), value protected by the caller.
SEXP samplerList(CallState& state, const char* sampler, const char* part,
                 SEXP value) {
  SEXP out = state.protect(newVector(VECSXP, 2));
  // The new string goes straight into the protected list, with no allocation in between, so it
  // needs no protection of its own.
  SET_VECTOR_ELT(out, 0, newString(sampler));
  SET_VECTOR_ELT(out, 1, value);
  SEXP out_names = state.protect(newVector(STRSXP, 2));
  SET_STRING_ELT(out_names, 0, newChar("sampler"));
  SET_STRING_ELT(out_names, 1, newChar(part));
  setAttribute(out, R_NamesSymbol, out_names);
  return out;
}

}  // namespace

// R's NULL is a real object with a non-null address, so it is turned into nullptr to let callers
// test the result with a plain if.
SEXP tuningOption(SEXP options) {
  SEXP tuning = listElement(options, "tuning");
  return tuning == R_NilValue ? nullptr : tuning;
}

SEXP jointTuning(CallState& state,
                 const std::vector<tessel::MCMCObject*>& nodes,
                 const std::vector<std::string>& names) {
  // Positions of free nodes are collected first to size the vectors. If only nodes 1 and 3 of four
  // are free, free is {1, 3}, and scale 0 belongs to node 1 and scale 1 to node 3.
  std::vector<std::size_t> free;
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (isFree(nodes[i])) free.push_back(i);
  SEXP scale = state.protect(newVector(REALSXP, free.size()));
  SEXP scale_names = state.protect(newVector(STRSXP, free.size()));
  for (std::size_t j = 0; j < free.size(); ++j) {
    REAL(scale)[j] = nodes[free[j]]->getScale();
    const std::string name = free[j] < names.size() ? names[free[j]] : "";
    SET_STRING_ELT(scale_names, j, newChar(name));
  }
  setAttribute(scale, R_NamesSymbol, scale_names);
  return samplerList(state, "joint", "scale", scale);
}

// Works in two passes: all scales are matched by name and checked into found, and only then are
// they set. A refused state therefore leaves every node's scale as it was.
void installJointTuning(const std::vector<tessel::MCMCObject*>& nodes,
                        const std::vector<std::string>& names, SEXP tuning) {
  checkSampler(tuning, "joint");
  SEXP scale = listElement(tuning, "scale");
  SEXP scale_names = Rf_getAttrib(scale, R_NamesSymbol);
  if (TYPEOF(scale) != REALSXP || TYPEOF(scale_names) != STRSXP)
    throw std::logic_error(
        "ERROR: the tuned state of the joint sampler needs named scales.");
  std::vector<double> found(nodes.size());
  R_xlen_t matched = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!isFree(nodes[i])) continue;
    const std::string name = i < names.size() ? names[i] : "";
    R_xlen_t at = -1;
    // The search stops at the first equal name, so the order of the scales need not follow the
    // order of the nodes.
    for (R_xlen_t j = 0; j < XLENGTH(scale) && at < 0; ++j)
      if (STRING_ELT(scale_names, j) != NA_STRING &&
          name == CHAR(STRING_ELT(scale_names, j)))
        at = j;
    if (at < 0)
      throw std::logic_error("ERROR: the tuned state has no scale for node '" +
                             name + "'; the model has changed since.");
    const double s = REAL(scale)[at];
    // The finite test refuses NA, NaN and infinity; the second refuses zero and negative scales.
    if (!std::isfinite(s) || !(s > 0))
      throw std::logic_error("ERROR: the tuned scale of node '" + name +
                             "' must be a finite, positive number.");
    found[i] = s;
    ++matched;
  }
  // Each free node has found a scale by now, so a different count points to scales left over: two
  // free nodes and three scales are refused.
  if (matched != XLENGTH(scale))
    throw std::logic_error(
        "ERROR: the tuned state has scales of nodes that are not free nodes "
        "of this model; the model has changed since.");
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (isFree(nodes[i])) nodes[i]->setScale(found[i]);
}

// Builds a list with one entry per update, named after its node; each entry holds the update's
// kind and then its tuned parts. installSweepTuning reads the same layout back.
SEXP sweepTuning(CallState& state,
                 const std::vector<tessel::TunedState>& updates, SEXP options) {
  SEXP items = listElement(options, "updates");
  const R_xlen_t n = static_cast<R_xlen_t>(updates.size());
  // Names and kinds are taken from the options by position, so both lengths must agree. With no
  // updates, the option may be absent.
  if (n > 0 && (TYPEOF(items) != VECSXP || XLENGTH(items) != n))
    throw std::logic_error("ERROR: the sweep's updates do not match options.");
  SEXP list = state.protect(newVector(VECSXP, n));
  SEXP list_names = state.protect(newVector(STRSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP item = VECTOR_ELT(items, i);
    SET_STRING_ELT(list_names, i, newChar(itemText(item, "name")));
    const tessel::TunedState& tuned = updates[i];
    // Slot 0 is for the kind, so part j goes to slot j + 1. The entry is stored in the protected
    // list before the next allocation, which keeps it alive without a protection of its own.
    SEXP entry = newVector(VECSXP, tuned.size() + 1);
    SET_VECTOR_ELT(list, i, entry);
    SEXP entry_names = state.protect(newVector(STRSXP, tuned.size() + 1));
    SET_VECTOR_ELT(entry, 0, newString(itemText(item, "kind")));
    SET_STRING_ELT(entry_names, 0, newChar("kind"));
    for (std::size_t j = 0; j < tuned.size(); ++j) {
      const tessel::TunedPart& part = tuned[j];
      SEXP values = newVector(REALSXP, part.values.size());
      // Storing the vector in entry at once keeps it reachable while the dimensions and the name
      // are allocated below.
      SET_VECTOR_ELT(entry, j + 1, values);
      std::copy(part.values.begin(), part.values.end(), REAL(values));
      // The test on rows also prevents a division by zero. Six values with 2 rows become a 2 x 3
      // matrix, filled column by column as R stores it.
      if (part.matrix && part.rows > 0)
        setMatrixDim(values, static_cast<int>(part.rows),
                     static_cast<int>(part.values.size() / part.rows));
      SET_STRING_ELT(entry_names, j + 1, newChar(part.name));
    }
    setAttribute(entry, R_NamesSymbol, entry_names);
  }
  setAttribute(list, R_NamesSymbol, list_names);
  return samplerList(state, "sweep", "updates", list);
}

// Entries are matched to updates by node name, not by position. All are read and compared by kind
// before the first update is changed, and the last loop then hands each update its parts.
void installSweepTuning(std::vector<std::unique_ptr<tessel::Update> >& updates,
                        SEXP options, SEXP tuning) {
  checkSampler(tuning, "sweep");
  SEXP imported = listElement(tuning, "updates");
  if (imported != R_NilValue && TYPEOF(imported) != VECSXP)
    throw std::logic_error("ERROR: the tuned state's updates must be a list.");
  const R_xlen_t count = imported == R_NilValue ? 0 : XLENGTH(imported);
  SEXP items = listElement(options, "updates");
  std::vector<tessel::TunedState> states(updates.size());
  for (std::size_t i = 0; i < updates.size(); ++i) {
    SEXP item = VECTOR_ELT(items, i);
    const std::string name = itemText(item, "name");
    const std::string kind = itemText(item, "kind");
    // An empty or absent list gives NULL here, so the type test below reports it as a missing
    // update for this node.
    SEXP entry = count > 0 ? listElement(imported, name.c_str()) : R_NilValue;
    if (TYPEOF(entry) != VECSXP)
      throw std::logic_error("ERROR: the tuned state has no update of node '" +
                             name + "'; the model has changed since.");
    SEXP entry_kind = listElement(entry, "kind");
    // An entry without a usable kind is called "unnamed", so the mismatch error still has
    // something to print.
    const std::string had =
        oneString(entry_kind) ? CHAR(STRING_ELT(entry_kind, 0)) : "unnamed";
    if (had != kind)
      throw std::logic_error("ERROR: node '" + name + "' has a " + kind +
                             " update, but its tuned state is of a " + had +
                             " update.");
    SEXP parts = Rf_getAttrib(entry, R_NamesSymbol);
    for (R_xlen_t j = 0; j < XLENGTH(entry); ++j) {
      // A part without a name is kept under an empty one and passed on to set_tuned_state with the
      // others.
      const std::string part =
          TYPEOF(parts) == STRSXP && STRING_ELT(parts, j) != NA_STRING
              ? CHAR(STRING_ELT(parts, j))
              : "";
      // The kind is skipped by name, so it may stand anywhere in the entry.
      if (part == "kind") continue;
      SEXP v = VECTOR_ELT(entry, j);
      if (TYPEOF(v) != REALSXP && TYPEOF(v) != INTSXP)
        throw std::logic_error("ERROR: the tuned state of node '" + name +
                               "' has a part '" + part +
                               "' that is not numeric.");
      tessel::TunedPart p{part, std::vector<double>(XLENGTH(v))};
      // Integer vectors are accepted as well as doubles. An integer NA must be turned into NaN by
      // hand, or it would become the ordinary number -2147483648.
      for (R_xlen_t k = 0; k < XLENGTH(v); ++k)
        p.values[k] = TYPEOF(v) == REALSXP
                          ? REAL(v)[k]
                          : (INTEGER(v)[k] == NA_INTEGER ? NAN : INTEGER(v)[k]);
      states[i].push_back(p);
    }
  }
  // Every update has found its entry by now, so a larger count means entries for nodes this model
  // does not update. Testing after the loop lets a missing node be reported by name first.
  if (count != static_cast<R_xlen_t>(updates.size()))
    throw std::logic_error(
        "ERROR: the tuned state has updates of nodes this model does not "
        "update; the model has changed since.");
  // An update refuses parts that do not fit by throwing std::invalid_argument, which is rethrown
  // with the node's name and kind. Updates before it have already taken their new state, so the
  // caller must not go on with the vector after an exception; runSweepImpl lets it end the call.
  for (std::size_t i = 0; i < updates.size(); ++i) {
    try {
      updates[i]->set_tuned_state(states[i]);
    } catch (std::invalid_argument& e) {
      SEXP item = VECTOR_ELT(items, i);
      throw std::logic_error("ERROR: the tuned state of node '" +
                             itemText(item, "name") + "' does not fit its " +
                             itemText(item, "kind") + " update: " + e.what() +
                             ".");
    }
  }
}
