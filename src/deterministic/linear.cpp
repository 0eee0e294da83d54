// linear.cpp: factory of linear nodes (not built yet).
#include <stdexcept>

#include "bridge/dispatch.h"

tessel::MCMCObject* createLinearDeterministic(SEXP, ViewMap&) {
  throw std::logic_error("ERROR: this node kind is not available in this build yet.");
}
