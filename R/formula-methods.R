# Reading a formula fit: estimates, predictions from the draws, replicated
# data and the pointwise log-likelihood.

#' @importFrom nlme fixef ranef VarCorr
#' @importFrom stats nobs coef fitted residuals predict formula
#' @export
nlme::fixef
#' @export
nlme::ranef
#' @export
nlme::VarCorr

#' Posterior predictive draws
#'
#' Replicated data, one set per posterior draw, from the observed nodes'
#' own distributions given the draw's parameters.
#'
#' @param object a fit.
#' @param ... passed to methods.
#' @return A draws x observations matrix.
#' @seealso [predict.tessel_glm()] for formula fits, [run_predictions] for
#'   runs of nodes
#' @export
posterior_predict <- function(object, ...) UseMethod("posterior_predict")

# The draws of a formula fit, by part: coefficients (draws x P), group
# effects (draws x levels x columns), their precisions, and the residual
# precision or size.
glm_draws <- function(fit) {
  traces <- fit$traces
  need <- function(name) {
    if (is.null(traces[[name]])) {
      argument_error(sprintf("the fit has no draws of '%s'; keep it in 'monitor'.",
                             name))
    }
    traces[[name]]
  }
  beta <- need("beta")
  if (is.null(dim(beta))) beta <- matrix(beta, ncol = 1)
  colnames(beta) <- fit$model$coefficients
  # the effects as deviations from their mean, which is a fixed effect
  # where the term is centred on it
  effects <- lapply(fit$model$groups, function(term) {
    e <- need(term$effects)
    S <- if (is.null(dim(e))) length(e) else dim(e)[1]
    G <- length(term$levels)
    q <- length(term$columns)
    e <- array(e, c(S, G, q))
    if (isTRUE(term$centred)) {
      m <- matrix(need(term$mean), S, q)
      e <- e - aperm(array(m, c(S, q, G)), c(1, 3, 2))
    }
    e
  })
  precision <- lapply(fit$model$groups, function(term) need(term$precision))
  family <- fit$model$family$family
  list(beta = beta, effects = effects, precision = precision,
       tau = if (family == "gaussian") need("tau"),
       size = if (family == "negbin") need("size"),
       chains = rep(seq_len(fit$settings$chains),
                    each = nrow(beta) / fit$settings$chains))
}

#' Estimates of a formula fit
#'
#' `fixef()` gives the posterior means of the coefficients (on the
#' user's scale), `ranef()` those of the group effects (a data frame per
#' grouping factor, one row per level), `coef()` their sums per level (as
#' lme4's `coef()`; the coefficients alone for a model without group
#' terms), and `VarCorr()` the posterior means of each group term's
#' covariance matrix with its standard deviations and correlations, and
#' the residual standard deviation of a gaussian model.
#'
#' @param object a [tessel_glm()] fit.
#' @param x a `VarCorr()` result.
#' @param ... unused.
#' @name glm_estimates
NULL

#' @rdname glm_estimates
#' @method fixef tessel_glm
#' @export
fixef.tessel_glm <- function(object, ...) {
  colMeans(glm_draws(object)$beta)
}

#' @rdname glm_estimates
#' @method ranef tessel_glm
#' @export
ranef.tessel_glm <- function(object, ...) {
  draws <- glm_draws(object)
  out <- list()
  for (k in seq_along(object$model$groups)) {
    term <- object$model$groups[[k]]
    means <- apply(draws$effects[[k]], c(2, 3), mean)
    frame <- as.data.frame(matrix(means, ncol = length(term$columns),
                                  dimnames = list(term$levels, term$columns)),
                           check.names = FALSE)
    out[[term$group]] <- if (is.null(out[[term$group]])) frame
                         else cbind(out[[term$group]], frame)
  }
  out
}

#' @rdname glm_estimates
#' @export
coef.tessel_glm <- function(object, ...) {
  fixed <- fixef(object)
  effects <- ranef(object)
  if (length(effects) == 0) return(fixed)
  lapply(effects, function(frame) {
    out <- as.data.frame(matrix(fixed, nrow(frame), length(fixed),
                                byrow = TRUE,
                                dimnames = list(rownames(frame), names(fixed))),
                         check.names = FALSE)
    for (column in names(frame)) {
      if (column %in% names(out)) out[[column]] <- out[[column]] + frame[[column]]
    }
    out
  })
}

