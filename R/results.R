# The result of a run: traces by node, with summaries, plots and
# conversions to coda and posterior.

new_tessel_run <- function(outs, nodes, node_names, settings,
                           recorded = node_names) {
  roles <- vapply(nodes, function(node) {
    if (is_deterministic(node)) "deterministic"
    else if (is_observed(node)) "observed" else "free"
  }, character(1))
  kinds <- vapply(nodes, node_kind, character(1))
  traces <- list()
  imputed <- imputed_counts(nodes, node_names)
  for (i in seq_along(nodes)) {
    if ((roles[i] == "observed" && !(node_names[i] %in% names(imputed))) ||
        !(node_names[i] %in% recorded)) next
    parts <- lapply(outs, function(out) {
      trace <- out$raw[[node_names[i]]]
      # A vector or matrix trace of no draws comes back as NULL.
      if (is.null(trace)) {
        shape <- dim(nodes[[i]])
        if (is.null(shape)) shape <- length(nodes[[i]])
        trace <- array(numeric(0), c(0L, shape))
      }
      # A predictor's value is a one-column matrix only because the library
      # needs one; its trace reads better as draws x rows.
      if (identical(kind_info(kinds[i])$trace, "rows") &&
          length(dim(trace)) == 3) {
        trace <- drop_trace_column(trace)
      }
      trace
    })
    traces[node_names[i]] <- list(bind_chains(parts))
  }
  traces <- label_imputed(traces, nodes, node_names)
  info <- plain_frame(
    name = node_names, kind = kinds, role = roles,
    size = vapply(nodes, shape_label, character(1))
  )
  # The sweep sampler reports acceptance per update instead.
  acceptance <- vapply(outs, function(out) {
    a <- attr(out$raw, "acceptance.ratio", exact = TRUE)
    if (is.null(a)) NA_real_ else as.numeric(a)[1]
  }, numeric(1))
  if (all(is.na(acceptance))) acceptance <- NULL
  settings$chain_seconds <- vapply(outs, function(out) out$seconds, numeric(1))
  if (length(imputed) > 0) settings$imputed <- imputed
  structure(list(traces = traces, acceptance = acceptance,
                 settings = settings, nodes = info,
                 inits = lapply(outs, function(out) out$start),
                 last = lapply(outs, function(out) out$last),
                 tuning = lapply(outs, function(out) out$tuning),
                 update_acceptance = lapply(outs, function(out) {
                   attr(out$raw, "update.acceptance", exact = TRUE)
                 }),
                 log_lik = combine_log_lik(outs),
                 # what the predictions replay the draws through
                 model_nodes = stats::setNames(nodes, node_names)),
            class = "tessel_run")
}

# data.frame(..., stringsAsFactors = FALSE) of columns of one length with
# no names, dimensions or class, built as such a frame is (data.frame()
# costs about a millisecond for the four columns of a run's node table);
# other columns go through data.frame().
plain_frame <- function(...) {
  columns <- list(...)
  n <- if (length(columns) > 0) length(columns[[1]]) else 0L
  plain <- vapply(columns, function(x) {
    is.atomic(x) && length(x) == n && is.null(attributes(x))
  }, logical(1))
  if (length(columns) == 0 || !all(plain)) {
    return(data.frame(..., stringsAsFactors = FALSE))
  }
  structure(columns, class = "data.frame", row.names = .set_row_names(n))
}

# The chains' traces of one node, one chain after the other along the
# draws.
bind_chains <- function(parts) {
  if (length(parts) == 1) return(parts[[1]])
  d <- dim(parts[[1]])
  if (is.null(d)) return(unlist(parts, use.names = FALSE))
  flat <- do.call(rbind, lapply(parts, function(p) matrix(p, nrow = d[1])))
  dim(flat) <- c(nrow(flat), d[-1])
  flat
}

chain_count <- function(x) {
  if (is.null(x$settings$chains)) 1L else x$settings$chains
}

