# Wrappers around the two native entry points that turn the library's
# printed failures into R error conditions.

#' @useDynLib tessel, .registration = TRUE, .fixes = "C_"
#' @importFrom Rcpp evalCpp
NULL

native_run <- function(call, iterations, burn, adapt, thin, capture = TRUE) {
  native_call(
    .Call("runModel", call, iterations, burn, adapt, thin, PACKAGE = "tessel"),
    capture
  )
}

native_sweep <- function(call, iterations, burn, adapt, thin, options,
                         capture = TRUE) {
  native_call(
    .Call("runSweep", call, iterations, burn, adapt, thin, options,
          PACKAGE = "tessel"),
    capture
  )
}

native_logp <- function(node, env) {
  native_call(.Call("logp", node, env, PACKAGE = "tessel"))
}

# The R interface's entry points: the same flows, with nodes built as
# `options` (a named list, e.g. list(fast_log = FALSE)) asks.
native_joint <- function(call, iterations, burn, adapt, thin, options,
                         capture = TRUE) {
  native_call(
    .Call("runJoint", call, iterations, burn, adapt, thin, options,
          PACKAGE = "tessel"),
    capture
  )
}

native_logp_node <- function(node, env, options) {
  native_call(.Call("logpNode", node, env, options, PACKAGE = "tessel"))
}

# Evaluates a native call. The library reports a failure by returning NULL
# with its message; that message becomes the message of a
# "tessel_library_error". With capture, the library keeps the message for
# this function instead of printing it, so nothing is sunk and what R code
# run by the model prints reaches the console as it is printed. Without
# capture (a progress bar is drawn on the console) the library prints it.
native_call <- function(expr, capture = TRUE) {
  if (!capture) {
    value <- expr
    if (is.null(value)) {
      library_error(paste("the sampler stopped; the library's message is",
                          "printed above"))
    }
    return(value)
  }
  previous <- .Call("collectMessages", TRUE, PACKAGE = "tessel")
  on.exit(.Call("collectMessages", previous, PACKAGE = "tessel"))
  # A message left by an earlier call is not this call's.
  .Call("lastMessage", PACKAGE = "tessel")
  value <- expr
  if (is.null(value)) {
    message <- .Call("lastMessage", PACKAGE = "tessel")
    if (is.null(message)) {
      library_error("the native library failed without a message")
    }
    library_error(message)
  }
  value
}

# A plain copy of node x (never a wrapper over another object's storage),
# with its values and attributes.
fresh_storage <- function(x) .Call("freshStorage", x, PACKAGE = "tessel")

# Whether a and b are one R object, not merely equal.
same_object <- function(a, b) .Call("sameObject", a, b, PACKAGE = "tessel")

library_error <- function(message) {
  stop(structure(
    class = c("tessel_library_error", "tessel_error", "error", "condition"),
    list(message = message, call = NULL)
  ))
}

# R-side argument errors; messages start with the user's function name.
argument_error <- function(message, call = NULL) {
  stop(structure(
    class = c("tessel_argument_error", "tessel_error", "error", "condition"),
    list(message = message, call = call)
  ))
}

# The names of the updates the library can build, in its table's order.
native_update_names <- function() {
  .Call("updateNames", PACKAGE = "tessel")
}
