# Logistic regressions by independence proposals fitted at the mode: which
# models get the update (and the near misses that keep Polya-Gamma or
# their own), draws against quadrature, the hand-over to the exact update
# under separation, and birthwt against glm() under flat priors.

chosen_updates <- function(...) {
  fit <- run_model(..., iterations = 1, burn = 0, adapt = 0)
  stats::setNames(fit$updaters$update, fit$updaters$node)
}

test_that("logistic coefficients over data get logistic_mode; near misses keep their updates", {
  set.seed(1)
  n <- 40
  x <- rnorm(n)
  X <- cbind(1, x)
  off <- rnorm(n)
  g <- factor(rep(1:4, 10))
  y_data <- rbinom(n, 1, plogis(0.3 + x))
  counts <- rbinom(n, 6, plogis(0.3 + x))
  cases <- list(
    "logistic_node(X, b)" = list(function() {
      b <- normal_node(c(0, 0), mu = 0, tau = 0.1)
      p <- logistic_node(X, b)
      y <- bernoulli_node(y_data, p = p, observed = TRUE)
      chosen_updates(b, p, y)
    }, c(b = "logistic_mode")),
    "logistic_node with a data offset, binomial counts" = list(function() {
      b <- normal_node(c(0, 0), mu = 0, tau = 0.1)
      p <- logistic_node(X, b, offset = off)
      y <- binomial_node(counts, n = 6, p = p, observed = TRUE)
      chosen_updates(b, p, y)
    }, c(b = "logistic_mode")),
    "plogis(X %*% b + off)" = list(function() {
      b <- normal_node(c(0, 0), mu = 0, tau = 0.1)
      p <- deterministic_node(~ plogis(X %*% b + off))
      y <- bernoulli_node(y_data, p = p, observed = TRUE)
      chosen_updates(b, p, y)
    }, c(b = "logistic_mode")),
    "a scalar: plogis(0.5 + a * x)" = list(function() {
      a <- normal_node(0, mu = 0, tau = 0.1)
      p <- deterministic_node(~ plogis(0.5 + a * x))
      y <- bernoulli_node(y_data, p = p, observed = TRUE)
      chosen_updates(a, p, y)
    }, c(a = "logistic_mode")),
    "a prior that reads a free precision" = list(function() {
      tau <- gamma_node(1, alpha = 1, beta = 1)
      b <- normal_node(c(0, 0), mu = 0, tau = tau)
      p <- logistic_node(X, b)
      y <- bernoulli_node(y_data, p = p, observed = TRUE)
      chosen_updates(tau, b, p, y)["b"]
    }, c(b = "polya_gamma")),
    "a probit link" = list(function() {
      b <- normal_node(c(0, 0), mu = 0, tau = 0.1)
      p <- deterministic_node(~ pnorm(X %*% b))
      y <- bernoulli_node(y_data, p = p, observed = TRUE)
      chosen_updates(b, p, y)
    }, c(b = "probit")),
    "read by two children" = list(function() {
      b <- normal_node(c(0, 0), mu = 0, tau = 0.1)
      p <- logistic_node(X, b)
      y <- bernoulli_node(y_data, p = p, observed = TRUE)
      k <- binomial_node(counts, n = 6, p = p, observed = TRUE)
      chosen_updates(b, p, y, k)
    }, c(b = "block")),
    "random effects beside the coefficients" = list(function() {
      b <- normal_node(c(0, 0), mu = 0, tau = 0.1)
      u <- normal_node(rep(0, 4), mu = 0, tau = 1)
      p <- deterministic_node(~ plogis(X %*% b + u[g]))
      y <- bernoulli_node(y_data, p = p, observed = TRUE)
      chosen_updates(b, u, p, y)
    }, c(b = "polya_gamma", u = "polya_gamma")),
    "an offset that is a free node" = list(function() {
      b <- normal_node(c(0, 0), mu = 0, tau = 0.1)
      o <- normal_node(rep(0, n), mu = 0, tau = 1)
      p <- logistic_node(X, b, offset = o)
      y <- bernoulli_node(y_data, p = p, observed = TRUE)
      chosen_updates(b, o, p, y)["b"]
    }, c(b = "polya_gamma")),
    "elements conditionally independent (one per group)" = list(function() {
      b <- normal_node(rep(0, 4), mu = 0, tau = 0.1)
      p <- logistic_node(model.matrix(~ g - 1), b)
      y <- bernoulli_node(y_data, p = p, observed = TRUE)
      chosen_updates(b, p, y)
    }, c(b = "polya_gamma"))
  )
  for (name in names(cases)) {
    expect_identical(cases[[name]][[1]](), cases[[name]][[2]], label = name)
  }
})