#' @rdname glm_estimates
#' @method VarCorr tessel_glm
#' @export
VarCorr.tessel_glm <- function(x, ...) {
  draws <- glm_draws(x)
  out <- list()
  for (k in seq_along(x$model$groups)) {
    term <- x$model$groups[[k]]
    p <- draws$precision[[k]]
    q <- length(term$columns)
    cov <- if (q == 1) {
      matrix(mean(1 / p), 1, 1)
    } else {
      S <- dim(p)[1]
      sums <- matrix(0, q, q)
      for (s in seq_len(S)) sums <- sums + chol2inv(chol(p[s, , ]))
      sums / S
    }
    dimnames(cov) <- list(term$columns, term$columns)
    out[[term$label]] <- list(group = term$group, covariance = cov,
                              sd = sqrt(diag(cov)),
                              correlation = stats::cov2cor(cov))
  }
  if (!is.null(draws$tau)) out$residual <- list(sd = mean(1 / sqrt(draws$tau)))
  structure(out, class = "tessel_varcorr")
}

#' @rdname glm_estimates
#' @export
print.tessel_varcorr <- function(x, ...) {
  rows <- list()
  for (name in setdiff(names(x), "residual")) {
    term <- x[[name]]
    for (i in seq_along(term$sd)) {
      corr <- if (i > 1) {
        paste(formatC(term$correlation[i, seq_len(i - 1)], digits = 2,
                      format = "f"), collapse = " ")
      } else ""
      rows[[length(rows) + 1]] <- data.frame(
        group = if (i == 1) term$group else "",
        term = names(term$sd)[i], sd = signif(term$sd[i], 4), corr = corr,
        stringsAsFactors = FALSE)
    }
  }
  if (!is.null(x$residual)) {
    rows[[length(rows) + 1]] <- data.frame(group = "residual", term = "",
                                           sd = signif(x$residual$sd, 4),
                                           corr = "", stringsAsFactors = FALSE)
  }
  table <- do.call(rbind, rows)
  if (is.null(table)) {
    cat("no group terms\n")
  } else {
    cat("posterior means of the covariances (standard deviations and correlations)\n")
    print(table, row.names = FALSE)
  }
  invisible(x)
}

# The linear predictor at every draw (draws x rows), for the data of the
# fit or new data. Group levels not in the fit take effects drawn from
# their population at each draw.
linear_predictor_draws <- function(fit, newdata = NULL, re.form = NULL,
                                   draws = glm_draws(fit)) {
  model <- fit$model
  groups_on <- check_re_form(re.form)
  if (is.null(newdata)) {
    X <- model$X
    offset <- model$offset
    parts <- model$group_values
  } else {
    if (!is.data.frame(newdata)) {
      argument_error("predict: 'newdata' must be a data frame.")
    }
    fixed <- stats::delete.response(model$terms$terms)
    frame <- stats::model.frame(fixed, newdata, xlev = model$terms$xlevels,
                                na.action = stats::na.pass)
    check_complete(frame, "predict")
    X <- stats::model.matrix(fixed, frame)
    offset <- stats::model.offset(frame)
    parts <- if (groups_on) new_group_values(model$groups, newdata)
  }
  eta <- draws$beta %*% t(X)
  if (length(offset) > 0) eta <- sweep(eta, 2, offset, `+`)
  if (!groups_on) return(eta)
  S <- nrow(eta)
  for (k in seq_along(model$groups)) {
    term <- model$groups[[k]]
    codes <- parts[[k]]$codes
    values <- parts[[k]]$values
    effects <- draws$effects[[k]]
    known <- !is.na(codes)
    q <- length(term$columns)
    for (c in seq_len(q)) {
      if (any(known)) {
        eta[, known] <- eta[, known] +
          matrix(effects[, codes[known], c], nrow = S) *
          rep(values[known, c], each = S)
      }
    }
    if (any(!known)) {
      fresh <- population_draws(draws$precision[[k]], q, S)
      eta[, !known] <- eta[, !known] + fresh %*% t(values[!known, , drop = FALSE])
    }
  }
  eta
}

