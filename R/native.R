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

# Evaluates a native call. The library reports a failure by printing it on
# R's error console and returning NULL; that text becomes the message of a
# "tessel_library_error". Without capture (a progress bar is drawn on the
# same console) the printed text stays where it is.
native_call <- function(expr, capture = TRUE) {
  if (!capture) {
    value <- expr
    if (is.null(value)) {
      library_error(paste("the sampler stopped; the library's message is",
                          "printed above"))
    }
    return(value)
  }
  captured <- capture_console(expr)
  value <- captured$value
  printed <- captured$printed[nzchar(captured$printed)]
  if (is.null(value)) {
    if (length(printed) == 0) {
      library_error("the native library failed without a message")
    }
    # The library's message is the last thing printed; anything before it
    # came from R code run by the model and is shown as it was.
    show_printed(printed[-length(printed)])
    library_error(printed[length(printed)])
  }
  show_printed(printed)
  value
}

# What expr prints on R's error console. Unlike capture.output(), this puts
# back the message sink that was in force (a caller may be capturing too).
capture_console <- function(expr) {
  previous <- sink.number(type = "message")
  printed <- NULL
  con <- textConnection("printed", "w", local = TRUE)
  sink(con, type = "message")
  value <- tryCatch(expr, finally = {
    if (previous == 2) {
      sink(type = "message")
    } else {
      sink(getConnection(previous), type = "message")
    }
    close(con)
  })
  list(value = value, printed = printed)
}

show_printed <- function(lines) {
  if (length(lines) > 0) cat(lines, sep = "\n", file = stderr())
}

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
