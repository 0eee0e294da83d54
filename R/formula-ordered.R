# Ordered responses in tessel_glm(): the cumulative family.

#' Cumulative (ordered) family for tessel_glm()
#'
#' The regression of an ordered factor with K levels on the predictors:
#' `P(y <= k) = F(c[k] - eta)`, `eta` the linear predictor without an
#' intercept (the K - 1 increasing cutpoints `c` take its place), `F` the
#' logistic (`link = "logit"`, proportional odds) or standard normal
#' (`link = "probit"`) distribution function, as [MASS::polr()] writes it.
#' `tessel_glm(y ~ x, data, family = cumulative())` builds an
#' [ordered_node()] with free [ordered_cutpoints()]: the coefficients of a
#' probit get exact draws given latent variables (update
#' `"ordered_probit"`), those of a logit slice steps; the cutpoints get
#' slice steps in both.
#'
#' The response must be an ordered factor (`factor(x, ordered = TRUE)`:
#' the order of its levels is the model's, so a plain factor is refused);
#' two levels give the binary regression with one cutpoint; every level
#' must occur in the data (an empty level has no information on its
#' cutpoints: drop it with [droplevels()]). `weights` (whole numbers for
#' the probit's exact update) count rows, as data given as frequencies
#' per pattern are.
#'
#' **Priors** ([tessel_prior()]): the coefficients as for the other
#' families (normal with mean 0, sd `2.5 / sd(x)`); the first cutpoint,
#' at the predictors' means (they are centred for the sampler; the
#' cutpoints are reported on the user's scale as the node `cutpoints`),
#' normal with the intercept's prior (mean 0, sd 2.5); the logarithm of
#' each gap between successive cutpoints normal with mean 0 and sd 2.5.
#' With `flat = TRUE` the coefficients and the cutpoints themselves have
#' flat priors (the gaps' log-Jacobian is added).
#'
#' `fixef()` gives the coefficients; `predict(type = "response")` the
#' posterior means (sd, quantiles) of each category's probability, one
#' row per observation and category; `posterior_predict()` category codes
#' 1..K; `loo()` reads the categorical log-likelihood.
#'
#' @param link `"logit"` or `"probit"`.
#' @return A list with `family = "ordered"` and `link`, for
#'   `tessel_glm()`'s `family`.
#' @seealso [tessel_glm()], [ordered_node()]
#' @examples
#' \donttest{
#' h <- MASS::housing
#' fit <- tessel_glm(Sat ~ Infl + Type + Cont, h, weights = h$Freq,
#'                   family = cumulative("probit"), chains = 1)
#' fixef(fit)
#' }
#' @export
cumulative <- function(link = c("logit", "probit")) {
  link <- match.arg(link)
  list(family = "ordered", link = link)
}

# The response as an ordered node holds it: codes 1..K, checked.
ordered_response <- function(y, fn) {
  if (is.null(y)) argument_error(sprintf("%s: the formula has no response.", fn))
  if (!is.ordered(y)) {
    argument_error(sprintf(
      "%s: the cumulative family needs an ordered factor response; make one with factor(y, levels = ..., ordered = TRUE) so that the order of the categories is the one you mean.",
      fn))
  }
  levels <- levels(y)
  if (length(levels) < 2) {
    argument_error(sprintf("%s: an ordered response needs at least 2 levels.",
                           fn))
  }
  seen <- tabulate(as.integer(y), length(levels))
  if (any(seen == 0)) {
    argument_error(sprintf(
      "%s: level '%s' of the response has no observations, so nothing tells where its cutpoints are; drop it with droplevels().",
      fn, levels[which(seen == 0)[1]]))
  }
  list(y = as.double(as.integer(y)), levels = levels)
}

ordered_weights <- function(weights, n, fn) {
  if (is.null(weights)) return(NULL)
  if (!is.numeric(weights) || length(weights) != n || anyNA(weights) ||
      any(!is.finite(weights) | weights < 0)) {
    argument_error(sprintf(
      "%s: 'weights' must be one finite number of 0 or more per row.", fn))
  }
  as.double(weights)
}

