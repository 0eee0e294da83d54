# Replicated data and expected values of a run of nodes: each observed
# node's own distribution at the recorded draws of its parameters. A
# parameter is read from its node's trace, or recomputed from the traces of
# the nodes it is computed from (predictors are not recorded by default);
# data are read as they are.

# Draw-by-draw values: list(draws = S x L matrix, dim = the value's
# dimensions) for a quantity that moves, list(value = v) for data.
constant_values <- function(value) list(value = value)

value_at <- function(values, s) {
  if (!is.null(values$value)) return(values$value)
  v <- values$draws[s, ]
  if (!is.null(values$dim)) dim(v) <- values$dim
  v
}

# S x n: one row per draw, the value recycled over the n elements.
values_matrix <- function(values, S, n) {
  if (!is.null(values$value)) {
    v <- as.double(values$value)
    return(matrix(rep(rep_len(v, n), each = S), S, n))
  }
  d <- values$draws
  if (ncol(d) == n) return(d)
  matrix(d[, rep_len(seq_len(ncol(d)), n)], S, n)
}

# The draws of a run, by node, computed once each.
replay_context <- function(fit, fn) {
  nodes <- fit$model_nodes
  if (is.null(nodes)) {
    argument_error(sprintf(
      "%s: this run keeps no nodes (it was made by an older version); run the model again.",
      fn))
  }
  ctx <- new.env(parent = emptyenv())
  ctx$fit <- fit
  ctx$nodes <- nodes
  ctx$names <- names(nodes)
  ctx$ids <- vapply(nodes, function(node) {
    as.numeric(attr(node, "tessel.id", exact = TRUE))
  }, numeric(1))
  ctx$S <- fit$settings$draws * chain_count(fit)
  ctx$fn <- fn
  ctx$cache <- list()
  ctx
}

# The index among the run's nodes of the node a variable names, seen from
# env; 0 for a variable that holds no node.
linked_node <- function(ctx, var, env) {
  value <- tryCatch(get0(var, envir = env, inherits = TRUE),
                    error = function(e) NULL)
  if (!is_node(value)) return(0L)
  j <- match(as.numeric(attr(value, "tessel.id", exact = TRUE)), ctx$ids)
  if (is.na(j)) {
    # a node held fixed, not passed: its value throughout
    if (!is_observed(value) && !is_deterministic(value)) return(-1L)
    argument_error(sprintf(
      "%s: '%s' names a node that is not one of the run's nodes (the model was changed after the run?); run the model again.",
      ctx$fn, var))
  }
  j
}

# What a parameter expression of a node holds at every draw.
param_values <- function(ctx, node, expr) {
  env <- attr(node, "env", exact = TRUE)
  if (is.null(expr)) return(constant_values(NULL))
  if (is_plain_name(expr)) {
    var <- all.vars(expr)[1]
    j <- linked_node(ctx, var, env)
    if (j > 0) return(node_values(ctx, j))
    if (j < 0) return(constant_values(unclass_node(get(var, envir = env))))
  }
  if (is.symbol(expr) || is.call(expr)) {
    value <- eval(expr, env)
    if (is_node(value)) value <- unclass_node(value)
    return(constant_values(value))
  }
  constant_values(expr)
}

# Names of the recorded-or-not free nodes that the values of node j need.
needed_free <- function(ctx, j, seen = integer()) {
  node <- ctx$nodes[[j]]
  name <- ctx$names[j]
  if (is_observed(node) && !is_deterministic(node)) {
    if (length(seen) > 0) return(character())
  } else if (!is.null(ctx$fit$traces[[name]])) {
    return(character())
  } else if (!is_deterministic(node)) {
    return(name)
  }
  env <- attr(node, "env", exact = TRUE)
  links <- node_links(node)
  vars <- unique(unlist(lapply(c(links$params, links$arguments), all.vars)))
  out <- character()
  for (var in vars) {
    k <- linked_node(ctx, var, env)
    if (k > 0 && !(k %in% seen)) out <- c(out, needed_free(ctx, k, c(seen, j)))
  }
  unique(out)
}

