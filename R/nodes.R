# Node objects: what every constructor shares, and the stochastic kinds.

the <- new.env(parent = emptyenv())
the$last_id <- 0

# Every node carries a serial number, so that run_model can recognise one
# node reached under two names (R offers no way to compare storage).
next_id <- function() {
  the$last_id <- the$last_id + 1
  the$last_id
}

is_node <- function(x) inherits(x, "mcmc.object")

node_kind <- function(node) {
  kind <- attr(node, "distributed", exact = TRUE)
  if (is.character(kind) && length(kind) >= 1) kind[1] else NA_character_
}

is_deterministic <- function(node) {
  isTRUE(kind_info(node_kind(node))$deterministic)
}

is_observed <- function(node) isTRUE(attr(node, "observed", exact = TRUE))

# The same node: one R object, or copies of it that were never changed.
same_node <- function(a, b) {
  identical(attr(a, "tessel.id", exact = TRUE),
            attr(b, "tessel.id", exact = TRUE)) && identical(a, b)
}

# Builds a node object over freshly allocated double storage. The library
# writes node values in place, and R's copy-on-modify cannot see that, so
# the storage must never be the user's vector, a constant of their code or
# another node's: vector() always allocates, and filling it with `[<-`
# copies the elements. Attributes are set in this frame only, where the
# storage has a single reference, so R changes it in place rather than
# wrapping the same data in a new object.
new_node <- function(values, dim, distributed, env, attrs) {
  node <- vector("double", length(values))
  node[] <- values
  if (!is.null(dim)) dim(node) <- dim
  for (name in names(attrs)) attr(node, name) <- attrs[[name]]
  attr(node, "distributed") <- distributed
  attr(node, "env") <- env
  attr(node, "tessel.id") <- next_id()
  class(node) <- "mcmc.object"
  # Observed nodes left out of a run are then found without searching the
  # workspace (see warn_unpassed_data()).
  if (isTRUE(attrs$observed)) {
    .Call("registerObserved", node, PACKAGE = "tessel")
  }
  node
}

# Checks a node's starting value or data and returns its elements (as
# doubles) and dimensions.
node_value <- function(x, fn, what = "x", allow_na = FALSE) {
  if (is_node(x)) x <- unclass_node(x)
  if (is.factor(x) || !(is.numeric(x) || is.logical(x))) {
    argument_error(sprintf("%s: '%s' must be numeric, not %s.", fn, what,
                           class(x)[1]))
  }
  if (length(x) == 0) {
    argument_error(sprintf("%s: '%s' has no elements.", fn, what))
  }
  if (!allow_na && anyNA(x)) {
    argument_error(sprintf("%s: '%s' has missing values.", fn, what))
  }
  d <- dim(x)
  if (length(d) > 2) {
    argument_error(sprintf(
      "%s: '%s' has %d dimensions; nodes are scalars, vectors or matrices.",
      fn, what, length(d)))
  }
  list(values = as.double(x), dim = d)
}

unclass_node <- function(x) {
  d <- dim(x)
  attributes(x) <- NULL
  if (!is.null(d)) dim(x) <- d
  x
}

is_missing_arg <- function(e) identical(e, quote(expr = ))

# Checks a captured hyper-parameter expression. The library takes real
# values only, so integer or logical data (a literal, or a variable or
# expression that holds data rather than a node) are made real here.
param_expr <- function(expr, env, name, fn) {
  if (is_missing_arg(expr)) {
    argument_error(sprintf("%s: '%s' is missing.", fn, name))
  }
  if (is.null(expr)) {
    argument_error(sprintf("%s: '%s' must not be NULL.", fn, name))
  }
  if (is.symbol(expr) || is.call(expr)) {
    if (is.symbol(expr)) {
      value <- tryCatch(get0(as.character(expr), envir = env, inherits = TRUE),
                        error = function(e) NULL)
    } else if (is_plain_name(expr)) {
      return(expr)
    } else {
      # Computed data (n = df$size): evaluated here only to see its type.
      value <- tryCatch(keep_seed(suppressWarnings(eval(expr, env))),
                        error = function(e) NULL)
    }
    if (!is_node(value) && (is.integer(value) || is.logical(value))) {
      return(call("+", expr, 0))
    }
    return(expr)
  }
  if (!(is.numeric(expr) || is.logical(expr)) || is.factor(expr) ||
      length(expr) == 0) {
    argument_error(sprintf("%s: '%s' must be numeric.", fn, name))
  }
  if (!is.double(expr)) storage.mode(expr) <- "double"
  expr
}

