# A formula front end over the node API: the formula is read into nodes
# (the same nodes a user would write), and run_model() samples them.

#' Regression and mixed models from a formula
#'
#' Fits a regression with lme4-style group terms by building the nodes of
#' the model and sampling them with [run_model()], so a model from a
#' formula gets the same exact updates as one written node by node (see
#' `fit$updaters`). The nodes are kept in the fit (`fit$model$nodes`) to
#' be seen, printed or extended.
#'
#' The formula is read by the lme4 package's own parser when it has group
#' terms (`(1 | g)`, `(x | g)` with correlated effects, `(x || g)` with
#' independent ones, nested `(1 | a/b)` and crossed terms) and by
#' [stats::model.frame()] otherwise; `offset()` terms are taken as they
#' are. The families are gaussian (identity link), binomial (logit or
#' probit; a 0/1, logical or two-level factor response, or
#' `cbind(successes, failures)`), poisson (log) and [negative_binomial()]
#' (log), and [cumulative()] (ordered factors, logit or probit). Missing values in a predictor or a grouping factor are refused,
#' naming the column and the rows.
#'
#' **The nodes.** The predictors other than the intercept are centred for
#' the sampler (so the intercept and the slopes are not correlated a
#' posteriori) and the coefficients are reported on the user's scale as the
#' computed node `beta`. A group term of one column has effects
#' `u_<group>` (one per level) with precision `tau_<group>`; a term of
#' several columns has a matrix `B_<group>` of one row per level,
#' multivariate normal with precision matrix `Omega_<group>`. The gaussian
#' residual precision is `tau`, the negative binomial's size `size`, the
#' response node `y`. Priors are those of [tessel_prior()].
#'
#' @param formula a two-sided formula, as for [stats::glm()] or
#'   `lme4::lmer()`.
#' @param data a data frame holding the formula's variables.
#' @param family a family object ([stats::gaussian()], [stats::binomial()]
#'   with link `"logit"` or `"probit"`, [stats::poisson()],
#'   [negative_binomial()]), a family function or its name.
#' @param prior priors from [tessel_prior()].
#' @param chains,iterations,burn,adapt as for [run_model()]; four chains by
#'   default.
#' @param monitor the nodes to record; by default the coefficients, the
#'   group effects and every precision or size, not the predictors.
#' @param weights for the [cumulative()] family, one count per row (a
#'   column of `data` or a vector); `NULL` for none.
#' @param ... other arguments of [run_model()] (`thin`, `progress`,
#'   `updaters`, `cluster`, `inits`, `log_lik`, ...).
#' @return A `"tessel_glm"` fit, which is also a `"tessel_run"`: the run's
#'   traces and diagnostics, and `model` (the nodes, the formula, the
#'   family, the priors and the design). Its methods: `print()`,
#'   `summary()`, [fixef()], [ranef()], `coef()`, [VarCorr()], `fitted()`,
#'   `residuals()`, `predict()`, [posterior_predict()], `loo()`, `nobs()`
#'   and `formula()`.
#' @seealso [tessel_prior()], [run_model()]
#' @examples
#' fit <- tessel_glm(dist ~ speed, data = cars, iterations = 1000,
#'                   burn = 200, adapt = 200)
#' fixef(fit)
#' \donttest{
#' if (requireNamespace("lme4", quietly = TRUE)) {
#'   data(sleepstudy, package = "lme4")
#'   fit <- tessel_glm(Reaction ~ Days + (Days | Subject), sleepstudy)
#'   fit
#'   VarCorr(fit)
#' }
#' }
#' @export
tessel_glm <- function(formula, data, family = stats::gaussian(),
                       prior = tessel_prior(), chains = 4L,
                       iterations = 2000, burn = 1000, adapt = 1000,
                       monitor = NULL, weights = NULL, ...) {
  fn <- "tessel_glm"
  weights <- eval(substitute(weights), data, parent.frame())
  model <- if (identical(glm_family(family, fn)$family, "ordered")) {
    ordered_glm_model(formula, data, glm_family(family, fn), prior, weights,
                      fn)
  } else {
    if (!is.null(weights)) {
      argument_error(sprintf("%s: 'weights' are taken by the cumulative family only.",
                             fn))
    }
    glm_model(formula, data, family, prior, fn)
  }
  if (is.null(monitor)) monitor <- model$monitor
  fit <- run_model(model$nodes, chains = chains, iterations = iterations,
                   burn = burn, adapt = adapt, monitor = monitor, ...)
  model$nodes <- mget(names(model$nodes), envir = model$env)
  fit$model <- model[setdiff(names(model), "env")]
  class(fit) <- c("tessel_glm", class(fit))
  fit
}