# The nodes of an ordered regression, as glm_model() gives them for the
# other families.
ordered_glm_model <- function(formula, data, family, prior, weights, fn) {
  # the model frame drops unused levels: an empty level is found before
  raw <- tryCatch(eval(formula[[2]], data, environment(formula)),
                  error = function(e) NULL)
  if (is.ordered(raw)) ordered_response(raw[!is.na(raw)], fn)
  terms <- glm_terms(formula, data, family, fn)
  if (anyNA(terms$response)) {
    argument_error(sprintf("%s: the response has missing values (row %d).", fn,
                           which(is.na(terms$response))[1]))
  }
  response <- ordered_response(terms$response, fn)
  if (length(terms$offset) > 0) {
    argument_error(sprintf("%s: the cumulative family takes no offset().", fn))
  }
  weights <- ordered_weights(weights, terms$n, fn)
  X <- terms$X
  intercept <- which(colnames(X) == "(Intercept)")
  if (length(intercept) == 0) {
    X <- cbind(`(Intercept)` = 1, X)
    intercept <- 1L
  }
  priors <- prior_values(prior, family, response$y, X, terms$groups, fn)
  slopes <- setdiff(seq_len(ncol(X)), intercept)
  K <- length(response$levels)
  gaps_sd <- if (isTRUE(prior$flat)) 2.5e5 else 2.5
  priors$text <- c(
    priors$text[slopes],
    sprintf("  first cutpoint (at the predictors' means) ~ normal(%s, sd %s)",
            format_number(priors$mean[intercept]),
            format_number(priors$sd[intercept])),
    if (K > 2) sprintf("  log gaps between cutpoints ~ normal(0, sd %s)%s",
                       format_number(gaps_sd),
                       if (isTRUE(prior$flat)) ", plus their log-Jacobian: flat cutpoints" else ""),
    priors$text[-seq_len(ncol(X))])
  names_re <- group_node_names(terms$groups)
  env <- new.env(parent = globalenv())
  nodes <- list()
  add <- function(name, call) {
    assign(name, eval(call, env), envir = env)
    nodes[[name]] <<- get(name, envir = env)
  }
  centre <- if (length(slopes) > 0) colMeans(X[, slopes, drop = FALSE]) else numeric()
  predictor <- list()
  if (length(slopes) > 0) {
    env$X <- sweep(X[, slopes, drop = FALSE], 2, centre)
    dimnames(env$X) <- NULL
    coefficient_node(add, env, "beta", numeric(length(slopes)),
                     priors$mean[slopes], priors$sd[slopes])
    predictor <- list(quote(X %*% beta))
  }
  # the cutpoints start where the observed proportions put them
  cumulative_share <- cumsum(tabulate(response$y, K) * 1)[-K]
  cumulative_share <- cumulative_share / length(response$y)
  qlink <- if (family$link == "logit") stats::qlogis else stats::qnorm
  start <- qlink(pmin(pmax(cumulative_share, 0.01), 0.99))
  start <- sort(start) + seq_len(K - 1) * 1e-3
  env$c1_prior <- priors$mean[intercept]
  env$c1_tau <- 1 / priors$sd[intercept]^2
  add("c1", bquote(normal_node(.(start[1]), mu = c1_prior, tau = c1_tau)))
  if (K > 2) {
    env$log_gaps_start <- log(diff(start))
    env$log_gaps_tau <- 1 / gaps_sd^2
    add("log_gaps", quote(normal_node(log_gaps_start, mu = 0,
                                      tau = log_gaps_tau)))
    add("cuts", quote(ordered_cutpoints(c1, log_gaps)))
    if (isTRUE(prior$flat)) {
      add("jacobian", quote(logdensity_node(~ sum(log_gaps))))
    }
  } else {
    add("cuts", quote(ordered_cutpoints(c1)))
  }
  monitor <- c("beta", "cutpoints")
  for (k in seq_along(terms$groups)) {
    term <- terms$groups[[k]]
    nm <- names_re[[k]]
    if (length(term$columns) != 1) {
      argument_error(sprintf(
        "%s: the cumulative family takes group terms of one column, such as (1 | g) or (x || g), not (%s).",
        fn, term$label))
    }
    r <- priors$group_scales[[k]]
    G <- length(term$levels)
    assign(nm$codes, term$codes, envir = env)
    assign(paste0(nm$precision, "_rate"), log(2) * r^2, envir = env)
    add(nm$precision, bquote(gamma_node(1 / .(r^2), alpha = 1,
                                         beta = .(as.name(paste0(nm$precision, "_rate"))))))
    add(nm$effects, bquote(normal_node(rep(0, .(G)), mu = 0,
                                        tau = .(as.name(nm$precision)))))
    effect <- call("[", as.name(nm$effects), as.name(nm$codes))
    z <- term$values[, 1]
    if (!all(z == 1)) {
      column <- paste0(nm$codes, "_z1")
      assign(column, as.double(z), envir = env)
      effect <- call("*", effect, as.name(column))
    }
    predictor <- c(predictor, list(effect))
    monitor <- c(monitor, nm$effects, nm$precision)
  }
  if (length(predictor) == 0) {
    env$eta <- rep(0, terms$n)
    eta <- quote(eta)
  } else if (length(terms$groups) == 0) {
    add("eta", quote(linear_node(X, beta)))
    eta <- quote(eta)
  } else {
    linear <- Reduce(function(a, b) call("+", a, b), predictor)
    add("eta", call("deterministic_node", call("~", linear)))
    eta <- quote(eta)
  }
  # the cutpoints on the user's scale: the predictors uncentred
  env$centre <- centre
  add("cutpoints", if (length(slopes) > 0) {
    quote(deterministic_node(~ cuts + sum(centre * beta)))
  } else {
    quote(deterministic_node(~ cuts + 0))
  })
  env$y_data <- response$y
  env$y_weights <- weights
  add("y", bquote(ordered_node(y_data, eta = .(eta), cutpoints = cuts,
                               link = .(family$link), observed = TRUE,
                               weights = y_weights)))
  if (length(slopes) == 0) monitor <- setdiff(monitor, "beta")
  list(nodes = nodes, env = env, monitor = monitor, formula = formula,
       family = family, terms = terms[c("terms", "xlevels", "n")],
       X = X, centre = centre, response = response, offset = numeric(0),
       weights = weights,
       groups = lapply(seq_along(terms$groups), function(k) {
         c(terms$groups[[k]][c("label", "group", "lhs", "levels", "columns")],
           names_re[[k]], list(centred = FALSE))
       }),
       group_values = lapply(terms$groups, function(term) {
         list(codes = term$codes, values = term$values)
       }),
       coefficients = colnames(X)[slopes], intercept = intercept,
       priors = priors, mean = "eta")
}