check_flag <- function(x, fn, what) {
  if (!is.logical(x) || length(x) != 1 || is.na(x)) {
    argument_error(sprintf("%s: '%s' must be TRUE or FALSE.", fn, what))
  }
  x
}

# The shared body of the six stochastic constructors; params is the
# captured call list(name = expression, ...).
stochastic_node <- function(kind, x, params, observed, env, fn,
                            check = NULL) {
  if (missing(x)) argument_error(sprintf("%s: 'x' is missing.", fn))
  # Observed data may miss values, which a run imputes.
  if (isTRUE(observed) && !(kind %in% imputable_kinds) && !is_node(x) &&
      (is.numeric(x) || is.logical(x)) && anyNA(x)) {
    argument_error(sprintf(
      "%s: 'x' has missing values; a run imputes them only in observed data of the kinds %s, not in %s data.",
      fn, imputable_labels(), kind_label(kind)))
  }
  value <- node_value(x, fn,
                      allow_na = isTRUE(observed) && kind %in% imputable_kinds)
  if (!is.null(check)) check(value$values[!is.na(value$values)], fn)
  observed <- check_flag(observed, fn, "observed")
  exprs <- as.list(params)[-1]
  attrs <- list()
  for (name in kind_params(kind)) {
    attrs[[name]] <- param_expr(exprs[[name]], env, name, fn)
  }
  attrs$observed <- observed
  new_node(value$values, value$dim, kind, env, attrs)
}

#' Stochastic nodes
#'
#' Build the random quantities of a model: free nodes, whose values the
#' sampler draws, and observed nodes (`observed = TRUE`), which hold data.
#' A node is a numeric scalar, vector or matrix carrying its distribution as
#' attributes; it prints as a short description.
#'
#' Hyper-parameters are captured unevaluated together with the calling
#' environment and are evaluated when a model runs. A hyper-parameter that
#' names another node (`mu = m`) follows that node's current value through
#' the run, so nodes are linked simply by naming them. Any other expression
#' (`mu = rep(0, 3)`, `tau = 1 / 100`) is evaluated once, at the start of
#' the run; [run_model()] refuses an expression that computes with a node
#' that moves during the run (use [deterministic_node()] for that).
#' Each hyper-parameter is a single value, shared by every element, or has
#' the node's own shape (a vector of the node's length, a matrix of its
#' dimensions), one value per element; [run_model()] and [logp()] refuse
#' any other shape, naming the node and both shapes. Integer or logical
#' data in a hyper-parameter (`n = df$size`) are taken as real numbers.
#'
#' Each node gets storage of its own: the sampler writes into the node in
#' place, and never into the vector it was built from. After a run the node
#' holds the last state of the chain, which is where the next run starts.
#' Note that `b0 <- b` does not copy `b`'s storage in a way the sampler
#' respects: keep a starting value with `b0 <- as.numeric(b)`.
#'
#' **Missing values.** The data of an observed node may hold `NA`: its
#' missing elements become free elements of the node, which
#' [run_model()]'s default sampler draws at the end of every sweep from
#' the node's own distribution at their parameters (update `"impute"` in
#' `fit$updaters`), while every other update reads the completed data, so
#' that conjugate updates of the parents stay exact. With a missing
#' response and nothing else reading it, this is its exact conditional,
#' and the parents' posterior is that of the observed rows alone. The
#' kinds whose missing values are imputed are the normal, lognormal,
#' Student t, uniform, gamma, beta, exponential, Bernoulli, binomial,
#' Poisson and negative binomial (not truncated or multivariate data); a
#' node with missing values that another node reads is refused. The run
#' works on a copy: the node keeps its `NA` afterwards, and the imputed
#' values are in the traces when the node is named in `monitor` (one
#' column per missing element, labelled by its position, `y[5]`).
#' `print(fit)` and `summary(fit)` say how many values were imputed, and
#' `log_lik` scores the observed elements only. The joint sampler refuses
#' data with missing values, and [logp()] gives `NaN` for them. Missing
#' values in data that are not a stochastic node (`X` of a predictor, an
#' index, a parameter given as data) are refused: a missing covariate
#' needs a model of its own.
#'
#' @param x the starting value of a free node, or the data of an observed
#'   node: a numeric (or logical) scalar, vector or matrix. A vector of
#'   length 1 is a scalar; use `array(x, 1)` for a vector of one element.
#'   Only observed data may hold missing values (`NA`), which a run
#'   imputes (see Missing values).
#' @param mu,tau mean and precision (1 / variance) of a normal node.
#' @param alpha,beta for a gamma node, shape and rate (mean `alpha / beta`);
#'   for a beta node, the two shape parameters.
#' @param n,p number of trials and success probability of a binomial node;
#'   `p` alone for a Bernoulli node.
#' @param lower,upper bounds of a uniform node; for a normal node, optional
#'   bounds that truncate it to the interval from `lower`
#'   to `upper` (either may be left out): numbers, or one per element; data,
#'   never nodes. The density is normalised over the bounds, so a
#'   half-normal prior on a standard deviation is
#'   `normal_node(1, mu = 0, tau = 1, lower = 0)`.
#' @param observed `TRUE` for data, `FALSE` (the default) for a quantity to
#'   sample.
#' @return A node object (class `"mcmc.object"`).
#' @seealso [run_model()] to sample a model, [logp()] for a node's
#'   log-density, [deterministic_node()] and [linear_node()] for computed
#'   nodes.
#' @examples
#' y_data <- c(2.1, 3.4, 2.9, 3.8, 3.1)
#' m <- normal_node(0, mu = 0, tau = 0.001)
#' tau <- gamma_node(1, alpha = 0.1, beta = 0.1)
#' y <- normal_node(y_data, mu = m, tau = tau, observed = TRUE)
#' y
#' logp(y)
#'
#' # a vector of three coefficients with a common prior
#' b <- normal_node(rep(0, 3), mu = 0, tau = 0.01)
#'
#' # counts out of 10 trials with an unknown probability
#' p <- beta_node(0.5, alpha = 1, beta = 1)
#' k <- binomial_node(c(3, 5, 4), n = 10, p = p, observed = TRUE)
#' fit <- run_model(p, k, iterations = 1000, burn = 200, adapt = 200)
#' summary(fit)
#' @name stochastic_nodes
NULL

