// messages.h: the message of a failed native call, printed or kept for R.
#ifndef TESSEL_BRIDGE_MESSAGES_H
#define TESSEL_BRIDGE_MESSAGES_H

#include <string>

#include "bridge/r_headers.h"

/// Reports the message of a failed call: printed on R's error console with
/// a line end, unless the R interface collects messages, and kept either
/// way until R reads it.
void reportFailure(const std::string& message);

/// Switches collecting on (TRUE) or off (FALSE); returns the previous
/// setting. While collecting, failures are kept but not printed.
extern "C" SEXP collectMessages(SEXP on);

/// The message of the last failure not yet read (character(1)), or NULL.
/// Reading it clears it.
extern "C" SEXP lastMessage();

#endif