# The model a formula describes, as nodes built in an environment of
# their own, with what the methods need to read the fit.
glm_model <- function(formula, data, family, prior, fn) {
  family <- glm_family(family, fn)
  terms <- glm_terms(formula, data, family, fn)
  response <- glm_response(terms$response, family, fn)
  X <- terms$X
  if (ncol(X) == 0) {
    argument_error(sprintf("%s: the formula has no coefficient; add an intercept or a predictor.",
                           fn))
  }
  if (terms$n == 0) argument_error(sprintf("%s: 'data' has no rows.", fn))
  intercept <- which(colnames(X) == "(Intercept)")
  names_re <- group_node_names(terms$groups)
  # A group term whose columns are all fixed effects too has those fixed
  # effects as its effects' mean (hierarchical centring), so the slope and
  # the mean of the group slopes are one quantity, not two that the data
  # cannot tell apart.
  # Other families keep zero-mean effects: their latent-variable updates
  # draw the coefficients and the effects of one linear predictor together
  # only when the effects' prior means are data.
  absorbed <- if (family$family == "gaussian") {
    absorbed_columns(colnames(X), terms$groups)
  } else {
    lapply(terms$groups, function(term) integer())
  }
  rest <- setdiff(seq_len(ncol(X)), unlist(absorbed))
  # the other predictors are centred, so the intercept is not correlated
  # with their coefficients
  centre <- numeric(ncol(X))
  if (length(intercept) == 1) {
    centred_columns <- setdiff(rest, intercept)
    centre[centred_columns] <- colMeans(X[, centred_columns, drop = FALSE])
  }
  priors <- prior_values(prior, family, response$rate, X, terms$groups, fn)
  start <- start_coefficients(response, family, terms$offset, ncol(X),
                              intercept)
  env <- new.env(parent = globalenv())
  nodes <- list()
  add <- function(name, call) {
    assign(name, eval(call, env), envir = env)
    nodes[[name]] <<- get(name, envir = env)
  }
  # theta: b (the coefficients of the other columns), then each group
  # term's mean; beta = to_user %*% theta, on the user's scale
  position <- integer(ncol(X))
  position[rest] <- seq_along(rest)
  offset_in_theta <- length(rest)
  for (k in seq_along(absorbed)) {
    if (length(absorbed[[k]]) == 0) next
    position[absorbed[[k]]] <- offset_in_theta + seq_along(absorbed[[k]])
    offset_in_theta <- offset_in_theta + length(absorbed[[k]])
  }
  to_user <- matrix(0, ncol(X), ncol(X))
  to_user[cbind(seq_len(ncol(X)), position)] <- 1
  if (length(intercept) == 1) {
    to_user[intercept, position] <- to_user[intercept, position] - centre
  }
  direct <- length(rest) == ncol(X) && all(centre == 0)
  coef_name <- if (direct) "beta" else "b"
  theta <- list()
  if (length(rest) > 0) {
    env$X <- sweep(X[, rest, drop = FALSE], 2, centre[rest])
    dimnames(env$X) <- NULL
    coefficient_node(add, env, coef_name, start[rest], priors$mean[rest],
                     priors$sd[rest])
    theta <- list(as.name(coef_name))
  }
  predictor <- if (length(rest) > 0) list(call("%*%", quote(X), as.name(coef_name)))
  if (length(terms$offset) > 0) {
    env$offset <- as.double(terms$offset)
    predictor <- c(predictor, list(quote(offset)))
  }
  monitor <- "beta"
  for (k in seq_along(terms$groups)) {
    term <- terms$groups[[k]]
    nm <- names_re[[k]]
    r <- priors$group_scales[[k]]
    q <- length(term$columns)
    G <- length(term$levels)
    assign(nm$codes, term$codes, envir = env)
    mean <- 0
    first <- numeric(q)
    if (length(absorbed[[k]]) > 0) {
      columns <- absorbed[[k]]
      coefficient_node(add, env, nm$mean, start[columns], priors$mean[columns],
                       priors$sd[columns], vector = q > 1)
      theta <- c(theta, list(as.name(nm$mean)))
      monitor <- c(monitor, nm$mean)
      mean <- as.name(nm$mean)
      first <- start[columns]
    }
    if (q == 1) {
      assign(paste0(nm$precision, "_rate"), log(2) * r^2, envir = env)
      add(nm$precision, bquote(gamma_node(1 / .(r^2), alpha = 1,
                                           beta = .(as.name(paste0(nm$precision, "_rate"))))))
      add(nm$effects, bquote(normal_node(rep(.(first), .(G)), mu = .(mean),
                                          tau = .(as.name(nm$precision)))))
    } else {
      assign(paste0(nm$precision, "_R"), 2 * log(2) * diag(r^2, q), envir = env)
      add(nm$precision, bquote(wishart_node(diag(1 / .(r^2), .(q)),
                                             R = .(as.name(paste0(nm$precision, "_R"))),
                                             df = .(q + 1))))
      add(nm$effects, bquote(mvnormal_node(matrix(.(first), .(G), .(q),
                                                  byrow = TRUE),
                                            mu = .(mean),
                                            tau = .(as.name(nm$precision)))))
    }
    monitor <- c(monitor, nm$effects, nm$precision)
    for (c in seq_len(q)) {
      effect <- if (q == 1) {
        call("[", as.name(nm$effects), as.name(nm$codes))
      } else {
        call("[", as.name(nm$effects), as.name(nm$codes), c)
      }
      z <- term$values[, c]
      if (!all(z == 1)) {
        column <- paste0(nm$codes, "_z", c)
        assign(column, as.double(z), envir = env)
        effect <- call("*", effect, as.name(column))
      }
      predictor <- c(predictor, list(effect))
    }
  }
  if (!direct) {
    env$to_user <- to_user
    stacked <- if (length(theta) == 1) theta[[1]] else as.call(c(list(as.name("c")), theta))
    add("beta", call("deterministic_node",
                     call("~", call("c", call("%*%", quote(to_user), stacked)))))
  }
  linear <- Reduce(function(a, b) call("+", a, b), predictor)
  mean_name <- add_mean(add, env, family, linear, length(terms$groups) > 0,
                        length(terms$offset) > 0, coef_name)
  env$y_data <- response$y
  mean_node <- as.name(mean_name)
  if (family$family == "gaussian") {
    env$tau_rate <- priors$precision[2]
    add("tau", bquote(gamma_node(1 / .(priors$s^2), alpha = .(priors$precision[1]),
                                 beta = tau_rate)))
    add("y", bquote(normal_node(y_data, mu = .(mean_node), tau = tau,
                                observed = TRUE)))
    monitor <- c(monitor, "tau")
  } else if (family$family == "binomial") {
    if (all(response$trials == 1)) {
      add("y", bquote(bernoulli_node(y_data, p = .(mean_node), observed = TRUE)))
    } else {
      env$trials <- response$trials
      add("y", bquote(binomial_node(y_data, n = trials, p = .(mean_node),
                                    observed = TRUE)))
    }
  } else if (family$family == "poisson") {
    add("y", bquote(poisson_node(y_data, lambda = .(mean_node), observed = TRUE)))
  } else {
    add("size", bquote(gamma_node(1, alpha = .(priors$size[1]),
                                  beta = .(priors$size[2]))))
    add("y", bquote(negbin_node(y_data, mu = .(mean_node), size = size,
                                observed = TRUE)))
    monitor <- c(monitor, "size")
  }
  list(nodes = nodes, env = env, monitor = monitor, formula = formula,
       family = family, terms = terms[c("terms", "xlevels", "n")],
       X = X, centre = centre, to_user = to_user, response = response, offset = terms$offset,
       groups = lapply(seq_along(terms$groups), function(k) {
         c(terms$groups[[k]][c("label", "group", "lhs", "levels", "columns")],
           names_re[[k]], list(centred = length(absorbed[[k]]) > 0))
       }),
       group_values = lapply(terms$groups, function(term) {
         list(codes = term$codes, values = term$values)
       }),
       coefficients = colnames(X), priors = priors, mean = mean_name)
}

