// r_deterministic.cpp: factory of r_deterministic nodes (not built yet).
#include <stdexcept>

#include "bridge/dispatch.h"

tessel::MCMCObject* createDeterministic(SEXP, ViewMap&) {
  throw std::logic_error("ERROR: this node kind is not available in this build yet.");
}
