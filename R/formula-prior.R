# The priors of a formula model: weakly informative, scaled to the data
# unless given.

#' Priors for tessel_glm()
#'
#' The priors of a [tessel_glm()] model. Unless `autoscale = FALSE`, their
#' scales follow the data, so that the same call gives sensible priors
#' whatever the units: `s` below is `sd(y)` for the gaussian family and 1
#' for the others (whose linear predictor is on the logit or log scale),
#' and `sd(x)` is a predictor's standard deviation (1 for a constant or
#' column of zero spread).
#'
#' * **Intercept**, at the predictors' means (the predictors are centred
#'   for the sampler; the intercept is reported on the user's scale):
#'   normal with mean `mean(y)` (gaussian) or 0, and sd `2.5 * s`.
#' * **Coefficients**: normal with mean 0 and sd `2.5 * s / sd(x)`.
#' * **Residual precision** (gaussian): gamma with shape 1 and rate
#'   `var(y)`, so its prior mean is `1 / var(y)`; gamma keeps its update
#'   exact.
#' * **Group terms**: each group-level standard deviation has prior
#'   median r, where r is `s` for an intercept and `s / sd(z)` for a
#'   column `z`, times `groups`. A term of one column (`(1 | g)`, each term
#'   of `(x || g)`) has normal effects whose precision is gamma with shape
#'   1 and rate `log(2) r^2`; a term of `q` columns (`(1 + x | g)`) has
#'   multivariate normal effects whose precision matrix is Wishart with
#'   `q + 1` degrees of freedom and scale matrix `2 log(2) diag(r^2)`, so
#'   that each variance is inverse gamma with shape 1, as for one column,
#'   and the correlations are uniform a priori. Both keep the effects'
#'   and the precisions' updates exact.
#' * **Negative binomial size**: gamma with shape 1 and rate 1
#'   (exponential with mean 1).
#'
#' @param intercept `c(mean, sd)` of the intercept's normal prior.
#' @param coefficients the sd of the coefficients' normal priors (mean 0),
#'   one number or one per coefficient other than the intercept; multiplied
#'   by `s / sd(x)` when `autoscale` is `TRUE`.
#' @param precision `c(shape, rate)` of the residual precision's gamma
#'   prior.
#' @param groups a factor on the group terms' prior scales `r`.
#' @param size `c(shape, rate)` of the negative binomial size's gamma
#'   prior.
#' @param autoscale scale the coefficients' sds by the data, as above.
#' @param flat `TRUE` for effectively flat priors on the intercept and the
#'   coefficients (normal with sd 1e5 times their default), to compare with
#'   maximum likelihood estimates.
#' @return A `"tessel_prior"` list, for `tessel_glm()`'s `prior`.
#' @seealso [tessel_glm()]
#' @examples
#' tessel_prior(coefficients = 1)
#' tessel_prior(flat = TRUE)
#' @export
tessel_prior <- function(intercept = NULL, coefficients = 2.5,
                         precision = NULL, groups = 1, size = c(1, 1),
                         autoscale = TRUE, flat = FALSE) {
  fn <- "tessel_prior"
  pair <- function(x, what, positive) {
    if (is.null(x)) return(NULL)
    if (!is.numeric(x) || length(x) != 2 || anyNA(x) || any(!is.finite(x)) ||
        any(x[positive] <= 0)) {
      argument_error(sprintf("%s: '%s' must be two finite numbers%s.", fn,
                             what, if (length(positive) == 2)
                               ", both positive" else ", the second positive"))
    }
    as.double(x)
  }
  positive_numbers <- function(x, what) {
    if (!is.numeric(x) || length(x) == 0 || anyNA(x) || any(!is.finite(x)) ||
        any(x <= 0)) {
      argument_error(sprintf("%s: '%s' must be positive numbers.", fn, what))
    }
    as.double(x)
  }
  structure(list(intercept = pair(intercept, "intercept", 2),
                 coefficients = positive_numbers(coefficients, "coefficients"),
                 precision = pair(precision, "precision", 1:2),
                 groups = positive_numbers(groups, "groups")[1],
                 size = pair(size, "size", 1:2),
                 autoscale = check_flag(autoscale, fn, "autoscale"),
                 flat = check_flag(flat, fn, "flat")),
            class = "tessel_prior")
}