# Refuses, naming them, the free nodes a replay needs but the run did not
# record.
check_replayable <- function(ctx, observed) {
  missing <- unique(unlist(lapply(observed, function(j) needed_free(ctx, j))))
  if (length(missing) == 0) return(invisible())
  recorded <- names(ctx$fit$traces)
  argument_error(sprintf(
    "%s: the run did not record %s, which the observed node%s %s read%s; run it again with monitor = c(%s).",
    ctx$fn, paste0("'", missing, "'", collapse = ", "),
    if (length(observed) > 1) "s" else "",
    paste0("'", ctx$names[observed], "'", collapse = ", "),
    if (length(observed) > 1) "" else "s",
    paste0("\"", union(recorded, missing), "\"", collapse = ", ")))
}

# The values of the run's node j at every draw: its trace, its data, or
# its value recomputed at each draw from the nodes it reads.
node_values <- function(ctx, j) {
  name <- ctx$names[j]
  if (!is.null(ctx$cache[[name]])) return(ctx$cache[[name]])
  node <- ctx$nodes[[j]]
  trace <- ctx$fit$traces[[name]]
  values <- if (is_observed(node) && !is_deterministic(node)) {
    constant_values(unclass_node(node))
  } else if (!is.null(trace)) {
    list(draws = matrix(as.double(trace), ctx$S), dim = dim(node))
  } else if (is_deterministic(node)) {
    recompute(ctx, node, name)
  } else {
    # (check_replayable() names these first)
    argument_error(sprintf("%s: the run did not record '%s'.", ctx$fn, name))
  }
  ctx$cache[[name]] <- values
  values
}

# A computed node's value at every draw, from the draws of what it reads.
recompute <- function(ctx, node, name) {
  kind <- node_kind(node)
  S <- ctx$S
  p <- function(what) param_values(ctx, node, attr(node, what, exact = TRUE))
  predictor <- c(linear.deterministic = "identity",
                 linear.offset.deterministic = "identity",
                 logistic.deterministic = "logit",
                 logistic.offset.deterministic = "logit",
                 log.linear.deterministic = "log")
  if (kind %in% names(predictor)) {
    X <- as.matrix(value_at(p("X"), 1))
    b <- p("b")
    eta <- if (is.null(b$value)) tcrossprod(b$draws, X)
           else matrix(rep(as.double(X %*% b$value), each = S), S)
    if (!is.null(attr(node, "offset", exact = TRUE))) {
      eta <- eta + values_matrix(p("offset"), S, ncol(eta))
    }
    eta <- switch(predictor[[kind]], identity = eta, logit = stats::plogis(eta),
                  log = exp(eta))
    return(list(draws = eta, dim = NULL))
  }
  if (kind == "linear.grouped.deterministic") {
    X <- as.matrix(value_at(p("X"), 1))
    group <- as.integer(value_at(p("group"), 1))
    b <- p("b")
    draws <- t(vapply(seq_len(S), function(s) {
      B <- matrix(value_at(b, s), ncol = ncol(X))
      rowSums(X * B[group, , drop = FALSE])
    }, numeric(nrow(X))))
    return(list(draws = matrix(draws, S), dim = NULL))
  }
  env <- attr(node, "env", exact = TRUE)
  if (kind == "expression.deterministic") {
    body <- attr(node, "formula", exact = TRUE)[[2]]
    vars <- all.vars(body)
    evaluate <- function(frame) eval(body, frame)
  } else if (kind == "deterministic") {
    call <- attr(node, "call", exact = TRUE)
    args <- as.list(call)[-(1:2)]
    fun <- attr(node, "update.method", exact = TRUE)
    vars <- unique(unlist(lapply(args, all.vars)))
    through_args <- vapply(vars, linked_node, integer(1), ctx = ctx, env = env)
    hidden <- setdiff(function_reads(node, ctx$nodes), through_args)
    hidden <- hidden[!vapply(ctx$nodes[hidden], is_observed, logical(1))]
    if (length(hidden) > 0) {
      argument_error(sprintf(
        "%s: the R function of '%s' reads '%s' other than through its arguments; pass it as an argument to replay the draws.",
        ctx$fn, name, ctx$names[hidden[1]]))
    }
    evaluate <- function(frame) {
      do.call(fun, lapply(args, eval, envir = frame))
    }
  } else {
    argument_error(sprintf("%s: '%s' is a %s node, which cannot be replayed.",
                           ctx$fn, name, kind_label(kind)))
  }
  links <- list()
  for (var in vars) {
    j <- linked_node(ctx, var, env)
    if (j > 0) links[[var]] <- node_values(ctx, j)
  }
  L <- length(node)
  draws <- matrix(0, S, L)
  frame <- new.env(parent = env)
  for (s in seq_len(S)) {
    for (var in names(links)) assign(var, value_at(links[[var]], s), envir = frame)
    draws[s, ] <- as.double(evaluate(frame))
  }
  list(draws = draws, dim = dim(node))
}