test_that("one and two coefficients with binomial counts match quadrature", {
  set.seed(13)
  n <- 30
  trials <- sample(1:8, n, replace = TRUE)
  off <- rnorm(n, 0, 0.5)
  x <- rnorm(n)
  counts <- rbinom(n, trials, plogis(0.4 + 0.7 * x + off))
  # one: an intercept with a data offset
  grid <- seq(-1.5, 2, length.out = 4001)
  lp <- vapply(grid, function(a) {
    eta <- a + 0.7 * x + off
    sum(counts * eta - trials * log1p(exp(eta))) - 0.5 * a^2
  }, numeric(1))
  w <- exp(lp - max(lp))
  w <- w / sum(w)
  m <- sum(w * grid)
  a <- normal_node(0, mu = 0, tau = 1)
  p <- deterministic_node(~ plogis(a + 0.7 * x + off))
  y <- binomial_node(counts, n = trials, p = p, observed = TRUE)
  set.seed(14)
  fit <- run_model(a, p, y, iterations = 6000, burn = 500, adapt = 500)
  expect_identical(fit$updaters$update, "logistic_mode")
  expect_gt(fit$updaters$acceptance, 0.65)
  expect_moments(fit$traces$a, m, sum(w * (grid - m)^2), label = "a")
  # two: intercept and slope through logistic_node(X, b, offset)
  X <- cbind(1, x)
  g1 <- seq(-0.8, 1.6, length.out = 241)
  g2 <- seq(-0.5, 2, length.out = 241)
  lp <- outer(g1, g2, Vectorize(function(a, b) {
    eta <- a + b * x + off
    sum(counts * eta - trials * log1p(exp(eta))) - 0.5 * 0.1 * (a^2 + b^2)
  }))
  w <- exp(lp - max(lp))
  w <- w / sum(w)
  m <- c(sum(w * g1), sum(t(w) * g2))
  v <- c(sum(w * (g1 - m[1])^2), sum(t(w) * (g2 - m[2])^2))
  b <- normal_node(c(0, 0), mu = 0, tau = 0.1)
  p <- logistic_node(X, b, offset = off)
  y <- binomial_node(counts, n = trials, p = p, observed = TRUE)
  set.seed(15)
  fit <- run_model(b, p, y, iterations = 6000, burn = 500, adapt = 500)
  expect_identical(fit$updaters$update, "logistic_mode")
  for (k in 1:2) {
    expect_moments(fit$traces$b[, k], m[k], v[k], label = paste("b", k))
  }
})

test_that("separated data keep the exact update, and their posterior", {
  # x > 0 always has y = 1: along the slope the posterior is flat on one
  # side up to the prior, far heavier than any fit at its mode
  x <- c(-2, -1.5, -1, -0.5, 0.5, 1, 1.5, 2)
  y_data <- as.numeric(x > 0)
  grid <- seq(-10, 60, length.out = 20001)
  lp <- vapply(grid, function(s) {
    eta <- s * x
    sum(y_data * eta - log1p(exp(eta))) - 0.5 * 0.01 * s^2
  }, numeric(1))
  w <- exp(lp - max(lp))
  w <- w / sum(w)
  m <- sum(w * grid)
  s <- normal_node(0, mu = 0, tau = 0.01)
  p <- deterministic_node(~ plogis(s * x))
  y <- bernoulli_node(y_data, p = p, observed = TRUE)
  set.seed(16)
  fit <- run_model(s, p, y, iterations = 6000, burn = 500, adapt = 500)
  expect_identical(fit$updaters$update, "logistic_mode")
  # moved by the exact draws alone: no proposal was judged
  expect_true(is.na(fit$updaters$acceptance))
  expect_moments(fit$traces$s, m, sum(w * (grid - m)^2), label = "slope")
})

test_that("birthwt under flat priors agrees with glm()", {
  skip_if_not_installed("MASS")
  bw <- MASS::birthwt
  X <- model.matrix(~ age + lwt + smoke + ht + ui, bw)
  ref <- summary(glm(low ~ age + lwt + smoke + ht + ui, binomial,
                     bw))$coefficients
  b <- normal_node(rep(0, ncol(X)), mu = 0, tau = 1e-6)
  p <- logistic_node(X, b)
  y <- bernoulli_node(bw$low, p = p, observed = TRUE)
  set.seed(21)
  fit <- run_model(b, p, y, iterations = 8000, burn = 500, adapt = 500)
  expect_identical(fit$updaters$update, "logistic_mode")
  expect_gt(fit$updaters$acceptance, 0.65)
  # the posterior mean differs from the estimate by O(1 / n) (ht is rare
  # and skews its coefficient): a quarter of a standard error beside the
  # Monte Carlo error, and sds within 15% of glm's standard errors
  for (k in seq_len(ncol(X))) {
    d <- fit$traces$b[, k]
    mcse <- sd(d) / sqrt(coda::effectiveSize(d))
    expect_lt(abs(mean(d) - ref[k, 1]), 0.25 * ref[k, 2] + 4 * mcse,
              label = paste("birthwt", k, mean(d), ref[k, 1]))
    expect_lt(abs(sd(d) / ref[k, 2] - 1), 0.15, label = paste("sd", k))
  }
  # and the posterior itself, against JAGS within 4 combined MC errors
  skip_if_not_installed("rjags")
  rjags::load.module("glm", quiet = TRUE)
  jags <- rjags::jags.model(textConnection("model {
      for (i in 1:n) { y[i] ~ dbern(ilogit(inprod(X[i, ], b))) }
      for (j in 1:p) { b[j] ~ dnorm(0, 1.0E-6) }
    }"), data = list(y = bw$low, X = X, n = nrow(X), p = ncol(X)),
    inits = list(.RNG.name = "base::Mersenne-Twister", .RNG.seed = 6),
    quiet = TRUE)
  update(jags, 1000, progress.bar = "none")
  theirs <- as.matrix(rjags::coda.samples(jags, "b", 10000,
                                          progress.bar = "none")[[1]])
  for (k in seq_len(ncol(X))) {
    ours <- fit$traces$b[, k]
    se <- sqrt(var(ours) / coda::effectiveSize(ours) +
                 var(theirs[, k]) / coda::effectiveSize(theirs[, k]))
    expect_lt(abs(mean(ours) - mean(theirs[, k])), 4 * se,
              label = paste("against JAGS", k, mean(ours), mean(theirs[, k])))
  }
})
