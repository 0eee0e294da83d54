// binomial.cpp: factory of binomial nodes (not built yet).
#include <stdexcept>

#include "bridge/dispatch.h"

tessel::MCMCObject* createBinomial(SEXP, ViewMap&) {
  throw std::logic_error("ERROR: this node kind is not available in this build yet.");
}