# The observed stochastic nodes to replicate, as indices into the run's.
observed_targets <- function(ctx, nodes) {
  observed <- which(vapply(ctx$nodes, function(node) {
    is_observed(node) && !is_deterministic(node)
  }, logical(1)))
  if (length(observed) == 0) {
    argument_error(sprintf("%s: the run has no observed node.", ctx$fn))
  }
  if (is.null(nodes)) return(observed)
  if (!is.character(nodes) || anyNA(nodes) || length(nodes) == 0) {
    argument_error(sprintf("%s: 'nodes' must be names of observed nodes.",
                           ctx$fn))
  }
  at <- match(nodes, ctx$names[observed])
  if (anyNA(at)) {
    argument_error(sprintf("%s: '%s' is not an observed node of the run; the observed nodes are %s.",
                           ctx$fn, nodes[is.na(at)][1],
                           paste0("'", ctx$names[observed], "'", collapse = ", ")))
  }
  observed[at]
}

# The kinds that can be replicated, and the mean of those that have one.
replicated_kinds <- c("normal", "normal.truncated", "student.t", "lognormal",
                      "gamma", "beta", "exponential", "uniform", "binomial",
                      "bernoulli", "poisson", "negbin", "negbin.mean",
                      "categorical", "ordered", "mvnormal")

refuse_kind <- function(ctx, name, kind, what) {
  argument_error(sprintf(
    "%s: the observed node '%s' is %s node, which has no %s here; the kinds that do are %s.",
    ctx$fn, name, with_article(kind_label(kind)), what,
    paste(vapply(if (what == "replicated data") replicated_kinds
                 else mean_kinds, kind_label, ""), collapse = ", ")))
}

with_article <- function(label) {
  paste(if (grepl("^[aeiouAEIOU]", label)) "an" else "a", label)
}

# Replicated data of the observed node j: a draws x elements matrix.
replicate_node <- function(ctx, j) {
  node <- ctx$nodes[[j]]
  name <- ctx$names[j]
  kind <- node_kind(node)
  if (!(kind %in% replicated_kinds)) refuse_kind(ctx, name, kind, "replicated data")
  S <- ctx$S
  n <- length(node)
  N <- S * n
  p <- function(what) {
    values_matrix(param_values(ctx, node, attr(node, what, exact = TRUE)), S, n)
  }
  out <- switch(
    kind,
    normal = stats::rnorm(N, p("mu"), 1 / sqrt(p("tau"))),
    normal.truncated = {
      mu <- p("mu")
      sd <- 1 / sqrt(p("tau"))
      lower <- attr(node, "lower", exact = TRUE)
      upper <- attr(node, "upper", exact = TRUE)
      lo <- if (is.null(lower)) 0 else stats::pnorm(p("lower"), mu, sd)
      hi <- if (is.null(upper)) 1 else stats::pnorm(p("upper"), mu, sd)
      stats::qnorm(stats::runif(N, lo, hi), mu, sd)
    },
    student.t = p("mu") + stats::rt(N, p("df")) / sqrt(p("tau")),
    lognormal = stats::rlnorm(N, p("mu"), 1 / sqrt(p("tau"))),
    gamma = stats::rgamma(N, shape = p("alpha"), rate = p("beta")),
    beta = stats::rbeta(N, p("alpha"), p("beta")),
    exponential = stats::rexp(N, p("rate")),
    uniform = stats::runif(N, p("lower"), p("upper")),
    binomial = stats::rbinom(N, p("n"), p("p")),
    bernoulli = stats::rbinom(N, 1, p("p")),
    poisson = stats::rpois(N, p("lambda")),
    negbin = stats::rnbinom(N, size = p("r"), prob = p("p")),
    negbin.mean = stats::rnbinom(N, size = p("size"), mu = p("mu")),
    categorical = replicate_categorical(ctx, node, S, n),
    ordered = replicate_ordered(ctx, node, S, n),
    mvnormal = replicate_mvnormal(ctx, node, S))
  out <- matrix(as.double(out), S, n)
  colnames(out) <- element_labels(name, node)
  out
}