# Column labels of a trace: b, b[1], b[2], ... or b[1,1], b[2,1], ...
trace_labels <- function(name, trace) {
  d <- dim(trace)
  if (is.null(d)) return(name)
  # imputed values are labelled by the elements they fill
  if (length(d) == 2 && !is.null(colnames(trace))) return(colnames(trace))
  if (length(d) == 2) return(sprintf("%s[%d]", name, seq_len(d[2])))
  cells <- expand.grid(row = seq_len(d[2]), col = seq_len(d[3]))
  sprintf("%s[%d,%d]", name, cells$row, cells$col)
}

select_nodes <- function(x, nodes, default = names(x$traces)) {
  if (is.null(nodes)) return(default)
  unknown <- setdiff(nodes, names(x$traces))
  if (length(unknown) > 0) {
    argument_error(sprintf("no trace for '%s'; the traces are %s.", unknown[1],
                           paste0("'", names(x$traces), "'", collapse = ", ")))
  }
  nodes
}

# Draws x parameters matrix, one column per element of every chosen node.
draws_matrix <- function(x, nodes = NULL) {
  nodes <- select_nodes(x, nodes)
  columns <- lapply(nodes, function(name) {
    trace <- x$traces[[name]]
    m <- matrix(as.numeric(trace), nrow = x$settings$draws * chain_count(x))
    colnames(m) <- trace_labels(name, trace)
    m
  })
  # A run that recorded nothing still has its draws, of no parameter.
  if (length(columns) == 0) {
    return(matrix(numeric(0), nrow = x$settings$draws * chain_count(x),
                  ncol = 0, dimnames = list(NULL, character(0))))
  }
  do.call(cbind, columns)
}

