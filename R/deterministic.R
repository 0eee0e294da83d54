# Deterministic nodes: an R function of other nodes, and the built-in
# linear, logistic and grouped linear predictors.

#' Deterministic node computed by an expression or an R function
#'
#' A node whose value is computed from other nodes and recomputed by the
#' sampler after every move. Write it as a one-sided formula,
#' `deterministic_node(~ alpha[rat] + beta[rat] * x)`, which the library
#' evaluates natively, or as an R function of argument expressions,
#' `deterministic_node(function(a, b) a * b, a, b)`, the general fallback.
#'
#' **Expressions.** The formula is read once, when the node is built. Its
#' variables are looked up in the formula's environment: a variable that
#' holds a node links the two (as parameters do), and any part of the
#' expression that reads no node is data, which R evaluates once at the
#' start of every run and the library reads in place (integer and logical
#' data as numbers, a factor as its integer codes). An expression holds
#' numbers, nodes and data combined by `+ - * / ^` and unary minus (a
#' single value is recycled; other lengths must match), `exp`, `log`,
#' `log1p`, `expm1`, `sqrt`, `abs`, `plogis`, `qlogis`, `pnorm`, `lgamma`,
#' `pmin`, `pmax`, indexing by a vector of integer codes or a factor
#' (`alpha[rat]`, `B[rat, 2]`, `B[, 1]`: one element per code) or by a
#' node of whole values, named plainly (`mu_k[z]`, `B[z, ]` with `z` a
#' categorical, Poisson, binomial, negative binomial or Bernoulli node:
#' read at every update, and a code outside the indexed value makes the
#' state's density zero, a rejected move), `%*%`,
#' `sum`, `mean`, `c()` and `cbind()`. The node's shape is the shape R gives
#' the expression; every term's shape is checked here, and again by the
#' library when a run starts, each mismatch naming its term. Anything else
#' is refused with the list of what is supported. An update costs about
#' what a hand-written C++ loop costs.
#'
#' **R functions.** `fun` is applied to the expressions in `...`, which are
#' evaluated in the calling environment at every update, so any R
#' computation can serve as a node. Each update is a call into R, tens of
#' times slower than an expression; the node's shape is the shape of
#' `fun`'s result. Unless `.dim` is given, `fun` is called once here to find
#' it, so the nodes it reads must exist. Before every run the value is
#' computed afresh from the current values of the nodes it reads. The
#' default sampler recomputes the node when a node it reads moves: the nodes
#' its arguments name, and those its function (or a function of yours that
#' it calls, through the closures' environments) names as free variables.
#' Pass every node it reads as an argument: a node reached some other way
#' (`get()`, `eval()`, a computed name) is detected during the first sweeps
#' and the run stops, naming both nodes. The built-in [linear_node()],
#' [logistic_node()] and [linear_grouped_node()] are native too.
#'
#' @param fun a one-sided formula (`~ expression`), or a function returning
#'   a numeric scalar, vector or matrix of fixed shape.
#' @param ... for a function, its arguments as expressions (named or not),
#'   at least one; nothing for a formula.
#' @param .dim for a function, the node's length (a vector) or dimensions
#'   (a matrix), when `fun` cannot be called yet; the starting value is then
#'   zero.
#' @return A node object (class `"mcmc.object"`).
#' @seealso [stochastic_nodes], [run_model()]
#' @examples
#' # the standard deviation of a normal, with a uniform prior on it
#' sigma <- uniform_node(1, lower = 0, upper = 10)
#' tau <- deterministic_node(~ 1 / sigma^2)
#' m <- normal_node(0, mu = 0, tau = 0.001)
#' y <- normal_node(c(4.2, 5.1, 3.9, 4.8), mu = m, tau = tau, observed = TRUE)
#' tau
#' fit <- run_model(m, sigma, tau, y, iterations = 1000, burn = 200,
#'                  adapt = 200)
#' summary(fit)
#'
#' # a mean per group: intercepts and slopes indexed by a factor
#' g <- factor(c("a", "a", "b", "b", "c"))
#' x <- c(1, 2, 1, 2, 3)
#' a <- normal_node(c(0, 0, 0), mu = 0, tau = 0.01)
#' b <- normal_node(c(0, 0, 0), mu = 0, tau = 0.01)
#' eta <- deterministic_node(~ a[g] + b[g] * x)
#' eta
#'
#' # the same through R, for computations an expression cannot hold
#' eta_r <- deterministic_node(function(a, b) a[g] + b[g] * x, a, b)
#' @export
deterministic_node <- function(fun, ..., .dim = NULL) {
  fn <- "deterministic_node"
  env <- parent.frame()
  fun_expr <- substitute(fun)
  if (inherits(fun, "formula")) {
    if (...length() > 0 || !is.null(.dim)) {
      argument_error(sprintf(
        "%s: an expression (~ ...) names its nodes itself; give no other arguments.",
        fn))
    }
    return(expression_node(fun, fn))
  }
  if (!is.function(fun)) {
    argument_error(sprintf("%s: 'fun' must be a function.", fn))
  }
  # The library calls closures only; a built-in such as sum or exp is
  # wrapped in one.
  if (is.primitive(fun)) {
    builtin <- fun
    fun <- function(...) builtin(...)
  }
  args <- as.list(substitute(list(...)))[-1]
  if (length(args) == 0) {
    argument_error(sprintf("%s: 'fun' needs at least one argument.", fn))
  }
  if (any(vapply(args, is_missing_arg, logical(1)))) {
    argument_error(sprintf("%s: an argument of 'fun' is empty.", fn))
  }
  check_assigns_built(fun, fn)
  if (is.null(.dim)) {
    start <- eval(as.call(c(list(fun), args)), env)
    value <- deterministic_value(start, fn)
  } else {
    if (!is.numeric(.dim) || length(.dim) < 1 || length(.dim) > 2 ||
        anyNA(.dim) || any(.dim < 1) || any(.dim != round(.dim))) {
      argument_error(sprintf(
        "%s: '.dim' must be a length or two dimensions, whole and positive.",
        fn))
    }
    value <- list(values = numeric(prod(.dim)),
                  dim = if (length(.dim) == 2) as.integer(.dim))
  }
  # The library reads the argument expressions from the third element on.
  call <- as.call(c(list(as.name(fn), fun_expr), args))
  new_node(value$values, value$dim, "deterministic", env,
           list(update.method = fun, call = call))
}