replicate_categorical <- function(ctx, node, S, n) {
  weights <- param_values(ctx, node, attr(node, "p", exact = TRUE))
  out <- matrix(0, S, n)
  for (s in seq_len(S)) {
    w <- value_at(weights, s)
    if (is.matrix(w)) {
      cum <- t(apply(w / rowSums(w), 1, cumsum))
      out[s, ] <- 1 + rowSums(stats::runif(n) > cum[, -ncol(cum), drop = FALSE])
    } else {
      out[s, ] <- sample.int(length(w), n, replace = TRUE, prob = w)
    }
  }
  out
}

# Category 1 + the number of cutpoints below the latent eta + e, e
# logistic or standard normal: P(y <= k) = F(c[k] - eta).
replicate_ordered <- function(ctx, node, S, n) {
  eta <- values_matrix(param_values(ctx, node, attr(node, "eta", exact = TRUE)),
                       S, n)
  cuts <- param_values(ctx, node, attr(node, "cutpoints", exact = TRUE))
  noise <- if (identical(attr(node, "link", exact = TRUE), "probit")) {
    stats::rnorm(S * n)
  } else {
    stats::rlogis(S * n)
  }
  latent <- eta + noise
  out <- matrix(1, S, n)
  for (s in seq_len(S)) {
    cut <- as.double(value_at(cuts, s))
    for (k in seq_along(cut)) out[s, ] <- out[s, ] + (latent[s, ] > cut[k])
  }
  out
}

# Rows of a multivariate normal node, each from its mean and the
# precision matrix of the draw.
replicate_mvnormal <- function(ctx, node, S) {
  d <- dim(node)
  rows <- if (is.null(d) || length(d) == 1) 1L else d[1]
  k <- length(node) %/% rows
  mu <- param_values(ctx, node, attr(node, "mu", exact = TRUE))
  tau <- param_values(ctx, node, attr(node, "tau", exact = TRUE))
  out <- matrix(0, S, length(node))
  for (s in seq_len(S)) {
    m <- value_at(mu, s)
    m <- if (length(m) == k) matrix(m, rows, k, byrow = TRUE)
         else matrix(m, rows, k)
    R <- chol(matrix(value_at(tau, s), k, k))
    z <- matrix(stats::rnorm(rows * k), k, rows)
    out[s, ] <- as.double(m + t(backsolve(R, z)))
  }
  out
}

# The mean of the observed node j's distribution at every draw.
mean_kinds <- c("normal", "student.t", "lognormal", "gamma", "beta",
                "exponential", "uniform", "binomial", "bernoulli", "poisson",
                "negbin", "negbin.mean", "mvnormal")

node_mean <- function(ctx, j) {
  node <- ctx$nodes[[j]]
  name <- ctx$names[j]
  kind <- node_kind(node)
  if (!(kind %in% mean_kinds)) refuse_kind(ctx, name, kind, "mean")
  S <- ctx$S
  n <- length(node)
  p <- function(what) {
    values_matrix(param_values(ctx, node, attr(node, what, exact = TRUE)), S, n)
  }
  out <- switch(
    kind,
    normal = p("mu"),
    student.t = {
      df <- p("df")
      ifelse(df > 1, p("mu"), NaN)
    },
    lognormal = exp(p("mu") + 1 / (2 * p("tau"))),
    gamma = p("alpha") / p("beta"),
    beta = {
      a <- p("alpha")
      a / (a + p("beta"))
    },
    exponential = 1 / p("rate"),
    uniform = (p("lower") + p("upper")) / 2,
    binomial = p("n") * p("p"),
    bernoulli = p("p"),
    poisson = p("lambda"),
    negbin = {
      prob <- p("p")
      p("r") * (1 - prob) / prob
    },
    negbin.mean = p("mu"),
    mvnormal = {
      d <- dim(node)
      rows <- if (is.null(d) || length(d) == 1) 1L else d[1]
      k <- n %/% rows
      mu <- param_values(ctx, node, attr(node, "mu", exact = TRUE))
      if (!is.null(mu$value) && length(mu$value) == k) {
        mu$value <- matrix(mu$value, rows, k, byrow = TRUE)
      } else if (is.null(mu$value) && ncol(mu$draws) == k) {
        mu$draws <- mu$draws[, rep(seq_len(k), each = rows), drop = FALSE]
      }
      values_matrix(mu, S, n)
    })
  out <- matrix(as.double(out), S, n)
  colnames(out) <- element_labels(name, node)
  out
}