check_re_form <- function(re.form) {
  if (is.null(re.form)) return(TRUE)
  if (length(re.form) == 1 && is.na(re.form)) return(FALSE)
  argument_error("predict: 're.form' takes NULL (every group term) or NA (none); write other predictions from the draws.")
}

# Codes (NA for a level the fit has not seen) and column values of each
# group term over new data.
new_group_values <- function(groups, newdata) {
  lapply(groups, function(term) {
    lhs <- stats::as.formula(paste("~", term$lhs))
    values <- stats::model.matrix(lhs, stats::model.frame(lhs, newdata,
                                                          na.action = stats::na.pass))
    values <- values[, term$columns, drop = FALSE]
    parts <- strsplit(term$group, ":", fixed = TRUE)[[1]]
    labels <- do.call(paste, c(lapply(parts, function(v) {
      if (!(v %in% names(newdata))) {
        argument_error(sprintf("predict: 'newdata' has no column '%s' for the term (%s); use re.form = NA to leave the group terms out.",
                               v, term$label))
      }
      as.character(newdata[[v]])
    }), sep = ":"))
    list(codes = match(labels, term$levels), values = values)
  })
}

# One effect per draw from the group term's population: normal with the
# draw's precision.
population_draws <- function(precision, q, S) {
  if (q == 1) return(matrix(stats::rnorm(S) / sqrt(precision), S, 1))
  out <- matrix(0, S, q)
  for (s in seq_len(S)) {
    out[s, ] <- backsolve(chol(precision[s, , ]), stats::rnorm(q))
  }
  out
}

inverse_link <- function(eta, link) {
  switch(link, identity = eta, logit = stats::plogis(eta),
         probit = stats::pnorm(eta), log = exp(eta))
}

#' Predictions, fitted values and replicated data of a formula fit
#'
#' `predict()` summarises the linear predictor (`type = "link"`) or the
#' mean response (`type = "response"`: the probability of a binomial
#' model) over the posterior draws, for the fit's data or `newdata`:
#' posterior mean, sd and the quantiles `probs`. `re.form = NA` leaves the
#' group terms out; with the default they are in, and a level of a
#' grouping factor the fit has not seen gets effects drawn from its
#' population at each draw. `fitted()` is the posterior mean of the mean
#' response for the fit's data, `residuals()` the observed response (a
#' binomial's proportion of successes) minus it. `posterior_predict()`
#' draws replicated data, one set per posterior draw, from the response
#' node's own distribution (for new binomial data, out of `trials`), as
#' `bayesplot::ppc_dens_overlay(y, yrep)` reads them.
#'
#' @param object a [tessel_glm()] fit.
#' @param newdata a data frame of new predictor values; `NULL` for the
#'   fit's own data.
#' @param type `"link"` or `"response"`.
#' @param re.form `NULL` (every group term) or `NA` (none).
#' @param probs the quantiles to report.
#' @param trials for new binomial data, the number of trials per row.
#' @param ... unused.
#' @return `predict()`: a data frame of one row per observation;
#'   `fitted()`, `residuals()`: vectors; `posterior_predict()`: a draws x
#'   observations matrix.
#' @name glm_predictions
NULL

#' @rdname glm_predictions
#' @export
predict.tessel_glm <- function(object, newdata = NULL,
                               type = c("link", "response"), re.form = NULL,
                               probs = c(0.025, 0.975), ...) {
  type <- match.arg(type)
  if (identical(object$model$family$family, "ordered")) {
    return(ordered_predict(object, newdata, type, re.form, probs))
  }
  eta <- linear_predictor_draws(object, newdata, re.form)
  if (type == "response") eta <- inverse_link(eta, object$model$family$link)
  quantiles <- t(apply(eta, 2, stats::quantile, probs = probs, names = FALSE))
  if (length(probs) == 1) quantiles <- t(quantiles)
  colnames(quantiles) <- paste0(format(100 * probs, trim = TRUE), "%")
  data.frame(mean = colMeans(eta), sd = apply(eta, 2, stats::sd), quantiles,
             check.names = FALSE)
}

#' @rdname glm_predictions
#' @export
fitted.tessel_glm <- function(object, ...) {
  if (identical(object$model$family$family, "ordered")) {
    argument_error("fitted: an ordered response has no mean; predict(fit, type = \"response\") gives each category's probability.")
  }
  unname(colMeans(inverse_link(linear_predictor_draws(object),
                               object$model$family$link)))
}