#' @rdname stochastic_nodes
#' @export
normal_node <- function(x, mu, tau, observed = FALSE, lower = NULL,
                        upper = NULL) {
  env <- parent.frame()
  bounds <- truncation_bounds(substitute(lower), substitute(upper), env,
                              "normal_node")
  if (is.null(bounds)) {
    return(stochastic_node("normal", x, substitute(list(mu = mu, tau = tau)),
                           observed, env, "normal_node"))
  }
  stochastic_node("normal.truncated", x,
                  as.call(c(list(as.name("list"), mu = substitute(mu),
                                 tau = substitute(tau)), bounds)),
                  observed, env, "normal_node", check = bounds_check(bounds))
}

#' @rdname stochastic_nodes
#' @export
uniform_node <- function(x, lower, upper, observed = FALSE) {
  stochastic_node("uniform", x, substitute(list(lower = lower, upper = upper)),
                  observed, parent.frame(), "uniform_node")
}

#' @rdname stochastic_nodes
#' @export
gamma_node <- function(x, alpha, beta, observed = FALSE) {
  stochastic_node("gamma", x, substitute(list(alpha = alpha, beta = beta)),
                  observed, parent.frame(), "gamma_node")
}

#' @rdname stochastic_nodes
#' @export
beta_node <- function(x, alpha, beta, observed = FALSE) {
  stochastic_node("beta", x, substitute(list(alpha = alpha, beta = beta)),
                  observed, parent.frame(), "beta_node")
}

#' @rdname stochastic_nodes
#' @export
binomial_node <- function(x, n, p, observed = FALSE) {
  stochastic_node("binomial", x, substitute(list(n = n, p = p)),
                  observed, parent.frame(), "binomial_node",
                  check = check_counts)
}

#' @rdname stochastic_nodes
#' @export
bernoulli_node <- function(x, p, observed = FALSE) {
  stochastic_node("bernoulli", x, substitute(list(p = p)),
                  observed, parent.frame(), "bernoulli_node",
                  check = check_binary)
}

check_counts <- function(values, fn) {
  if (any(values < 0 | values != round(values))) {
    argument_error(sprintf("%s: 'x' must hold whole numbers of 0 or more.",
                           fn))
  }
}

check_binary <- function(values, fn) {
  if (any(values != 0 & values != 1)) {
    argument_error(sprintf("%s: 'x' must hold only 0 and 1 (or FALSE and TRUE).",
                           fn))
  }
}