# The prior's numbers for this model: means and sds of the (centred)
# coefficients, the gamma of the residual precision, and per group term
# the scales r of its columns.
prior_values <- function(prior, family, y, X, groups, fn) {
  if (is.null(prior)) prior <- tessel_prior()
  if (!inherits(prior, "tessel_prior")) {
    argument_error(sprintf("%s: 'prior' must come from tessel_prior().", fn))
  }
  gaussian <- family$family == "gaussian"
  s <- if (gaussian) stats::sd(y, na.rm = TRUE) else 1
  if (!is.finite(s) || s <= 0) s <- 1
  spread <- function(x) {
    v <- stats::sd(x)
    if (!is.finite(v) || v <= 0) 1 else v
  }
  P <- ncol(X)
  intercept <- colnames(X) == "(Intercept)"
  slopes <- which(!intercept)
  scale <- if (length(prior$coefficients) == 1) {
    rep(prior$coefficients, length(slopes))
  } else if (length(prior$coefficients) == length(slopes)) {
    prior$coefficients
  } else {
    argument_error(sprintf(
      "%s: the prior has %d coefficient sds for %d coefficients.", fn,
      length(prior$coefficients), length(slopes)))
  }
  if (prior$autoscale) {
    scale <- scale * s / vapply(slopes, function(j) spread(X[, j]), 1)
  }
  mean <- numeric(P)
  sd <- numeric(P)
  sd[slopes] <- scale
  if (any(intercept)) {
    given <- prior$intercept
    if (is.null(given)) given <- c(if (gaussian) mean(y, na.rm = TRUE) else 0, 2.5 * s)
    mean[intercept] <- given[1]
    sd[intercept] <- given[2]
  }
  if (prior$flat) sd <- sd * 1e5
  precision <- prior$precision
  if (is.null(precision)) precision <- c(1, s^2)
  group_scales <- lapply(groups, function(term) {
    r <- vapply(seq_along(term$columns), function(c) {
      z <- term$values[, c]
      if (all(z == 1)) s else s / spread(z)
    }, 1)
    r * prior$groups
  })
  list(mean = mean, sd = sd, precision = precision, size = prior$size,
       group_scales = group_scales, s = s,
       text = prior_text(family, mean, sd, colnames(X), precision,
                         prior$size, groups, group_scales))
}

# How the priors read, for print().
prior_text <- function(family, mean, sd, names, precision, size, groups,
                       scales) {
  lines <- sprintf("  %s ~ normal(%s, sd %s)", names, format_number(mean),
                   format_number(sd))
  if (family$family == "gaussian") {
    lines <- c(lines, sprintf("  residual precision ~ gamma(%s, %s)",
                              format_number(precision[1]),
                              format_number(precision[2])))
  }
  if (family$family == "negbin") {
    lines <- c(lines, sprintf("  size ~ gamma(%s, %s)", format_number(size[1]),
                              format_number(size[2])))
  }
  for (k in seq_along(groups)) {
    term <- groups[[k]]
    r <- scales[[k]]
    q <- length(r)
    lines <- c(lines, if (q == 1) {
      sprintf("  (%s): precision ~ gamma(1, %s)", term$label,
              format_number(log(2) * r^2))
    } else {
      sprintf("  (%s): precision ~ Wishart(df %d, scale diag(%s))",
              term$label, q + 1L,
              paste(format_number(2 * log(2) * r^2), collapse = ", "))
    })
  }
  lines
}

format_number <- function(x) format(signif(x, 3), trim = TRUE)