# The draws with a zero intercept, so that the design of the fit or of new
# data (whose intercept column the cutpoints stand for) gives eta.
ordered_eta_draws <- function(fit, newdata = NULL, re.form = NULL) {
  draws <- glm_draws(fit)
  model <- fit$model
  full <- matrix(0, nrow(draws$beta), ncol(model$X))
  full[, -model$intercept] <- draws$beta
  draws$beta <- full
  list(eta = linear_predictor_draws(fit, newdata, re.form, draws),
       cuts = ordered_cut_draws(fit))
}

ordered_cut_draws <- function(fit) {
  cuts <- fit$traces$cutpoints
  if (is.null(cuts)) {
    argument_error("the fit has no draws of 'cutpoints'; keep it in 'monitor'.")
  }
  if (is.null(dim(cuts))) cuts <- matrix(cuts, ncol = 1)
  cuts
}

# Category probabilities per draw: draws x rows x K.
ordered_probabilities <- function(eta, cuts, link) {
  F <- if (link == "logit") stats::plogis else stats::pnorm
  S <- nrow(eta)
  n <- ncol(eta)
  K <- ncol(cuts) + 1
  below <- array(0, c(S, n, K + 1))
  below[, , K + 1] <- 1
  for (k in seq_len(K - 1)) below[, , k + 1] <- F(cuts[, k] - eta)
  below[, , -1, drop = FALSE] - below[, , -(K + 1), drop = FALSE]
}

ordered_predict <- function(object, newdata, type, re.form, probs) {
  parts <- ordered_eta_draws(object, newdata, re.form)
  summarise <- function(v) {
    q <- t(apply(v, 2, stats::quantile, probs = probs, names = FALSE))
    if (length(probs) == 1) q <- t(q)
    colnames(q) <- paste0(format(100 * probs, trim = TRUE), "%")
    data.frame(mean = colMeans(v), sd = apply(v, 2, stats::sd), q,
               check.names = FALSE)
  }
  if (type == "link") return(summarise(parts$eta))
  p <- ordered_probabilities(parts$eta, parts$cuts, object$model$family$link)
  levels <- object$model$response$levels
  n <- dim(p)[2]
  out <- do.call(rbind, lapply(seq_along(levels), function(k) {
    cbind(data.frame(row = seq_len(n), category = levels[k]),
          summarise(matrix(p[, , k], ncol = n)))
  }))
  out <- out[order(out$row), , drop = FALSE]
  rownames(out) <- NULL
  out
}

ordered_posterior_predict <- function(object, newdata, re.form) {
  parts <- ordered_eta_draws(object, newdata, re.form)
  p <- ordered_probabilities(parts$eta, parts$cuts, object$model$family$link)
  S <- dim(p)[1]
  n <- dim(p)[2]
  K <- dim(p)[3]
  u <- stats::runif(S * n)
  below <- matrix(0, S, n)
  out <- matrix(1, S, n)
  for (k in seq_len(K - 1)) {
    below <- below + p[, , k]
    out <- out + (u > below)
  }
  out
}

# Pointwise log-likelihood, each row's weighted (a row of weight w stands
# for w rows).
ordered_log_lik <- function(fit) {
  parts <- ordered_eta_draws(fit)
  p <- ordered_probabilities(parts$eta, parts$cuts, fit$model$family$link)
  y <- fit$model$response$y
  n <- length(y)
  ll <- vapply(seq_len(n), function(i) log(p[, i, y[i]]), numeric(dim(p)[1]))
  ll <- matrix(ll, ncol = n)
  if (!is.null(fit$model$weights)) ll <- sweep(ll, 2, fit$model$weights, `*`)
  ll
}