#' Results of a run
#'
#' Methods for the `"tessel_run"` objects returned by [run_model()]. The
#' traces themselves are in `x$traces`, by node name, the chains one after
#' the other along the draws.
#'
#' `summary()` gives, for every element of the chosen nodes, the posterior
#' mean, standard deviation, the 2.5, 50 and 97.5 % quantiles over all
#' chains, the effective sample size for the mean and the Monte Carlo
#' standard error of the mean (for one chain coda's
#' [coda::effectiveSize()] and time-series standard error, for several
#' posterior's `ess_mean()` and `mcse_mean()`), then the rank-normalised
#' split R-hat and the bulk and tail effective sample sizes of the
#' posterior package (the diagnostics of `posterior::summarise_draws()`).
#' For several chains it warns (class `"tessel_diagnostics_warning"`) when
#' any R-hat exceeds 1.01 or any bulk effective sample size is below 100
#' per chain: the chains have then not mixed, or are too short to tell,
#' and the figures should not be trusted. One chain cannot show that it has
#' converged; run several (`chains = 4`).
#'
#' A chain that did not move is named in a warning (class
#' `"tessel_stuck_warning"`, also a `"tessel_diagnostics_warning"`), one
#' chain included: a walk that accepted under 1% of its moves, or a
#' continuous node whose draws in a chain are all the same. [run_model()]
#' warns at the end of the run, and `summary()` and `print()` again for the
#' nodes they show. Exact updates always move and are never flagged.
#'
#' `print()` shows the run's settings, the summary of its first
#' parameters and, for the `"auto"` sampler, the update of each free node, warning as `summary()` does about those and the free
#' nodes' parameters. `plot()` draws coda's trace and density plots, by default
#' of the free stochastic nodes, the chains overlaid. `as.mcmc()` gives a
#' [coda::mcmc()] object for one chain and a [coda::mcmc.list()] for
#' several (`as.mcmc.list()` always gives the list), with one column per
#' element (`b[1]`, `b[2]`, ... for a vector, `B[1,1]`, `B[2,1]`, ... for a
#' matrix); its iteration numbers count the sampling iterations after
#' adaptation and burn-in, so the first draw is iteration `thin`.
#' `as_draws()`, `as_draws_array()` and `as_draws_df()` give the posterior
#' package's draws, chains kept apart. `as.array()` gives the draws as an
#' array of draws x chains x parameters (so `bayesplot::mcmc_trace(fit)`
#' works directly), `as.matrix()` a matrix of all draws x parameters and
#' `as.data.frame()` the same with columns `chain` and `iteration` first.
#' Runs made with `log_lik = TRUE` keep the pointwise log-likelihood in
#' `x$log_lik` (draws x chains x observed elements), for `loo::loo(fit)`
#' and `loo::waic(fit)`.
#'
#' `coef()` gives the posterior mean of every recorded node, shaped as
#' the node (a list by node name). The run keeps its nodes (`model_nodes`),
#' from which [posterior_predict()], `fitted()`, `residuals()` and
#' `predict()` replay the draws (see [run_predictions]).
#'
#' @param x,object a `"tessel_run"` object.
#' @param nodes names of the nodes to use; `NULL` for every node with a
#'   trace (for `plot()`, every free stochastic node).
#' @param max_rows the number of parameters `print()` shows.
#' @param row.names,optional unused, for compatibility with the generic.
#' @param ... passed to coda's plot method by `plot()`, to loo's array
#'   method by `loo()` and `waic()`; unused otherwise.
#' @return `summary()`: a `"summary.tessel_run"` object, a data frame with
#'   one row per parameter and columns `mean`, `sd`, `2.5%`, `50%`,
#'   `97.5%`, `ess`, `mcse`, `rhat`, `ess_bulk` and `ess_tail`.
#'   `as.mcmc()`: an `mcmc` object (one chain) or an `mcmc.list`.
#'   `as_draws()`: a `draws_matrix`; `as_draws_array()` a `draws_array`;
#'   `as_draws_df()` a `draws_df`. `as.array()`, `as.matrix()`,
#'   `as.data.frame()`: as described. `loo()`, `waic()`: loo's objects.
#'   `print()` and `plot()`: `x`, invisibly.
#' @examples
#' b <- normal_node(c(0, 0), mu = 0, tau = 0.01)
#' y <- normal_node(c(1.2, -0.4), mu = b, tau = 1, observed = TRUE)
#' set.seed(1)
#' fit <- run_model(b, y, iterations = 1000, burn = 200, adapt = 200,
#'                  chains = 2)
#' fit
#' summary(fit)
#' plot(fit)
#' chains <- as.mcmc(fit)
#' coda::gelman.diag(chains)
#' dim(as.array(fit))
#' head(as.data.frame(fit))
#' @name tessel_run
NULL

#' @rdname tessel_run
#' @export
coef.tessel_run <- function(object, ...) {
  lapply(object$traces, function(trace) {
    d <- dim(trace)
    if (is.null(d)) return(mean(trace))
    means <- colMeans(trace)
    if (length(d) == 3) dim(means) <- d[-1]
    means
  })
}

# coda's effective sizes, from draws centred and scaled: its spectral
# estimate gives 0 for draws on a tiny scale (a precision near 1e-9), while
# the effective size itself does not depend on the scale.
effective_size <- function(draws) {
  # coda's spectral estimate needs a few draws, and finite ones.
  if (nrow(draws) < 2) return(rep(NA_real_, ncol(draws)))
  centre <- colMeans(draws)
  spread <- apply(draws, 2, stats::sd)
  spread[!is.finite(spread) | spread == 0] <- 1
  standard <- sweep(draws, 2, centre, check.margin = FALSE)
  standard <- sweep(standard, 2, spread, "/", check.margin = FALSE)
  vapply(seq_len(ncol(standard)), function(j) {
    column <- standard[, j]
    if (!all(is.finite(column))) return(NA_real_)
    tryCatch(unname(coda::effectiveSize(coda::mcmc(column))),
             error = function(e) NA_real_)
  }, numeric(1))
}

