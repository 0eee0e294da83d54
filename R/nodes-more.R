# Stochastic kinds for counts, heavy tails and positive quantities.

#' Count, heavy-tailed and positive nodes
#'
#' More stochastic nodes, built and linked like those of
#' [stochastic_nodes]: parameters are expressions naming other nodes or
#' data, `observed = TRUE` makes a node data.
#'
#' * `poisson_node(x, lambda)`: counts with mean `lambda`.
#' * `negbin_node(x, p, r)`: the number of failures before the `r`-th
#'   success, success probability `p` (mean `(1 - p) * r / p`); `r` need not
#'   be whole. `negbin_node(x, mu = , size = )` is the same distribution by
#'   its mean `mu` and size `size` (`p = size / (size + mu)`, variance
#'   `mu + mu^2 / size`), as count regressions write it:
#'   `negbin_node(y, mu = log_linear_node(X, b), size = phi)`.
#' * `exponential_node(x, rate)`: mean `1 / rate`.
#' * `lognormal_node(x, mu, tau)`: `log(x)` is normal with mean `mu` and
#'   precision `tau`.
#' * `student_t_node(x, mu, tau, df)`: location `mu`, precision-type scale
#'   `tau` (the scale is `1 / sqrt(tau)`) and `df` degrees of freedom;
#'   `df = 1` is the Cauchy.
#'
#' Free count nodes move on the whole numbers 0, 1, 2, ...; positive nodes
#' stay positive; every move carries the correction that keeps the chain on
#' the node's own distribution.
#'
#' @param x the starting value of a free node, or the data of an observed
#'   node (whole numbers of 0 or more for the count kinds).
#' @param lambda the Poisson mean, 0 or more.
#' @param p,r the negative binomial's success probability (in (0, 1]) and
#'   number of successes (positive).
#' @param size (`negbin_node()`, with `mu`, in place of `p` and `r`) the
#'   negative binomial's size (positive, the `r` above).
#' @param rate the exponential rate, positive.
#' @param mu,tau the location and precision (of `log(x)` for the lognormal);
#'   for `negbin_node()`, `mu` is the mean (positive), given with `size`.
#' @param df degrees of freedom, positive.
#' @param observed `TRUE` for data.
#' @param lower,upper bounds that truncate a Student t node (a half-t or
#'   half-Cauchy prior on a standard deviation is `lower = 0`): numbers, or
#'   one per element; data, never nodes. The density is normalised over the
#'   bounds.
#' @return A node object (class `"mcmc.object"`).
#' @seealso [stochastic_nodes], [run_model()]
#' @examples
#' # a Poisson rate with a gamma prior
#' lambda <- gamma_node(1, alpha = 1, beta = 0.1)
#' k <- poisson_node(c(3, 7, 4, 6), lambda = lambda, observed = TRUE)
#' fit <- run_model(lambda, k, iterations = 1000, burn = 200, adapt = 200)
#' summary(fit)
#'
#' # a robust location: Student t data with 4 degrees of freedom
#' m <- normal_node(0, mu = 0, tau = 1e-4)
#' y <- student_t_node(c(1.2, 0.8, 1.1, 9.5), mu = m, tau = 1, df = 4,
#'                     observed = TRUE)
#' logp(y)
#' @name more_nodes
NULL

#' @rdname more_nodes
#' @export
poisson_node <- function(x, lambda, observed = FALSE) {
  stochastic_node("poisson", x, substitute(list(lambda = lambda)), observed,
                  parent.frame(), "poisson_node", check = check_counts)
}

#' @rdname more_nodes
#' @export
negbin_node <- function(x, p, r, observed = FALSE, mu, size) {
  by_mean <- !missing(mu) || !missing(size)
  if (by_mean && (!missing(p) || !missing(r))) {
    argument_error("negbin_node: give p and r, or mu and size, not both.")
  }
  if (by_mean) {
    return(stochastic_node("negbin.mean", x,
                           substitute(list(mu = mu, size = size)), observed,
                           parent.frame(), "negbin_node",
                           check = check_counts))
  }
  stochastic_node("negbin", x, substitute(list(p = p, r = r)), observed,
                  parent.frame(), "negbin_node", check = check_counts)
}

#' @rdname more_nodes
#' @export
exponential_node <- function(x, rate, observed = FALSE) {
  stochastic_node("exponential", x, substitute(list(rate = rate)), observed,
                  parent.frame(), "exponential_node",
                  check = check_nonnegative)
}

#' @rdname more_nodes
#' @export
lognormal_node <- function(x, mu, tau, observed = FALSE) {
  stochastic_node("lognormal", x, substitute(list(mu = mu, tau = tau)),
                  observed, parent.frame(), "lognormal_node",
                  check = check_positive)
}

#' @rdname more_nodes
#' @export
student_t_node <- function(x, mu, tau, df, observed = FALSE, lower = NULL,
                           upper = NULL) {
  env <- parent.frame()
  bounds <- truncation_bounds(substitute(lower), substitute(upper), env,
                              "student_t_node")
  if (is.null(bounds)) {
    return(stochastic_node("student.t", x,
                           substitute(list(mu = mu, tau = tau, df = df)),
                           observed, env, "student_t_node"))
  }
  stochastic_node("student.t.truncated", x,
                  as.call(c(list(as.name("list"), mu = substitute(mu),
                                 tau = substitute(tau), df = substitute(df)),
                            bounds)),
                  observed, env, "student_t_node",
                  check = bounds_check(bounds))
}

# The bounds of a truncated node as real data, -Inf or Inf where not
# given; NULL when neither is. A bound is data: a node as bound would move
# the normalising constant with it, which the kernel does not follow.
truncation_bounds <- function(lower, upper, env, fn) {
  if (is.null(lower) && is.null(upper)) return(NULL)
  one <- function(expr, what, missing_value) {
    if (is.null(expr)) return(missing_value)
    value <- eval(expr, env)
    if (is_node(value)) {
      argument_error(sprintf(
        "%s: '%s' must be data (a number or one per element), not a node.",
        fn, what))
    }
    if (!is.numeric(value) || length(value) == 0 || anyNA(value)) {
      argument_error(sprintf("%s: '%s' must be numbers without missing values.",
                             fn, what))
    }
    out <- vector("double", length(value))
    out[] <- value
    if (length(out) > 1) dim(out) <- length(out)
    out
  }
  bounds <- list(lower = one(lower, "lower", -Inf),
                 upper = one(upper, "upper", Inf))
  if (any(bounds$lower >= bounds$upper)) {
    argument_error(sprintf("%s: 'lower' must be below 'upper'.", fn))
  }
  bounds
}

bounds_check <- function(bounds) {
  function(values, fn) {
    if (any(values < bounds$lower | values > bounds$upper)) {
      argument_error(sprintf("%s: 'x' must lie between 'lower' and 'upper'.",
                             fn))
    }
  }
}

check_nonnegative <- function(values, fn) {
  if (any(values < 0)) {
    argument_error(sprintf("%s: 'x' must hold numbers of 0 or more.", fn))
  }
}

check_positive <- function(values, fn) {
  if (any(values <= 0)) {
    argument_error(sprintf("%s: 'x' must hold positive numbers.", fn))
  }
}
