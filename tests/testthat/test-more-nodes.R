# Count, heavy-tailed, positive and truncated nodes, and the log-linear
# predictor: densities against R's, refusals, and sampling.

# Truncated normal and t log-densities from R's distribution functions.
trunc_normal <- function(x, mu, tau, lo, hi) {
  s <- 1 / sqrt(tau)
  dnorm(x, mu, s, log = TRUE) - log(pnorm(hi, mu, s) - pnorm(lo, mu, s))
}
trunc_t <- function(x, mu, tau, df, lo, hi) {
  z <- function(v) (v - mu) * sqrt(tau)
  dt(z(x), df, log = TRUE) + 0.5 * log(tau) - log(pt(z(hi), df) - pt(z(lo), df))
}

test_that("log-densities agree with R's over scalar, vector and matrix operands", {
  k <- c(0, 3, 7, 12)
  km <- matrix(k, 2)
  y <- c(0.2, 1.5, 3, 0.7)
  ym <- matrix(y, 2)
  lam <- c(0.5, 2, 6, 10)
  cases <- list(
    list(poisson_node(k, lambda = 2.5, observed = TRUE),
         dpois(k, 2.5, log = TRUE)),
    list(poisson_node(k, lambda = lam, observed = TRUE),
         dpois(k, lam, log = TRUE)),
    list(poisson_node(km, lambda = matrix(lam, 2), observed = TRUE),
         dpois(k, lam, log = TRUE)),
    list(poisson_node(0, lambda = 0, observed = TRUE), 0),
    list(negbin_node(k, p = 0.3, r = 2.5, observed = TRUE),
         dnbinom(k, size = 2.5, prob = 0.3, log = TRUE)),
    list(negbin_node(km, p = matrix(c(0.2, 0.5, 0.9, 1), 2), r = 3,
                     observed = TRUE),
         dnbinom(k, size = 3, prob = c(0.2, 0.5, 0.9, 1), log = TRUE)),
    # by mean and size: a large size (near the Poisson), tiny and large
    # means, and a size per element with a shared mean
    list(negbin_node(k, mu = 4, size = 2.5, observed = TRUE),
         dnbinom(k, mu = 4, size = 2.5, log = TRUE)),
    list(negbin_node(km, mu = matrix(c(1e-3, 2, 50, 300), 2),
                     size = matrix(c(0.5, 7, 1e3, 1e5), 2), observed = TRUE),
         dnbinom(k, mu = c(1e-3, 2, 50, 300), size = c(0.5, 7, 1e3, 1e5),
                 log = TRUE)),
    list(negbin_node(k, mu = 3, size = c(0.2, 1, 5, 40), observed = TRUE),
         dnbinom(k, mu = 3, size = c(0.2, 1, 5, 40), log = TRUE)),
    list(exponential_node(y, rate = 1.7, observed = TRUE),
         dexp(y, 1.7, log = TRUE)),
    list(exponential_node(ym, rate = matrix(c(1, 2, 3, 4), 2), observed = TRUE),
         dexp(y, 1:4, log = TRUE)),
    list(lognormal_node(y, mu = 0.3, tau = 4, observed = TRUE),
         dlnorm(y, 0.3, 0.5, log = TRUE)),
    list(lognormal_node(y, mu = c(0, 1, 2, 3), tau = c(1, 2, 3, 4),
                        observed = TRUE),
         dlnorm(y, 0:3, 1 / sqrt(1:4), log = TRUE)),
    list(student_t_node(y - 1, mu = 0.5, tau = 4, df = 3, observed = TRUE),
         dt((y - 1.5) * 2, 3, log = TRUE) + log(2)),
    list(student_t_node(ym, mu = 1, tau = 1, df = matrix(c(1, 2, 5, 30), 2),
                        observed = TRUE),
         dt(y - 1, c(1, 2, 5, 30), log = TRUE)),
    list(normal_node(y, mu = 1, tau = 4, lower = 0, observed = TRUE),
         trunc_normal(y, 1, 4, 0, Inf)),
    list(normal_node(y, mu = c(0, 1, 2, 3), tau = 0.5, lower = 0.1,
                     upper = c(1, 2, 4, 5), observed = TRUE),
         trunc_normal(y, 0:3, 0.5, 0.1, c(1, 2, 4, 5))),
    list(student_t_node(y, mu = 1, tau = 2, df = 4, lower = 0, upper = 3,
                        observed = TRUE),
         trunc_t(y, 1, 2, 4, 0, 3))
  )
  for (i in seq_along(cases)) {
    expect_equal(logp(cases[[i]][[1]]), sum(cases[[i]][[2]]),
                 tolerance = 1e-12, info = paste("case", i))
  }
})

