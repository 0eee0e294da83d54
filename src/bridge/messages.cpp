// messages.cpp: one message slot per process; calls nest on R's one thread.
#include "bridge/messages.h"

namespace {
bool collecting = false;
bool has_message = false;
std::string last_message;
}  // namespace

void reportFailure(const std::string& message) {
  if (!collecting) REprintf("%s\n", message.c_str());
  last_message = message;
  has_message = true;
}

extern "C" SEXP collectMessages(SEXP on) {
  const bool previous = collecting;
  collecting =
      TYPEOF(on) == LGLSXP && Rf_length(on) == 1 && LOGICAL(on)[0] == TRUE;
  return Rf_ScalarLogical(previous ? TRUE : FALSE);
}

extern "C" SEXP lastMessage() {
  if (!has_message) return R_NilValue;
  // No C++ object lives in this frame, so an R error in the copy is safe.
  SEXP out = Rf_mkString(last_message.c_str());
  last_message.clear();
  has_message = false;
  return out;
}