#' @rdname glm_predictions
#' @export
residuals.tessel_glm <- function(object, ...) {
  response <- object$model$response
  observed <- if (is.null(response$trials)) response$y
              else response$y / response$trials
  observed - fitted(object)
}

#' @rdname glm_predictions
#' @export
posterior_predict.tessel_glm <- function(object, newdata = NULL,
                                         re.form = NULL, trials = NULL, ...) {
  if (identical(object$model$family$family, "ordered")) {
    return(ordered_posterior_predict(object, newdata, re.form))
  }
  draws <- glm_draws(object)
  mean <- inverse_link(linear_predictor_draws(object, newdata, re.form, draws),
                       object$model$family$link)
  S <- nrow(mean)
  n <- ncol(mean)
  family <- object$model$family$family
  out <- switch(
    family,
    gaussian = mean + stats::rnorm(S * n) / sqrt(draws$tau),
    binomial = {
      if (is.null(trials)) {
        trials <- if (is.null(newdata)) object$model$response$trials else 1
      }
      trials <- rep_len(trials, n)
      stats::rbinom(S * n, rep(trials, each = S), mean)
    },
    poisson = stats::rpois(S * n, mean),
    negbin = stats::rnbinom(S * n, size = draws$size, mu = mean))
  matrix(as.double(out), S, n)
}

#' @export
nobs.tessel_glm <- function(object, ...) object$model$terms$n

#' @export
formula.tessel_glm <- function(x, ...) x$model$formula

# The pointwise log-likelihood of the fit's data at every draw.
glm_log_lik <- function(fit) {
  if (identical(fit$model$family$family, "ordered")) return(ordered_log_lik(fit))
  draws <- glm_draws(fit)
  mean <- inverse_link(linear_predictor_draws(fit, draws = draws),
                       fit$model$family$link)
  response <- fit$model$response
  y <- rep(response$y, each = nrow(mean))
  out <- switch(
    fit$model$family$family,
    gaussian = stats::dnorm(y, mean, 1 / sqrt(draws$tau), log = TRUE),
    binomial = stats::dbinom(y, rep(response$trials, each = nrow(mean)), mean,
                             log = TRUE),
    poisson = stats::dpois(y, mean, log = TRUE),
    negbin = stats::dnbinom(y, size = draws$size, mu = mean, log = TRUE))
  out <- matrix(out, nrow(mean))
  out[, !is.na(response$y), drop = FALSE]
}

#' @rdname glm_predictions
#' @param x a fit.
#' @exportS3Method loo::loo
loo.tessel_glm <- function(x, ...) {
  if (!is.null(x$log_lik)) return(NextMethod())
  if (!requireNamespace("loo", quietly = TRUE)) {
    argument_error("loo: the loo package is not installed.")
  }
  ll <- glm_log_lik(x)
  chains <- glm_draws(x)$chains
  loo::loo(ll, r_eff = loo::relative_eff(exp(ll), chain_id = chains), ...)
}

#' @export
print.tessel_glm <- function(x, ...) {
  model <- x$model
  cat(sprintf("tessel_glm: %s, %s family (%s link), %d observations\n",
              paste(deparse(model$formula, width.cutoff = 500L), collapse = " "),
              model$family$family, model$family$link, model$terms$n))
  # the nodes the formula made, which fit$model$nodes holds
  nodes <- x$nodes
  labels <- vapply(nodes$kind, function(k) kind_info(k)$label, "")
  text <- paste(sprintf("%s (%s %s, %s)", nodes$name, nodes$role, labels,
                        nodes$size), collapse = "; ")
  cat(strwrap(paste("nodes (in fit$model$nodes):", text), exdent = 2),
      sep = "\n")
  cat("priors:\n")
  cat(model$priors$text, sep = "\n")
  cat("coefficients (posterior mean, sd):\n")
  beta <- glm_draws(x)$beta
  print(data.frame(mean = signif(colMeans(beta), 4),
                   sd = signif(apply(beta, 2, stats::sd), 3),
                   row.names = colnames(beta)))
  if (length(model$groups) > 0) print(VarCorr(x))
  cat("\n")
  NextMethod()
  invisible(x)
}