test_that("values outside the support score -Inf, and NaN scores NaN", {
  fractional <- poisson_node(2, lambda = 1, observed = TRUE)
  fractional[] <- 2.5  # the constructor refuses it; the kernel must too
  cases <- list(
    fractional,
    poisson_node(2, lambda = -1, observed = TRUE),
    negbin_node(2, p = 0, r = 1, observed = TRUE),
    negbin_node(2, p = 0.5, r = -1, observed = TRUE),
    negbin_node(2, mu = 0, size = 1, observed = TRUE),
    negbin_node(2, mu = 1, size = 0, observed = TRUE),
    exponential_node(1, rate = 0, observed = TRUE),
    lognormal_node(1, mu = 0, tau = -1, observed = TRUE),
    student_t_node(1, mu = 0, tau = 1, df = 0, observed = TRUE)
  )
  for (i in seq_along(cases)) {
    expect_identical(logp(cases[[i]]), -Inf, info = paste("case", i))
  }
  expect_true(is.nan(logp(poisson_node(2, lambda = NaN, observed = TRUE))))
  expect_true(is.nan(logp(student_t_node(1, mu = NaN, tau = 1, df = 2,
                                         observed = TRUE))))
})

test_that("the constructors refuse what their kinds cannot hold", {
  m <- normal_node(0, mu = 0, tau = 1)
  cases <- list(
    list(quote(poisson_node(1.5, lambda = 1)), "whole numbers of 0 or more"),
    list(quote(negbin_node(-1, p = 0.5, r = 1)), "whole numbers of 0 or more"),
    list(quote(negbin_node(1, p = 0.5, mu = 3)),
         "give p and r, or mu and size, not both"),
    list(quote(negbin_node(1, mu = 3)), "'size' is missing"),
    list(quote(exponential_node(-0.1, rate = 1)), "numbers of 0 or more"),
    list(quote(lognormal_node(0, mu = 0, tau = 1)), "positive numbers"),
    list(quote(normal_node(1, mu = 0, tau = 1, lower = m)),
         "'lower' must be data (a number or one per element), not a node."),
    list(quote(normal_node(1, mu = 0, tau = 1, lower = 2, upper = 1)),
         "'lower' must be below 'upper'."),
    list(quote(normal_node(-1, mu = 0, tau = 1, lower = 0)),
         "'x' must lie between 'lower' and 'upper'."),
    list(quote(student_t_node(1, mu = 0, tau = 1, df = 2, upper = NA)),
         "'upper' must be numbers without missing values.")
  )
  for (case in cases) {
    err <- condition_of(eval(case[[1]]))
    expect_s3_class(err, "tessel_error")
    expect_match(conditionMessage(err), case[[2]], fixed = TRUE,
                 info = deparse(case[[1]]))
  }
})

test_that("the library refuses a bound that is not one value or one per element", {
  x <- normal_node(c(0.5, 1, 1.5), mu = 0, tau = 1, lower = 0)
  attr(x, "lower") <- c(0, 0.1)
  res <- capture_native(raw_logp(x))
  expect_null(res$value)
  expect_identical(res$message, paste(
    "ERROR: the lower bound of a truncated normal must be a number or one",
    "per element."))
})