# The node for the mean of the response (or its probability), in the form
# whose update is exact where one exists: the built-in predictors when
# there are no group terms, an expression otherwise.
add_mean <- function(add, env, family, linear, grouped, has_offset,
                     coef_name) {
  b <- as.name(coef_name)
  offset <- if (has_offset) quote(offset)
  builtin <- function(constructor) {
    call <- as.call(c(list(as.name(constructor), quote(X), b),
                      if (has_offset) list(offset = offset)))
    call
  }
  link <- family$link
  if (family$family == "gaussian") {
    add("eta", if (grouped) call("deterministic_node", call("~", linear))
        else builtin("linear_node"))
    return("eta")
  }
  if (family$family == "binomial") {
    inverse <- if (link == "logit") "plogis" else "pnorm"
    add("p", if (grouped || link == "probit") {
      call("deterministic_node", call("~", call(inverse, linear)))
    } else {
      builtin("logistic_node")
    })
    return("p")
  }
  add("mu", if (grouped) call("deterministic_node", call("~", call("exp", linear)))
      else builtin("log_linear_node"))
  "mu"
}

# A normal node of coefficients, a vector even of one where a predictor
# reads it.
coefficient_node <- function(add, env, name, start, mean, sd, vector = TRUE) {
  assign(paste0(name, "_start"), if (vector && length(start) == 1) array(start, 1)
         else start, envir = env)
  assign(paste0(name, "_prior_mean"), mean, envir = env)
  assign(paste0(name, "_prior_tau"), 1 / sd^2, envir = env)
  add(name, bquote(normal_node(.(as.name(paste0(name, "_start"))),
                               mu = .(as.name(paste0(name, "_prior_mean"))),
                               tau = .(as.name(paste0(name, "_prior_tau"))))))
}