deterministic_value <- function(start, fn) {
  if (is_node(start)) start <- unclass_node(start)
  if (!(is.numeric(start) || is.logical(start)) || is.factor(start) ||
      length(start) == 0) {
    argument_error(sprintf(
      "%s: 'fun' must return a numeric scalar, vector or matrix.", fn))
  }
  if (length(dim(start)) > 2) {
    argument_error(sprintf("%s: 'fun' returns more than two dimensions.", fn))
  }
  list(values = as.double(start), dim = dim(start))
}

#' Linear and logistic predictor nodes
#'
#' Deterministic nodes computed natively (without calling R) after every
#' move: `linear_node` holds `X %*% b`, `logistic_node` holds
#' `1 / (1 + exp(-X %*% b))`, `log_linear_node` holds `exp(X %*% b)` (the
#' mean of a log-link count model; with an offset of log exposures, a rate
#' model), and `linear_grouped_node` holds, for every row
#' `i` of `X`, the product of that row with row `group[i]` of the
#' coefficient matrix `b` (coefficients that vary by group, as in a
#' hierarchical regression).
#'
#' `X` is evaluated here to size the node (a column of `nrow(X)` values);
#' `X` and `b` are kept as expressions and evaluated when a model runs, so
#' `b` is normally the name of a free node: a normal vector node of
#' `ncol(X)` elements for `linear_node` and `logistic_node`, a normal matrix
#' node of one row per group and `ncol(X)` columns for
#' `linear_grouped_node`. The node's value is computed before every run and
#' after every move. Its trace is a matrix with one column per row of `X`.
#'
#' @param X the design matrix: a numeric matrix, for example from
#'   [stats::model.matrix()] or `cbind(1, x)`.
#' @param b the coefficients: a vector node (`linear_node`,
#'   `logistic_node`; of one element, write it as `array(0, 1)`), or a
#'   matrix node with one row per group (`linear_grouped_node`).
#' @param offset an offset added to `X %*% b` before the link: a number, or
#'   one value per row of `X`; data or the name of a node. Without one
#'   `linear_node` and `logistic_node` are the plain predictors.
#' @param group the group of each row of `X`: a factor (its levels number
#'   the rows of `b`), a character vector (taken as a factor) or whole
#'   numbers from 1 to `nrow(b)`. It is evaluated here.
#' @return A node object (class `"mcmc.object"`).
#' @seealso [stochastic_nodes], [run_model()]
#' @examples
#' X <- cbind(1, cars$speed - mean(cars$speed))
#' b <- normal_node(c(0, 0), mu = 0, tau = 1e-4)
#' tau <- gamma_node(0.01, alpha = 0.01, beta = 0.01)
#' mu <- linear_node(X, b)
#' dist <- normal_node(cars$dist, mu = mu, tau = tau, observed = TRUE)
#' mu
#' fit <- run_model(b, tau, mu, dist, iterations = 2000, burn = 500,
#'                  adapt = 500)
#' summary(fit, nodes = c("b", "tau"))
#'
#' # separate intercepts and slopes for the four groups of warpbreaks
#' g <- interaction(warpbreaks$wool, warpbreaks$tension, drop = TRUE)
#' Xg <- cbind(1, as.numeric(warpbreaks$tension))
#' bg <- normal_node(matrix(0, nlevels(g), 2), mu = 0, tau = 1e-3)
#' eta <- linear_grouped_node(Xg, bg, g)
#' eta
#' @name predictor_nodes
NULL