test_that("free nodes under their priors alone recover the prior's moments", {
  sample_one <- function(node, iterations = 20000) {
    set.seed(7)
    fit <- run_model(z = node, iterations = iterations, burn = 1000,
                     adapt = 1000, progress = FALSE, sampler = "joint")
    as.numeric(fit$traces$z)
  }
  mean_trunc <- sqrt(2 / pi)  # half-normal with unit sd
  cases <- list(
    list(poisson_node(2, lambda = 4), 4, 4),
    list(negbin_node(2, p = 0.4, r = 3), 4.5, 11.25),
    list(exponential_node(1, rate = 2), 0.5, 0.25),
    list(lognormal_node(1, mu = 0.2, tau = 4), exp(0.325),
         (exp(0.25) - 1) * exp(0.65)),
    list(student_t_node(0, mu = 1, tau = 4, df = 5), 1, 5 / 12),
    list(normal_node(1, mu = 0, tau = 1, lower = 0), mean_trunc,
         1 - mean_trunc^2)
  )
  for (i in seq_along(cases)) {
    draws <- sample_one(cases[[i]][[1]])
    expect_moments(draws, cases[[i]][[2]], cases[[i]][[3]],
                   label = paste("case", i))
  }
  draws <- sample_one(poisson_node(c(1, 2, 3), lambda = 0.5))
  expect_true(all(draws >= 0 & draws == round(draws)))
})

test_that("a Poisson regression with an exposure offset agrees with glm()", {
  set.seed(3)
  n <- 400
  X <- cbind(1, rnorm(n), rnorm(n))
  exposure <- runif(n, 1, 5)
  y <- rpois(n, exposure * exp(drop(X %*% c(0.3, -0.5, 0.2))))
  b <- normal_node(c(0, 0, 0), mu = 0, tau = 1e-4)
  log_exposure <- log(exposure)
  lambda <- log_linear_node(X, b, offset = log_exposure)
  counts <- poisson_node(y, lambda = lambda, observed = TRUE)
  set.seed(4)
  fit <- run_model(b, lambda, counts, iterations = 20000, burn = 2000,
                   adapt = 2000, progress = FALSE, sampler = "joint")
  ml <- glm(y ~ X - 1, family = poisson, offset = log(exposure))
  draws <- fit$traces$b
  # Flat priors and 400 rows: the posterior mean is the maximum likelihood
  # estimate to well within its standard error; compare within the chain's
  # Monte Carlo error plus a tenth of the standard error.
  se <- sqrt(diag(vcov(ml)))
  for (j in 1:3) {
    mcse <- sd(draws[, j]) / sqrt(coda::effectiveSize(draws[, j]))
    expect_lt(abs(mean(draws[, j]) - coef(ml)[j]), 4 * mcse + 0.1 * se[j])
  }
})

test_that("offsets on linear and logistic predictors are added before the link", {
  X <- cbind(1, c(-1, 0, 2))
  b <- normal_node(c(0.5, -1), mu = 0, tau = 1)
  o <- c(1, 2, 3)
  lin <- linear_node(X, b, offset = o)
  logi <- logistic_node(X, b, offset = o)
  ll <- log_linear_node(X, b, offset = 0.5)
  fit <- run_model(b, lin, logi, ll, iterations = 1, burn = 0, adapt = 0,
                   progress = FALSE, sampler = "joint")
  eta <- drop(X %*% as.numeric(b))
  expect_equal(as.numeric(lin), eta + o)
  expect_equal(as.numeric(logi), plogis(eta + o))
  expect_equal(as.numeric(ll), exp(eta + 0.5))
  expect_identical(attr(lin, "distributed"), "linear.offset.deterministic")
  expect_identical(attr(linear_node(X, b), "distributed"),
                   "linear.deterministic")
})
