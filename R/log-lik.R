# Pointwise log-likelihood of the observed nodes at every recorded draw,
# for model comparison. The library replays the draws: every free node
# takes its recorded values, every computed node is recomputed from them,
# and each observed node's own log-density is kept element by element (row
# by row for a multivariate node), under the standard logarithm whatever
# the run used. Computed nodes are recomputed rather than recorded: the
# predictor nodes are not recorded by default, and their traces would hold
# a value per data row at every draw.

# A draws x 1 x columns array, the chain's slice of the result (see
# combine_log_lik): the columns of every observed stochastic node, in the
# order the nodes were given. The library's array is named in place;
# replacement functions such as colnames<- would copy it.
pointwise_log_lik <- function(model, raw) {
  nodes <- model$nodes
  names <- model$names
  observed <- which(vapply(nodes, function(node) {
    is_observed(node) && !is_deterministic(node)
  }, logical(1)))
  if (length(observed) == 0) {
    argument_error("run_model: 'log_lik = TRUE' needs an observed node.")
  }
  draws <- trace_draws(raw)
  order <- model$run_order
  if (is.null(order)) order <- seq_along(nodes)
  env <- new.env(parent = emptyenv())
  for (i in seq_along(nodes)) assign(names[i], nodes[[i]], envir = env)
  call <- model_call(names[order], env)
  traces <- lapply(names[order], function(name) raw[[name]])
  ll <- native_call(.Call("pointwiseLogLik", call, traces,
                          match(observed, order), as.integer(draws),
                          model$options, PACKAGE = "tessel"))
  counts <- attr(ll, "columns", exact = TRUE)
  attr(ll, "columns") <- NULL
  labels <- lapply(seq_along(observed), function(k) {
    i <- observed[k]
    log_lik_labels(nodes[[i]], names[i], counts[k])
  })
  dimnames(ll) <- list(NULL, NULL, unlist(labels))
  observed_log_lik(ll, nodes, names, observed, counts)
}

# The number of recorded draws, from any trace.
trace_draws <- function(raw) {
  for (trace in raw) {
    if (is.null(trace)) next
    return(if (is.null(dim(trace))) length(trace) else dim(trace)[1])
  }
  argument_error("run_model: 'log_lik = TRUE' needs a node with a trace.")
}

# Column names of a node's log-likelihood: its elements, or for a kind
# scored by row, its rows (the name alone for a vector or one matrix).
log_lik_labels <- function(node, name, count) {
  if (identical(kind_info(node_kind(node))$log_lik, "element")) {
    labels <- element_labels(name, node)
  } else {
    labels <- if (count == 1) name else sprintf("%s[%d]", name, seq_len(count))
  }
  if (length(labels) != count) {
    library_error(sprintf(
      "the log-likelihood of node '%s' has %d columns for %d labels.",
      name, count, length(labels)))
  }
  labels
}

element_labels <- function(name, node) {
  d <- dim(node)
  if (is.null(d)) {
    if (length(node) == 1) return(name)
    return(sprintf("%s[%d]", name, seq_along(node)))
  }
  if (length(d) == 1) return(sprintf("%s[%d]", name, seq_len(d)))
  cells <- expand.grid(row = seq_len(d[1]), col = seq_len(d[2]))
  sprintf("%s[%d,%d]", name, cells$row, cells$col)
}

# The chains' pointwise log-likelihoods as draws x chains x elements, as
# the loo package takes them; NULL when none was kept. A single chain's
# slice is the result itself, not copied; several are copied once into it.
combine_log_lik <- function(outs) {
  parts <- lapply(outs, function(out) out$log_lik)
  if (any(vapply(parts, is.null, logical(1)))) return(NULL)
  if (length(parts) == 1) return(parts[[1]])
  d <- dim(parts[[1]])
  out <- array(NA_real_, c(d[1], length(parts), d[3]))
  for (k in seq_along(parts)) out[, k, ] <- parts[[k]]
  dimnames(out) <- dimnames(parts[[1]])
  out
}

# Names of the nodes whose draws the pointwise log-likelihood replays:
# every free stochastic node, as any of them may reach the data (through
# computed nodes, or R functions that read nodes they are not given).
# Computed nodes are recomputed from them, so need no trace.
log_lik_parents <- function(nodes, names) {
  names[free_nodes(nodes)]
}
