# Thin wrappers around the two native entry points.

#' @useDynLib tessel, .registration = TRUE
#' @importFrom Rcpp evalCpp
NULL

native_run <- function(call, iterations, burn, adapt, thin) {
  .Call("runModel", call, iterations, burn, adapt, thin, PACKAGE = "tessel")
}

native_logp <- function(node, env) {
  .Call("logp", node, env, PACKAGE = "tessel")
}
