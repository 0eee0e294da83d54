# The result of a run: traces by node, with summaries, plots and
# conversions to coda and posterior.

predictor_kinds <- c("linear.deterministic", "logistic.deterministic",
                     "linear.grouped.deterministic")

new_tessel_run <- function(raw, nodes, node_names, settings,
                           recorded = node_names) {
  roles <- vapply(nodes, function(node) {
    if (is_deterministic(node)) "deterministic"
    else if (is_observed(node)) "observed" else "free"
  }, character(1))
  kinds <- vapply(nodes, node_kind, character(1))
  traces <- list()
  for (i in seq_along(nodes)) {
    if (roles[i] == "observed" || !(node_names[i] %in% recorded)) next
    trace <- raw[[node_names[i]]]
    # A vector or matrix trace of no draws comes back as NULL.
    if (is.null(trace)) {
      shape <- dim(nodes[[i]])
      if (is.null(shape)) shape <- length(nodes[[i]])
      trace <- array(numeric(0), c(0L, shape))
    }
    # A predictor's value is a one-column matrix only because the library
    # needs one; its trace reads better as draws x rows.
    if (kinds[i] %in% predictor_kinds && length(dim(trace)) == 3) {
      trace <- drop_trace_column(trace)
    }
    traces[node_names[i]] <- list(trace)
  }
  info <- data.frame(
    name = node_names, kind = kinds, role = roles,
    size = vapply(nodes, shape_label, character(1)),
    stringsAsFactors = FALSE
  )
  structure(list(traces = traces,
                 acceptance = attr(raw, "acceptance.ratio", exact = TRUE),
                 settings = settings, nodes = info),
            class = "tessel_run")
}

# Column labels of a trace: b, b[1], b[2], ... or b[1,1], b[2,1], ...
trace_labels <- function(name, trace) {
  d <- dim(trace)
  if (is.null(d)) return(name)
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
    m <- matrix(as.numeric(trace), nrow = x$settings$draws)
    colnames(m) <- trace_labels(name, trace)
    m
  })
  do.call(cbind, columns)
}

#' Results of a run
#'
#' Methods for the `"tessel_run"` objects returned by [run_model()]. The
#' traces themselves are in `x$traces`, by node name.
#'
#' `summary()` gives, for every element of the chosen nodes, the posterior
#' mean, standard deviation, the 2.5, 50 and 97.5 % quantiles, the
#' effective sample size ([coda::effectiveSize()]) and the Monte Carlo
#' standard error of the mean (standard deviation / sqrt(effective size),
#' which is coda's time-series standard error). `print()` shows the run's
#' settings and the summary of its first parameters. `plot()` draws coda's
#' trace and density plots, by default of the free stochastic nodes.
#' `as.mcmc()` gives a [coda::mcmc()] object with one column per element
#' (`b[1]`, `b[2]`, ... for a vector, `B[1,1]`, `B[2,1]`, ... for a
#' matrix), for coda's diagnostics; `as_draws()` gives a `draws_matrix` of
#' the posterior package, when that package is installed.
#'
#' @param x,object a `"tessel_run"` object.
#' @param nodes names of the nodes to use; `NULL` for every node with a
#'   trace (for `plot()`, every free stochastic node).
#' @param max_rows the number of parameters `print()` shows.
#' @param ... passed to coda's plot method by `plot()`; unused otherwise.
#' @return `summary()`: a `"summary.tessel_run"` object, a data frame with
#'   one row per parameter and columns `mean`, `sd`, `2.5%`, `50%`,
#'   `97.5%`, `ess` and `mcse`. `as.mcmc()`: an `mcmc` object.
#'   `as_draws()`: a `draws_matrix`. `print()` and `plot()`: `x`,
#'   invisibly.
#' @examples
#' b <- normal_node(c(0, 0), mu = 0, tau = 0.01)
#' y <- normal_node(c(1.2, -0.4), mu = b, tau = 1, observed = TRUE)
#' fit <- run_model(b, y, iterations = 1000, burn = 200, adapt = 200)
#' fit
#' summary(fit)
#' plot(fit)
#' chain <- as.mcmc(fit)
#' coda::HPDinterval(chain)
#' @name tessel_run
NULL