#' @rdname tessel_run
#' @export
summary.tessel_run <- function(object, nodes = NULL, ...) {
  table <- summarise_run(object, draws_matrix(object, nodes))
  warn_stuck(object, nodes)
  table
}

summarise_run <- function(object, draws) {
  by_chain <- draws_by_chain(object, draws)
  chains <- dim(by_chain)[2]
  sds <- vapply(seq_len(ncol(draws)), function(j) stats::sd(draws[, j]),
                numeric(1))
  if (chains == 1) {
    ess <- effective_size(draws)
    mcse <- ifelse(sds == 0, 0, sds / sqrt(ess))
  } else {
    ess <- per_parameter(by_chain, posterior::ess_mean)
    mcse <- ifelse(sds == 0, 0, per_parameter(by_chain, posterior::mcse_mean))
  }
  # (a NaN draw, where a value overflowed, leaves its quantiles NA)
  quantiles <- matrix(vapply(seq_len(ncol(draws)), function(j) {
    column <- draws[, j]
    if (anyNA(column)) return(rep(NA_real_, 3))
    stats::quantile(column, c(0.025, 0.5, 0.975), names = FALSE)
  }, numeric(3)), ncol = 3, byrow = TRUE)
  table <- data.frame(mean = colMeans(draws), sd = sds,
                      q1 = quantiles[, 1], q2 = quantiles[, 2],
                      q3 = quantiles[, 3], ess = ess, mcse = mcse,
                      rhat = per_parameter(by_chain, posterior::rhat),
                      ess_bulk = per_parameter(by_chain, posterior::ess_bulk),
                      ess_tail = per_parameter(by_chain, posterior::ess_tail),
                      row.names = colnames(draws))
  names(table)[3:5] <- c("2.5%", "50%", "97.5%")
  if (chains > 1) warn_diagnostics(table, chains)
  structure(table, class = c("summary.tessel_run", "data.frame"),
            settings = object$settings, acceptance = object$acceptance)
}

#' @export
print.summary.tessel_run <- function(x, max_rows = Inf, ...) {
  print_run_header(attr(x, "settings"), attr(x, "acceptance"))
  table <- as.data.frame(unclass_summary(x))
  if (nrow(table) == 0) {
    cat("no parameter\n")
    return(invisible(x))
  }
  shown <- utils::head(table, max_rows)
  # (a column of a figure never computed is logical NA)
  shown[] <- lapply(shown, as.numeric)
  # Each figure to 4 significant digits, whatever the others in its column.
  cells <- vapply(shown, formatC, character(nrow(shown)), digits = 4,
                  format = "g")
  cells <- matrix(cells, nrow = nrow(shown), dimnames = dimnames(shown))
  # One line per parameter, however many columns: a wrapped table is hard
  # to read across.
  widths <- pmax(nchar(colnames(cells)), apply(nchar(cells), 2, max))
  needed <- max(nchar(rownames(cells)), 0) + sum(widths + 1) + 1
  old <- options(width = min(max(getOption("width"), needed), 10000))
  on.exit(options(old), add = TRUE)
  print(cells, quote = FALSE, right = TRUE)
  hidden <- nrow(table) - nrow(shown) + attr_or(x, "hidden", 0)
  if (hidden > 0) {
    cat(sprintf("... and %d more parameters (see summary()).\n", hidden))
  }
  invisible(x)
}

attr_or <- function(x, name, default) {
  value <- attr(x, name, exact = TRUE)
  if (is.null(value)) default else value
}

unclass_summary <- function(x) {
  attr(x, "settings") <- NULL
  attr(x, "acceptance") <- NULL
  attr(x, "hidden") <- NULL
  class(x) <- "data.frame"
  x
}

