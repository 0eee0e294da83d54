// dispatch.cpp: kind table and createMCMC.
#include "bridge/dispatch.h"

#include <cstring>
#include <stdexcept>

namespace {

struct KindRow {
  const char* name;
  distT kind;
  NodeFactory factory;
};

// Each row drops the numeric value, which only the enum uses: "normal" becomes {"normal", normalT,
// &createNormal}.
const KindRow kKindTable[] = {
#define TESSEL_KIND_ROW(name, kind, value, factory) {name, kind, &factory},
    TESSEL_NODE_KINDS(TESSEL_KIND_ROW)
#undef TESSEL_KIND_ROW
};

}  // namespace

std::map<std::string, distT> initDistributions() {
  std::map<std::string, distT> kinds;
  for (const KindRow& row : kKindTable) kinds[row.name] = row.kind;
  return kinds;
}

NodeFactory kindFactory(distT kind) {
  for (const KindRow& row : kKindTable)
    if (row.kind == kind) return row.factory;
  return nullptr;
}

distT matchDistibution(std::string name) {
  // Built on the first call and reused after that. Looking up with find lets an unknown name throw
  // instead of passing for value 0, deterministicT.
  static const std::map<std::string, distT> kinds = initDistributions();
  std::map<std::string, distT>::const_iterator found = kinds.find(name);
  if (found == kinds.end())
    throw std::logic_error("unknown distribution:" + name);
  return found->second;
}

tessel::MCMCObject* createMCMC(SEXP node, ViewMap& views,
                               const BuildOptions& opts) {
  SEXP distributed = Rf_getAttrib(node, Rf_install("distributed"));
  SEXP cls = Rf_getAttrib(node, R_ClassSymbol);
  // Only the first class string counts, so an object of class c("a", "mcmc.object") is refused.
  if (cls == R_NilValue || TYPEOF(cls) != STRSXP || XLENGTH(cls) < 1 ||
      std::strcmp(CHAR(STRING_ELT(cls, 0)), "mcmc.object") != 0)
    throw std::logic_error(
        "ERROR: class attribute not defined or not equal to 'mcmc.object'.");
  if (distributed == R_NilValue)
    throw std::logic_error(
        "ERROR: 'distributed' attribute not defined. Is this an mcmc.object?");
  // The key must be the one mapOrFetch stored, so the caller maps this same object first; the
  // factory relies on finding its view there.
  if (views.find(rawAddress(node)) == views.end())
    throw std::logic_error(
        "ArmaContext not found (object should be mapped before call to "
        "createMCMC).");
  // Type and length are tested before the element is read, and NA is refused because its CHAR
  // would read as the ordinary text "NA".
  if (TYPEOF(distributed) != STRSXP || XLENGTH(distributed) < 1 ||
      STRING_ELT(distributed, 0) == NA_STRING)
    throw std::logic_error(
        "ERROR: 'distributed' attribute must be a non-empty character vector.");
  NodeFactory factory =
      kindFactory(matchDistibution(CHAR(STRING_ELT(distributed, 0))));
  if (factory == nullptr)
    throw std::logic_error("ERROR: distribution not supported yet.");
  // A log-density term's values may be non-finite: the move is rejected.
  SEXP unchecked = Rf_getAttrib(node, Rf_install("unchecked"));
  // The attribute can only loosen the checks: anything but a single TRUE, or options that are
  // already unchecked, falls through to the plain call.
  if (TYPEOF(unchecked) == LGLSXP && XLENGTH(unchecked) == 1 &&
      LOGICAL(unchecked)[0] == TRUE && opts.strict_functions) {
    // Changing a copy keeps the caller's options strict for its other nodes. The copy ends with
    // this call, so a factory must not keep a reference to it.
    BuildOptions relaxed = opts;
    relaxed.strict_functions = false;
    return factory(node, views, relaxed);
  }
  return factory(node, views, opts);
}