# For each group term, the fixed-effect columns that are its effects'
# mean: all of its columns when every one is a fixed effect not taken by
# an earlier term, else none.
absorbed_columns <- function(fixed, groups) {
  taken <- integer()
  lapply(groups, function(term) {
    columns <- match(term$columns, fixed)
    if (anyNA(columns) || any(columns %in% taken)) return(integer())
    taken <<- c(taken, columns)
    columns
  })
}

# Names of the nodes and data of each group term: by the group, and by
# its columns where one group has several terms.
group_node_names <- function(groups) {
  base <- vapply(groups, function(term) clean_name(term$group), "")
  repeated <- base %in% base[duplicated(base)]
  lapply(seq_along(groups), function(k) {
    term <- groups[[k]]
    name <- base[k]
    if (repeated[k]) name <- paste(name, clean_name(paste(term$columns,
                                                          collapse = "_")),
                                   sep = "_")
    q <- length(term$columns)
    list(effects = paste0(if (q == 1) "u_" else "B_", name),
         precision = paste0(if (q == 1) "tau_" else "Omega_", name),
         mean = paste0("m_", name), codes = paste0("g_", name))
  })
}

clean_name <- function(x) {
  x <- gsub("[^[:alnum:]]+", "_", gsub("[()]", "", x))
  gsub("^_+|_+$", "", x)
}

# The response as the family's node holds it: y, the trials of a
# binomial, and a number whose spread scales the priors.
glm_response <- function(y, family, fn) {
  if (is.null(y)) argument_error(sprintf("%s: the formula has no response.", fn))
  name <- family$family
  if (name == "binomial") {
    if (is.matrix(y)) {
      if (ncol(y) != 2) {
        argument_error(sprintf("%s: a binomial response matrix is cbind(successes, failures), two columns.",
                               fn))
      }
      successes <- y[, 1]
      trials <- y[, 1] + y[, 2]
    } else {
      if (is.factor(y)) y <- y != levels(y)[1]
      if (is.logical(y)) y <- as.numeric(y)
      successes <- y
      trials <- rep(1, length(y))
    }
    bad <- !is.na(successes) & (successes < 0 | successes > trials |
                                  successes != round(successes))
    if (any(bad)) {
      argument_error(sprintf("%s: a binomial response is 0/1 or counts of successes out of trials (row %d).",
                             fn, which(bad)[1]))
    }
    return(list(y = as.double(successes), trials = as.double(trials),
                rate = successes / trials))
  }
  if (!is.numeric(y) || is.matrix(y)) {
    argument_error(sprintf("%s: the %s family needs a numeric response.", fn,
                           name))
  }
  if (name != "gaussian") {
    bad <- !is.na(y) & (y < 0 | y != round(y))
    if (any(bad)) {
      argument_error(sprintf("%s: a %s response is counts, whole numbers of 0 or more (row %d).",
                             fn, name, which(bad)[1]))
    }
  }
  list(y = as.double(y), rate = y)
}

# Where the chains start: the intercept at the link of the mean response,
# the other coefficients at 0.
start_coefficients <- function(response, family, offset, P, intercept) {
  start <- numeric(P)
  if (length(intercept) == 1) {
    m <- mean(response$rate, na.rm = TRUE)
    start[intercept] <- switch(
      family$family,
      gaussian = m,
      binomial = if (family$link == "logit") stats::qlogis(min(max(m, 0.01), 0.99))
                 else stats::qnorm(min(max(m, 0.01), 0.99)),
      log(max(m, 0.1)) - if (length(offset) > 0) mean(offset) else 0)
  }
  start
}
