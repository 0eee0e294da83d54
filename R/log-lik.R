# Pointwise log-likelihood of the observed nodes at every recorded draw,
# for model comparison. It is computed here from the traces with R's own
# densities, so it carries no error of the sampler's fast logarithm.

# A draws x elements matrix: one column per element of every observed
# stochastic node, in the order the nodes were given.
pointwise_log_lik <- function(model, raw) {
  nodes <- model$nodes
  observed <- which(vapply(nodes, function(node) {
    is_observed(node) && !is_deterministic(node)
  }, logical(1)))
  if (length(observed) == 0) {
    argument_error("run_model: 'log_lik = TRUE' needs an observed node.")
  }
  draws <- trace_draws(raw)
  parts <- lapply(observed, function(i) {
    node_log_lik(nodes[[i]], model$names[i], model, raw, draws)
  })
  do.call(cbind, parts)
}

# The number of recorded draws, from any trace.
trace_draws <- function(raw) {
  for (trace in raw) {
    if (is.null(trace)) next
    return(if (is.null(dim(trace))) length(trace) else dim(trace)[1])
  }
  argument_error("run_model: 'log_lik = TRUE' needs a node with a trace.")
}

node_log_lik <- function(node, name, model, raw, draws) {
  kind <- node_kind(node)
  env <- attr(node, "env", exact = TRUE)
  n <- length(node)
  x <- matrix(as.double(node), draws, n, byrow = TRUE)
  p <- lapply(kind_params(kind), function(param) {
    param_draws(attr(node, param, exact = TRUE), env, model, raw, draws, n,
                name, param)
  })
  ll <- switch(kind,
    normal = stats::dnorm(x, p[[1]], 1 / sqrt(p[[2]]), log = TRUE),
    uniform = stats::dunif(x, p[[1]], p[[2]], log = TRUE),
    gamma = stats::dgamma(x, shape = p[[1]], rate = p[[2]], log = TRUE),
    beta = stats::dbeta(x, p[[1]], p[[2]], log = TRUE),
    binomial = stats::dbinom(x, p[[1]], p[[2]], log = TRUE),
    bernoulli = stats::dbinom(x, 1, p[[1]], log = TRUE),
    argument_error(sprintf("run_model: no log-likelihood for node '%s' of kind %s.",
                           name, kind))
  )
  ll <- matrix(ll, draws, n)
  colnames(ll) <- element_labels(name, node)
  ll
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

# A parameter's value at every draw, as a draws x n matrix: from the trace
# of the node it names when that node moves, else its value now.
param_draws <- function(expr, env, model, raw, draws, n, name, param) {
  while (is.call(expr) && identical(expr[[1]], as.name("(")))  expr <- expr[[2]]
  if (is.symbol(expr)) {
    value <- tryCatch(get0(as.character(expr), envir = env, inherits = TRUE),
                      error = function(e) NULL)
    j <- if (is_node(value)) match_node(value, model$nodes) else 0L
    if (j > 0 && !is_observed(model$nodes[[j]])) {
      trace <- raw[[model$names[j]]]
      m <- matrix(as.numeric(trace), nrow = draws)
      return(recycle_param(m, n, name, param))
    }
  }
  value <- as.double(eval(expr, env))
  recycle_param(matrix(value, draws, length(value), byrow = TRUE), n, name,
                param)
}

recycle_param <- function(m, n, name, param) {
  if (ncol(m) == n) return(m)
  if (ncol(m) == 1) return(matrix(m, nrow(m), n))
  argument_error(sprintf(
    "run_model: parameter '%s' of node '%s' has %d elements for %d; the log-likelihood needs one or as many as the node.",
    param, name, ncol(m), n))
}

# The chains' pointwise log-likelihoods as draws x chains x elements, as
# the loo package takes them; NULL when none was kept.
combine_log_lik <- function(outs) {
  parts <- lapply(outs, function(out) out$log_lik)
  if (any(vapply(parts, is.null, logical(1)))) return(NULL)
  draws <- nrow(parts[[1]])
  out <- array(NA_real_, c(draws, length(parts), ncol(parts[[1]])))
  for (k in seq_along(parts)) out[, k, ] <- parts[[k]]
  dimnames(out) <- list(NULL, NULL, colnames(parts[[1]]))
  out
}

# Names of the moving nodes whose draws the pointwise log-likelihood reads:
# those an observed stochastic node names as a parameter.
log_lik_parents <- function(nodes, names) {
  needed <- character()
  for (node in nodes) {
    if (!is_observed(node) || is_deterministic(node)) next
    env <- attr(node, "env", exact = TRUE)
    for (param in kind_params(node_kind(node))) {
      expr <- attr(node, param, exact = TRUE)
      while (is.call(expr) && identical(expr[[1]], as.name("("))) {
        expr <- expr[[2]]
      }
      if (!is.symbol(expr) || !is.environment(env)) next
      value <- tryCatch(get0(as.character(expr), envir = env, inherits = TRUE),
                        error = function(e) NULL)
      j <- if (is_node(value)) match_node(value, nodes) else 0L
      if (j > 0 && !is_observed(nodes[[j]])) needed <- c(needed, names[j])
    }
  }
  unique(needed)
}