print_run_header <- function(settings, acceptance) {
  chains <- if (is.null(settings$chains)) 1L else settings$chains
  what <- if (chains == 1) "" else sprintf("%d chains of ", chains)
  cat(sprintf("tessel run: %s%d draws (%d iterations, thin %d) after %d burn-in and %d adaptation iterations\n",
              what, settings$draws, settings$iterations, settings$thin,
              settings$burn, settings$adapt))
  if (is.null(acceptance)) {
    cat(sprintf("%.1f seconds\n", settings$seconds))
  } else {
    cat(sprintf("acceptance ratio %s, %.1f seconds\n",
                paste(sprintf("%.3f", acceptance), collapse = " "),
                settings$seconds))
  }
  print_imputed(settings$imputed)
}

#' @rdname tessel_run
#' @export
print.tessel_run <- function(x, max_rows = 10, ...) {
  if (length(x$traces) == 0) {
    print_run_header(x$settings, x$acceptance)
    cat("no node with a trace\n")
    return(invisible(x))
  }
  # Only the rows shown, and the free nodes' for the warnings: the
  # diagnostics of a predictor with one column per data row would take
  # long, and follow from the free nodes it is computed from.
  draws <- draws_matrix(x)
  shown <- utils::head(colnames(draws), max_rows)
  free <- intersect(x$nodes$name[x$nodes$role == "free"], names(x$traces))
  columns <- union(shown, colnames(draws_matrix(x, free)))
  table <- summarise_run(x, draws[, columns, drop = FALSE])
  kept <- attributes(table)[c("class", "settings", "acceptance")]
  table <- as.data.frame(unclass_summary(table))[shown, , drop = FALSE]
  attributes(table)[names(kept)] <- kept
  attr(table, "hidden") <- ncol(draws) - length(shown)
  print(table, max_rows = max_rows)
  print_updaters(x$updaters)
  warn_stuck(x)
  invisible(x)
}

# One line: each node's update, with its acceptance rate where it has one.
print_updaters <- function(updaters) {
  if (is.null(updaters) || nrow(updaters) == 0) return(invisible())
  rate <- ifelse(is.na(updaters$acceptance), "",
                 sprintf(" (%.2f)", updaters$acceptance))
  cat(strwrap(paste0("updates: ", paste0(updaters$node, " ", updaters$update,
                                         rate, collapse = ", ")),
              exdent = 2), sep = "\n")
  invisible()
}

#' @rdname tessel_run
#' @method as.mcmc tessel_run
#' @export
as.mcmc.tessel_run <- function(x, nodes = NULL, ...) {
  chains <- as.mcmc.list.tessel_run(x, nodes)
  if (length(chains) == 1) chains[[1]] else chains
}

#' @rdname tessel_run
#' @method as.mcmc.list tessel_run
#' @importFrom coda as.mcmc.list
#' @export
as.mcmc.list.tessel_run <- function(x, nodes = NULL, ...) {
  s <- x$settings
  by_chain <- draws_by_chain(x, draws_matrix(x, nodes))
  coda::mcmc.list(lapply(seq_len(dim(by_chain)[2]), function(k) {
    m <- by_chain[, k, , drop = TRUE]
    dim(m) <- dim(by_chain)[c(1, 3)]
    colnames(m) <- dimnames(by_chain)[[3]]
    coda::mcmc(m, start = s$thin, thin = s$thin)
  }))
}

#' @rdname tessel_run
#' @export
plot.tessel_run <- function(x, nodes = NULL, ...) {
  free <- x$nodes$name[x$nodes$role == "free"]
  nodes <- select_nodes(x, nodes, default = free)
  if (length(nodes) == 0) argument_error("plot: no free node to plot.")
  graphics::plot(as.mcmc.list.tessel_run(x, nodes), ...)
  invisible(x)
}

#' @rdname tessel_run
#' @exportS3Method posterior::as_draws
as_draws.tessel_run <- function(x, nodes = NULL, ...) {
  posterior::as_draws_matrix(as_draws_array.tessel_run(x, nodes))
}

#' @importFrom coda as.mcmc
#' @export
coda::as.mcmc