#' @rdname tessel_run
#' @export
summary.tessel_run <- function(object, nodes = NULL, ...) {
  draws <- draws_matrix(object, nodes)
  chain <- coda::mcmc(draws)
  sds <- apply(draws, 2, stats::sd)
  ess <- coda::effectiveSize(chain)
  quantiles <- t(apply(draws, 2, stats::quantile,
                       probs = c(0.025, 0.5, 0.975), names = FALSE))
  table <- data.frame(mean = colMeans(draws), sd = sds,
                      q1 = quantiles[, 1], q2 = quantiles[, 2],
                      q3 = quantiles[, 3], ess = unname(ess),
                      mcse = ifelse(sds == 0, 0, sds / sqrt(ess)),
                      row.names = colnames(draws))
  names(table)[3:5] <- c("2.5%", "50%", "97.5%")
  structure(table, class = c("summary.tessel_run", "data.frame"),
            settings = object$settings, acceptance = object$acceptance)
}

#' @export
print.summary.tessel_run <- function(x, max_rows = Inf, ...) {
  print_run_header(attr(x, "settings"), attr(x, "acceptance"))
  table <- as.data.frame(unclass_summary(x))
  shown <- utils::head(table, max_rows)
  # Each figure to 4 significant digits, whatever the others in its column.
  cells <- vapply(shown, formatC, character(nrow(shown)), digits = 4,
                  format = "g")
  cells <- matrix(cells, nrow = nrow(shown), dimnames = dimnames(shown))
  print(cells, quote = FALSE, right = TRUE)
  if (nrow(table) > nrow(shown)) {
    cat(sprintf("... and %d more parameters (see summary()).\n",
                nrow(table) - nrow(shown)))
  }
  invisible(x)
}

unclass_summary <- function(x) {
  attr(x, "settings") <- NULL
  attr(x, "acceptance") <- NULL
  class(x) <- "data.frame"
  x
}

print_run_header <- function(settings, acceptance) {
  cat(sprintf("tessel run: %d draws (%d iterations, thin %d) after %d burn-in and %d adaptation iterations\n",
              settings$draws, settings$iterations, settings$thin,
              settings$burn, settings$adapt))
  cat(sprintf("acceptance ratio %.3f, %.1f seconds\n", acceptance,
              settings$seconds))
}

#' @rdname tessel_run
#' @export
print.tessel_run <- function(x, max_rows = 10, ...) {
  if (length(x$traces) == 0) {
    print_run_header(x$settings, x$acceptance)
    cat("no node with a trace\n")
    return(invisible(x))
  }
  print(summary(x), max_rows = max_rows)
  invisible(x)
}

#' @rdname tessel_run
#' @method as.mcmc tessel_run
#' @export
as.mcmc.tessel_run <- function(x, nodes = NULL, ...) {
  s <- x$settings
  # The first draw is the first multiple of thin after the burn-in.
  first <- (s$burn %/% s$thin + 1) * s$thin
  coda::mcmc(draws_matrix(x, nodes), start = first, thin = s$thin)
}

#' @rdname tessel_run
#' @export
plot.tessel_run <- function(x, nodes = NULL, ...) {
  free <- x$nodes$name[x$nodes$role == "free"]
  nodes <- select_nodes(x, nodes, default = free)
  if (length(nodes) == 0) argument_error("plot: no free node to plot.")
  graphics::plot(as.mcmc(x, nodes), ...)
  invisible(x)
}

#' @rdname tessel_run
#' @exportS3Method posterior::as_draws
as_draws.tessel_run <- function(x, nodes = NULL, ...) {
  posterior::as_draws_matrix(draws_matrix(x, nodes))
}

#' @importFrom coda as.mcmc
#' @export
coda::as.mcmc