#' @rdname predictor_nodes
#' @export
linear_node <- function(X, b, offset = NULL) {
  offset_expr <- substitute(offset)
  kind <- if (is.null(offset_expr)) "linear.deterministic" else
    "linear.offset.deterministic"
  predictor_node(kind, substitute(X), substitute(b), parent.frame(),
                 "linear_node", offset = offset_expr)
}

#' @rdname predictor_nodes
#' @export
logistic_node <- function(X, b, offset = NULL) {
  offset_expr <- substitute(offset)
  kind <- if (is.null(offset_expr)) "logistic.deterministic" else
    "logistic.offset.deterministic"
  predictor_node(kind, substitute(X), substitute(b), parent.frame(),
                 "logistic_node", offset = offset_expr)
}

#' @rdname predictor_nodes
#' @export
log_linear_node <- function(X, b, offset = NULL) {
  offset_expr <- substitute(offset)
  if (is.null(offset_expr)) offset_expr <- 0
  predictor_node("log.linear.deterministic", substitute(X), substitute(b),
                 parent.frame(), "log_linear_node", offset = offset_expr)
}

#' @rdname predictor_nodes
#' @export
linear_grouped_node <- function(X, b, group) {
  fn <- "linear_grouped_node"
  if (missing(group)) argument_error(sprintf("%s: 'group' is missing.", fn))
  predictor_node("linear.grouped.deterministic", substitute(X), substitute(b),
                 parent.frame(), fn, group = group)
}

predictor_node <- function(kind, x_expr, b_expr, env, fn, group = NULL,
                           offset = NULL) {
  if (is_missing_arg(x_expr)) argument_error(sprintf("%s: 'X' is missing.", fn))
  X <- eval(x_expr, env)
  if (is_node(X)) X <- unclass_node(X)
  if (!is.matrix(X) || !(is.numeric(X) || is.logical(X)) || length(X) == 0) {
    argument_error(sprintf(
      "%s: 'X' must be a numeric matrix (see model.matrix()), not %s.",
      fn, class(X)[1]))
  }
  if (anyNA(X)) {
    argument_error(sprintf("%s: 'X' has missing values (%s); %s.", fn,
                           missing_rows_text(X), covariate_advice))
  }
  attrs <- list(X = param_expr(x_expr, env, "X", fn),
                b = param_expr(b_expr, env, "b", fn))
  if (kind == "linear.grouped.deterministic") {
    # The grouped kind takes a real X only.
    if (!is.double(X) && !identical(attrs$X, call("+", x_expr, 0))) {
      attrs$X <- call("+", attrs$X, 0)
    }
    attrs$group <- group_codes(group, nrow(X), fn)
    check_group_rows(group, attrs$group, b_expr, env, fn)
  }
  if (!is.null(offset)) attrs$offset <- param_expr(offset, env, "offset", fn)
  new_node(numeric(nrow(X)), c(nrow(X), 1L), kind, env, attrs)
}

# 1-based integer codes in a one-dimensional array, which the library
# views as an integer vector whatever the length.
group_codes <- function(group, n, fn) {
  if (is.character(group)) group <- factor(group)
  if (is.factor(group)) {
    codes <- as.integer(group)
  } else if (is.numeric(group) && all(group == round(group), na.rm = TRUE)) {
    codes <- as.integer(group)
  } else {
    argument_error(sprintf(
      "%s: 'group' must be a factor or whole numbers (the rows of 'b').", fn))
  }
  if (anyNA(codes)) {
    argument_error(sprintf(
      "%s: 'group' has missing values (%s); every row needs its group: drop those rows.",
      fn, missing_rows_text(codes, "row")))
  }
  if (length(codes) != n) {
    argument_error(sprintf("%s: 'group' has %d elements but 'X' has %d rows.",
                           fn, length(codes), n))
  }
  if (any(codes < 1)) {
    argument_error(sprintf("%s: 'group' numbers must be 1 or more.", fn))
  }
  out <- vector("integer", n)
  out[] <- codes
  dim(out) <- n
  out
}
