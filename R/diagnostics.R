# Draws by chain and what is read from them: convergence diagnostics, the
# array, matrix and data frame forms, and posterior's draws.

# The draws matrix (chains one after the other) as draws x chains x
# parameters.
draws_by_chain <- function(x, draws) {
  chains <- chain_count(x)
  out <- array(draws, c(nrow(draws) %/% chains, chains, ncol(draws)))
  dimnames(out) <- list(iteration = NULL, chain = as.character(seq_len(chains)),
                        variable = colnames(draws))
  out
}

# fun applied to each parameter's draws x chains matrix; NA where it fails
# (posterior gives up on constant draws).
per_parameter <- function(by_chain, fun) {
  vapply(seq_len(dim(by_chain)[3]), function(j) {
    m <- by_chain[, , j]
    dim(m) <- dim(by_chain)[1:2]
    value <- tryCatch(suppressWarnings(fun(m)), error = function(e) NA_real_)
    if (length(value) != 1) NA_real_ else as.numeric(value)
  }, numeric(1))
}

# Warns when the chains disagree or are too short to show anything.
warn_diagnostics <- function(table, chains) {
  rhat <- table$rhat
  bulk <- table$ess_bulk
  lines <- character()
  if (any(rhat > 1.01, na.rm = TRUE)) {
    worst <- which.max(rhat)
    lines <- c(lines, sprintf(
      "%d parameter(s) have R-hat above 1.01 (largest %.3f, for '%s'): the chains have not mixed and the summary is not reliable; run longer (more iterations, burn-in or adaptation) or reparameterise.",
      sum(rhat > 1.01, na.rm = TRUE), rhat[worst], rownames(table)[worst]))
  }
  if (any(bulk < 100 * chains, na.rm = TRUE)) {
    worst <- which.min(bulk)
    lines <- c(lines, sprintf(
      "%d parameter(s) have a bulk effective sample size below 100 per chain (smallest %.0f for %d chains together, for '%s'): means and quantiles are imprecise; run longer.",
      sum(bulk < 100 * chains, na.rm = TRUE), bulk[worst], chains,
      rownames(table)[worst]))
  }
  for (line in lines) {
    warning(structure(
      class = c("tessel_diagnostics_warning", "warning", "condition"),
      list(message = line, call = NULL)))
  }
}

#' @rdname tessel_run
#' @export
as.array.tessel_run <- function(x, nodes = NULL, ...) {
  draws_by_chain(x, draws_matrix(x, nodes))
}

#' @rdname tessel_run
#' @export
as.matrix.tessel_run <- function(x, nodes = NULL, ...) {
  draws_matrix(x, nodes)
}

#' @rdname tessel_run
#' @export
as.data.frame.tessel_run <- function(x, row.names = NULL, optional = FALSE,
                                     ..., nodes = NULL) {
  draws <- draws_matrix(x, nodes)
  chains <- chain_count(x)
  per_chain <- nrow(draws) %/% chains
  s <- x$settings
  out <- data.frame(chain = rep(seq_len(chains), each = per_chain),
                    iteration = rep(seq_len(per_chain) * s$thin, chains))
  cbind(out, as.data.frame(draws, optional = TRUE))
}

#' @rdname tessel_run
#' @exportS3Method posterior::as_draws_array
as_draws_array.tessel_run <- function(x, nodes = NULL, ...) {
  posterior::as_draws_array(as.array.tessel_run(x, nodes))
}

#' @rdname tessel_run
#' @exportS3Method posterior::as_draws_df
as_draws_df.tessel_run <- function(x, nodes = NULL, ...) {
  posterior::as_draws_df(as_draws_array.tessel_run(x, nodes))
}

#' @rdname tessel_run
#' @exportS3Method loo::loo
loo.tessel_run <- function(x, ...) {
  ll <- log_lik_array(x, "loo")
  r_eff <- loo::relative_eff(exp(ll))
  loo::loo(ll, r_eff = r_eff, ...)
}

#' @rdname tessel_run
#' @exportS3Method loo::waic
waic.tessel_run <- function(x, ...) {
  loo::waic(log_lik_array(x, "waic"), ...)
}

log_lik_array <- function(x, fn) {
  if (is.null(x$log_lik)) {
    argument_error(sprintf(
      "%s: the run kept no pointwise log-likelihood; run the model with log_lik = TRUE.",
      fn))
  }
  x$log_lik
}
