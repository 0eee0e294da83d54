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
  draws <- dim(x$log_lik)[1] * dim(x$log_lik)[2]
  if (draws < 2) {
    argument_error(sprintf(
      "%s: needs at least 2 draws of the pointwise log-likelihood; the run has %d; run more iterations.",
      fn, draws))
  }
  x$log_lik
}

# Updates that move by proposals or slices; every other update draws
# exactly from its conditional and always moves.
moving_updates <- c("slice", "block", "block_independence", "elementwise",
                    "lattice", "proposal")

# Below this acceptance rate a chain has, for practical purposes, not moved:
# a tuned walk accepts a fifth to a half of its moves.
stuck_acceptance <- 0.01

# The chains of the chosen free nodes that did not move: one row per node
# and chain, with the reason. A walk that accepted almost nothing, or a
# continuous node whose draws in a chain are all the same (its effective
# sample size there is zero). Exact updates are never stuck. The joint
# sampler reports one acceptance rate per chain for all its nodes.
stuck_chains <- function(x, nodes = NULL) {
  none <- function() {
    plain_frame(node = character(), chain = integer(), reason = character())
  }
  free <- x$nodes$name[x$nodes$role == "free"]
  if (!is.null(nodes)) free <- intersect(free, nodes)
  draws <- x$settings$draws
  chains <- chain_count(x)
  if (length(free) == 0 || is.null(draws) || draws < 2) return(none())
  rows <- list()
  add <- function(node, chain, reason) {
    rows[[length(rows) + 1]] <<- data.frame(node = node, chain = chain,
                                            reason = reason,
                                            stringsAsFactors = FALSE)
  }
  sweep_table <- x$updaters
  for (node in free) {
    kind <- x$nodes$kind[x$nodes$name == node][1]
    if (!is.null(sweep_table)) {
      update <- sweep_table$update[sweep_table$node == node]
      if (length(update) != 1 || !(update %in% moving_updates)) next
      rates <- vapply(seq_len(chains), function(k) {
        a <- x$update_acceptance[[k]]
        if (is.null(a)) NA_real_ else as.numeric(a)[match(node,
                                                          sweep_table$node)]
      }, numeric(1))
    } else {
      rates <- if (is.null(x$acceptance)) rep(NA_real_, chains)
               else rep_len(x$acceptance, chains)
    }
    rates[is.nan(rates)] <- NA_real_
    # A walk may reject every one of a few moves; a slice always moves.
    walk <- any(!is.na(rates))
    check_constant <- identical(kind_info(kind)$moves, "continuous") &&
      !is.null(x$traces[[node]]) && (!walk || draws >= 50)
    for (k in seq_len(chains)) {
      if (!is.na(rates[k]) && rates[k] < stuck_acceptance) {
        add(node, k, sprintf("accepted %.1f%% of its moves", 100 * rates[k]))
      } else if (check_constant) {
        if (any_constant(x$traces[[node]], draws * chains, (k - 1) * draws,
                         draws)) {
          add(node, k, sprintf("kept the same value in all %d draws", draws))
        }
      }
    }
  }
  if (length(rows) == 0) return(none())
  do.call(rbind, rows)
}

# Whether any element of a trace (all_rows draws of each element, one
# element after the other) keeps one value over its draws offset + 1 to
# offset + n; read at most `chunk` values at a time, so a long trace is
# never copied whole.
any_constant <- function(trace, all_rows, offset, n, chunk = 2^16) {
  elements <- length(trace) %/% all_rows
  if (n <= chunk) {
    # few draws: several elements per read
    step <- max(1L, chunk %/% n)
    for (first in seq(1L, elements, by = step)) {
      columns <- first:min(elements, first + step - 1L)
      block <- matrix(trace[rep((columns - 1) * all_rows + offset, each = n) +
                              seq_len(n)], nrow = n)
      moved <- colSums(block != rep(block[1, ], each = n), na.rm = TRUE)
      if (any(moved == 0 & !is.na(block[1, ]))) return(TRUE)
    }
    return(FALSE)
  }
  for (e in seq_len(elements)) {
    start <- (e - 1) * all_rows + offset
    value <- trace[start + 1]
    if (is.na(value)) next
    moved <- FALSE
    for (from in seq(1, n, by = chunk)) {
      v <- trace[start + from:min(n, from + chunk - 1)]
      if (any(v != value, na.rm = TRUE)) {
        moved <- TRUE
        break
      }
    }
    if (!moved) return(TRUE)
  }
  FALSE
}

# Warns, naming the nodes and chains, when any chain of the chosen nodes
# did not move: its draws are then its start, not the posterior, however
# converged the other figures look.
warn_stuck <- function(x, nodes = NULL) {
  stuck <- stuck_chains(x, nodes)
  if (nrow(stuck) == 0) return(invisible(stuck))
  chains <- chain_count(x)
  where <- sprintf("'%s'%s %s", stuck$node,
                   if (chains == 1) "" else sprintf(" in chain %d", stuck$chain),
                   stuck$reason)
  shown <- utils::head(where, 5)
  more <- if (length(where) > 5) sprintf(" (and %d more)", length(where) - 5)
          else ""
  warning(structure(
    class = c("tessel_stuck_warning", "tessel_diagnostics_warning", "warning",
              "condition"),
    list(message = sprintf(
      "%s%s: %s not move, so %s draws are its start and not the posterior; check the starting values and the model, or choose another update (updaters =) or a longer adaptation.",
      paste(shown, collapse = "; "), more,
      if (nrow(stuck) == 1) "the chain did" else "these chains did",
      if (nrow(stuck) == 1) "its" else "their"),
      call = NULL)))
  invisible(stuck)
}