# One matrix per observed node (a list when several).
per_observed <- function(object, nodes, fn, what) {
  ctx <- replay_context(object, fn)
  targets <- observed_targets(ctx, nodes)
  check_replayable(ctx, targets)
  out <- lapply(targets, function(j) what(ctx, j))
  names(out) <- ctx$names[targets]
  if (length(out) == 1) out[[1]] else out
}

#' Predictions and replicated data of a run of nodes
#'
#' For a run of [run_model()], `posterior_predict()` draws replicated data
#' for each observed node, one set per recorded draw, from the node's own
#' distribution at that draw's parameters, as
#' `bayesplot::ppc_dens_overlay(y, yrep)` reads them. A parameter is read
#' from the trace of the node it names, or recomputed at each draw from
#' the traces of the nodes it is computed from (a predictor node, which is
#' not recorded by default, or an expression or R-function node); data are
#' read as they are. Every free node those computations reach must have
#' been recorded: a run that left one out (`monitor`) is refused, naming
#' the nodes to add. `fitted()` gives the posterior mean of each observed
#' element's expected value, `residuals()` the data minus it, and
#' `predict()` the posterior mean, sd and quantiles `probs` of the
#' expected values. A run of nodes has no formula to read new data from:
#' build nodes over the new data, or use [tessel_glm()].
#'
#' The kinds replicated are the normal (truncated too), Student t,
#' lognormal, gamma, beta, exponential, uniform, binomial, Bernoulli,
#' Poisson, both negative binomial forms, categorical, ordered and
#' multivariate normal (row by row); their means, all but the
#' categorical, ordered and truncated kinds. Other kinds are refused by
#' name.
#'
#' @param object a `"tessel_run"` object.
#' @param newdata not available for a run of nodes (an error saying so).
#' @param nodes names of the observed nodes; `NULL` for all of them.
#' @param probs the quantiles `predict()` reports.
#' @param ... unused.
#' @return `posterior_predict()` and `fitted()`, `residuals()`: a draws x
#'   elements matrix (a vector of elements for `fitted()` and
#'   `residuals()`), or for several observed nodes a list of them by node
#'   name; `predict()`: a data frame of one row per element (a list of
#'   them for several nodes).
#' @examples
#' set.seed(1)
#' y_data <- rnorm(20, mean = 5, sd = 2)
#' m <- normal_node(0, mu = 0, tau = 1e-4)
#' y <- normal_node(y_data, mu = m, tau = 1 / 4, observed = TRUE)
#' fit <- run_model(m, y, iterations = 1000, burn = 200, adapt = 200)
#' yrep <- posterior_predict(fit)
#' dim(yrep)
#' head(fitted(fit))
#' @name run_predictions
NULL

#' @rdname run_predictions
#' @export
posterior_predict.tessel_run <- function(object, newdata = NULL, nodes = NULL,
                                         ...) {
  no_newdata(newdata, "posterior_predict")
  per_observed(object, nodes, "posterior_predict", replicate_node)
}

no_newdata <- function(newdata, fn) {
  if (!is.null(newdata)) {
    argument_error(sprintf("%s: a run of nodes has no formula to read 'newdata' with; build the nodes over the new data, or fit with tessel_glm().",
                           fn))
  }
}

#' @rdname run_predictions
#' @export
fitted.tessel_run <- function(object, nodes = NULL, ...) {
  per_observed(object, nodes, "fitted", function(ctx, j) {
    m <- colMeans(node_mean(ctx, j))
    names(m) <- NULL
    m
  })
}

#' @rdname run_predictions
#' @export
residuals.tessel_run <- function(object, nodes = NULL, ...) {
  per_observed(object, nodes, "residuals", function(ctx, j) {
    unname(as.double(ctx$nodes[[j]]) - colMeans(node_mean(ctx, j)))
  })
}

#' @rdname run_predictions
#' @export
predict.tessel_run <- function(object, newdata = NULL, nodes = NULL,
                               probs = c(0.025, 0.975), ...) {
  no_newdata(newdata, "predict")
  per_observed(object, nodes, "predict", function(ctx, j) {
    draws <- node_mean(ctx, j)
    quantiles <- t(apply(draws, 2, stats::quantile, probs = probs,
                         names = FALSE, na.rm = TRUE))
    if (length(probs) == 1) quantiles <- t(quantiles)
    colnames(quantiles) <- paste0(format(100 * probs, trim = TRUE), "%")
    data.frame(mean = colMeans(draws), sd = apply(draws, 2, stats::sd),
               quantiles, check.names = FALSE)
  })
}
