// bernoulli.cpp: factory of bernoulli nodes (not built yet).
#include <stdexcept>

#include "bridge/dispatch.h"

tessel::MCMCObject* createBernoulli(SEXP, ViewMap&) {
  throw std::logic_error("ERROR: this node kind is not available in this build yet.");
}
