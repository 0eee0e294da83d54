# Fixtures that build raw node objects and call the native entry points
# directly, so the library is tested without the R half in between.

# A node object: x with the protocol's attributes set from `...`.
raw_node <- function(x, distributed, ..., env = parent.frame()) {
  attrs <- list(...)
  for (name in names(attrs)) attr(x, name) <- attrs[[name]]
  attr(x, "distributed") <- distributed
  attr(x, "env") <- env
  class(x) <- "mcmc.object"
  x
}

# runModel over the unevaluated arguments in `...`, evaluated in `env`.
raw_run <- function(..., iterations = 100L, burn = 0L, adapt = 0L, thin = 1L,
                    env = parent.frame()) {
  call <- as.call(c(as.name("model"), as.list(substitute(list(...)))[-1]))
  attr(call, "env") <- env
  .Call("runModel", call, iterations, burn, adapt, thin, PACKAGE = "tessel")
}

raw_logp <- function(node, env = parent.frame()) {
  .Call("logp", node, env, PACKAGE = "tessel")
}

# Runs expr, returning list(value, stderr) with what the library printed
# on R's error console.
capture_native <- function(expr) {
  out <- NULL
  msg <- utils::capture.output(out <- expr, type = "message")
  list(value = out, message = paste(msg, collapse = "\n"))
}


# The message of a one-iteration run that must fail to build or start.
run_message <- function(node) {
  res <- capture_native(raw_run(node, iterations = 1L))
  expect_null(res$value)
  res$message
}

# Absolute closeness, for results carrying the fast logarithm's error.
expect_close <- function(actual, expected, tol, info = NULL) {
  expect_true(is.numeric(actual) && length(actual) == length(expected),
              info = info)
  expect_lte(max(abs(actual - expected)), tol, label = paste(
    "difference", paste(format(actual), collapse = " "), "vs",
    paste(format(expected), collapse = " ")))
}
