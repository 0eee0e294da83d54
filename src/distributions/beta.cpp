// beta.cpp: factory of beta nodes (not built yet).
#include <stdexcept>

#include "bridge/dispatch.h"

tessel::MCMCObject* createBeta(SEXP, ViewMap&) {
  throw std::logic_error("ERROR: this node kind is not available in this build yet.");
}
