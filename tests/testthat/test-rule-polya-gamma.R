# The Polya-Gamma update through an expression plogis(<affine in normal
# nodes>): which models get it (and the near misses that keep their old
# updates), against quadrature, glm() and JAGS.

# Runs code with the mode-fitted logistic block out of the plan, so that
# the Polya-Gamma block it would take first is chosen.
without_logistic_block <- function(code) {
  old <- get("logistic_block_limit", envir = asNamespace("tessel"))
  utils::assignInNamespace("logistic_block_limit", 0, "tessel")
  on.exit(utils::assignInNamespace("logistic_block_limit", old, "tessel"))
  force(code)
}

chosen_updates <- function(...) {
  fit <- run_model(..., iterations = 1, burn = 0, adapt = 0)
  stats::setNames(fit$updaters$update, fit$updaters$node)
}

test_that("normal nodes behind an affine logit share the Polya-Gamma update; near misses keep theirs", {
  set.seed(1)
  x <- rnorm(12)
  g <- factor(rep(1:3, 4))
  X <- cbind(1, x)
  y_data <- rbinom(12, 1, 0.5)
  cases <- list(
    "intercept and slope" = list(function() {
      b0 <- normal_node(0, mu = 0, tau = 0.1)
      b1 <- normal_node(0, mu = 0, tau = 0.1)
      p <- deterministic_node(~ plogis(b0 + b1 * x))
      y <- bernoulli_node(y_data, p = p, observed = TRUE)
      chosen_updates(b0, b1, p, y)
    }, c(b0 = "logistic_block", b1 = "logistic_block")),
    "intercept and slope, no mode-fitted block" = list(function() {
      b0 <- normal_node(0, mu = 0, tau = 0.1)
      b1 <- normal_node(0, mu = 0, tau = 0.1)
      p <- deterministic_node(~ plogis(b0 + b1 * x))
      y <- bernoulli_node(y_data, p = p, observed = TRUE)
      without_logistic_block(chosen_updates(b0, b1, p, y))
    }, c(b0 = "polya_gamma", b1 = "polya_gamma")),
    "coefficients and random effects" = list(function() {
      b <- normal_node(c(0, 0), mu = 0, tau = 0.1)
      tau_u <- gamma_node(1, alpha = 1, beta = 1)
      u <- normal_node(rep(0, 3), mu = 0, tau = tau_u)
      p <- deterministic_node(~ plogis(X %*% b + u[g]))
      y <- bernoulli_node(y_data, p = p, observed = TRUE)
      without_logistic_block(chosen_updates(b, tau_u, u, p, y))
    }, c(b = "polya_gamma", tau_u = "conjugate_gamma", u = "polya_gamma")),
    "not affine: a product of the node with itself" = list(function() {
      b1 <- normal_node(0, mu = 0, tau = 0.1)
      p <- deterministic_node(~ plogis(b1 * b1 * x))
      y <- bernoulli_node(y_data, p = p, observed = TRUE)
      chosen_updates(b1, p, y)
    }, c(b1 = "slice")),
    "not a logit: the probit link" = list(function() {
      b1 <- normal_node(0, mu = 0, tau = 0.1)
      p <- deterministic_node(~ pnorm(b1 * x))
      y <- bernoulli_node(y_data, p = p, observed = TRUE)
      chosen_updates(b1, p, y)
    }, c(b1 = "probit")),
    "a member with a prior that is not normal" = list(function() {
      b0 <- normal_node(0, mu = 0, tau = 0.1)
      b1 <- uniform_node(0, lower = -5, upper = 5)
      p <- deterministic_node(~ plogis(b0 + b1 * x))
      y <- bernoulli_node(y_data, p = p, observed = TRUE)
      chosen_updates(b0, b1, p, y)
    }, c(b0 = "slice", b1 = "slice")),
    "a coefficient that is a node" = list(function() {
      b0 <- normal_node(0, mu = 0, tau = 0.1)
      s <- gamma_node(1, alpha = 2, beta = 2)
      p <- deterministic_node(~ plogis(b0 * s))
      y <- bernoulli_node(y_data, p = p, observed = TRUE)
      chosen_updates(b0, s, p, y)
    }, c(b0 = "slice", s = "slice"))
  )
  for (name in names(cases)) {
    expect_identical(cases[[name]][[1]](), cases[[name]][[2]], label = name)
  }
})

test_that("an intercept and a slope through plogis() match quadrature", {
  set.seed(11)
  n <- 120
  x <- rnorm(n, 3, 1)  # uncentred: intercept and slope strongly correlated
  y_data <- rbinom(n, 1, plogis(-2 + 0.8 * x))
  g1 <- seq(-6, 2, length.out = 241)
  g2 <- seq(-0.6, 2.2, length.out = 241)
  lp <- outer(g1, g2, Vectorize(function(a, b) {
    eta <- a + b * x
    sum(y_data * eta - log1p(exp(eta))) - 0.5 * 0.01 * (a^2 + b^2)
  }))
  w <- exp(lp - max(lp))
  w <- w / sum(w)
  m <- c(sum(w * g1), sum(t(w) * g2))
  v <- c(sum(w * (g1 - m[1])^2), sum(t(w) * (g2 - m[2])^2))
  b0 <- normal_node(0, mu = 0, tau = 0.01)
  b1 <- normal_node(0, mu = 0, tau = 0.01)
  p <- deterministic_node(~ plogis(b0 + b1 * x))
  y <- bernoulli_node(y_data, p = p, observed = TRUE)
  # the Polya-Gamma block and the mode-fitted one (the default)
  for (kind in c("polya_gamma", "logistic_block")) {
    set.seed(12)
    run <- function() {
      run_model(b0, b1, p, y, iterations = 5000, burn = 500, adapt = 500)
    }
    fit <- if (kind == "polya_gamma") without_logistic_block(run()) else run()
    expect_identical(fit$updaters$update, c(kind, kind))
    expect_moments(fit$traces$b0, m[1], v[1], label = paste(kind, "b0"))
    expect_moments(fit$traces$b1, m[2], v[2], label = paste(kind, "b1"))
    # drawn as one block, the uncentred pair still mixes
    expect_gt(min(coda::effectiveSize(cbind(fit$traces$b0, fit$traces$b1))),
              1000)
  }
})

test_that("one coefficient with binomial counts and a data offset matches quadrature", {
  set.seed(13)
  n <- 30
  trials <- sample(1:8, n, replace = TRUE)
  off <- rnorm(n, 0, 0.5)
  counts <- rbinom(n, trials, plogis(0.4 + off))
  grid <- seq(-1.5, 2, length.out = 4001)
  lp <- vapply(grid, function(a) {
    eta <- a + off
    sum(counts * eta - trials * log1p(exp(eta))) - 0.5 * a^2
  }, numeric(1))
  w <- exp(lp - max(lp))
  w <- w / sum(w)
  m <- sum(w * grid)
  v <- sum(w * (grid - m)^2)
  a <- normal_node(0, mu = 0, tau = 1)
  p <- deterministic_node(~ plogis(2 * (a / 2) + off))
  y <- binomial_node(counts, n = trials, p = p, observed = TRUE)
  set.seed(14)
  fit <- run_model(a, p, y, iterations = 6000, burn = 500, adapt = 500,
                   updaters = list(a = "polya_gamma"))
  expect_identical(fit$updaters$update, "polya_gamma")
  expect_moments(fit$traces$a, m, v, label = "a")
})

# Flat-ish priors: the posterior is near the likelihood's normal
# approximation, whose centre and scale glm() gives; the posterior mean
# differs from the estimate by the law's skewness, O(1 / n): `allow`
# standard errors beside the Monte Carlo error (a quarter for birthwt,
# whose rare predictors such as ht skew the posterior by about 0.2).
expect_near_glm <- function(draws, est, se, label, allow) {
  for (k in seq_along(est)) {
    d <- draws[, k]
    mcse <- sd(d) / sqrt(coda::effectiveSize(d))
    expect_lt(abs(mean(d) - est[k]), allow * se[k] + 4 * mcse,
              label = paste(label, k, mean(d), est[k]))
    expect_lt(abs(sd(d) / se[k] - 1), 0.15, label = paste(label, "sd", k))
  }
}

test_that("birthwt and cbpp regressions through plogis() agree with glm(), birthwt with JAGS", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("lme4")
  bw <- MASS::birthwt
  X <- model.matrix(~ age + lwt + factor(race) + smoke + ptl + ht + ui, bw)
  ref <- summary(glm(low ~ age + lwt + factor(race) + smoke + ptl + ht + ui,
                     binomial, bw))$coefficients
  Z <- X[, -1]
  b0 <- normal_node(0, mu = 0, tau = 1e-6)
  b <- normal_node(rep(0, ncol(Z)), mu = 0, tau = 1e-6)
  p <- deterministic_node(~ plogis(b0 + Z %*% b))
  y <- bernoulli_node(bw$low, p = p, observed = TRUE)
  set.seed(21)
  fit <- without_logistic_block(
    run_model(b0, b, p, y, iterations = 8000, burn = 500, adapt = 500))
  expect_identical(fit$updaters$update, c("polya_gamma", "polya_gamma"))
  ours <- cbind(fit$traces$b0, fit$traces$b)
  expect_near_glm(ours, ref[, 1], ref[, 2], "birthwt", allow = 0.25)
  if (requireNamespace("rjags", quietly = TRUE)) {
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
      se <- sqrt(var(ours[, k]) / coda::effectiveSize(ours[, k]) +
                   var(theirs[, k]) / coda::effectiveSize(theirs[, k]))
      expect_lt(abs(mean(ours[, k]) - mean(theirs[, k])), 4 * se,
                label = paste("birthwt against JAGS", k, mean(ours[, k]),
                              mean(theirs[, k])))
    }
  }

  cbpp <- lme4::cbpp
  W <- model.matrix(~ period, cbpp)
  ref <- summary(glm(cbind(incidence, size - incidence) ~ period, binomial,
                     cbpp))$coefficients
  b <- normal_node(rep(0, 4), mu = 0, tau = 1e-6)
  p <- deterministic_node(~ plogis(W %*% b))
  y <- binomial_node(cbpp$incidence, n = cbpp$size, p = p, observed = TRUE)
  set.seed(22)
  fit <- run_model(b, p, y, iterations = 8000, burn = 500, adapt = 500,
                   updaters = list(b = "polya_gamma"))
  expect_identical(fit$updaters$update, "polya_gamma")
  expect_near_glm(fit$traces$b, ref[, 1], ref[, 2], "cbpp", allow = 0.1)
})

test_that("cbpp with herd effects through plogis() agrees with JAGS", {
  skip_if_not_installed("rjags")
  skip_if_not_installed("lme4")
  cbpp <- lme4::cbpp
  W <- model.matrix(~ period, cbpp)
  herd <- cbpp$herd
  model <- "model {
    for (i in 1:N) {
      r[i] ~ dbin(ilogit(inprod(W[i, ], b) + u[herd[i]]), n[i])
    }
    for (k in 1:4) { b[k] ~ dnorm(0, 0.01) }
    for (h in 1:H) { u[h] ~ dnorm(0, tau) }
    tau ~ dgamma(1, 1)
  }"
  rjags::load.module("glm", quiet = TRUE)
  jags <- rjags::jags.model(
    textConnection(model),
    data = list(r = cbpp$incidence, n = cbpp$size, W = W,
                herd = as.integer(herd), N = nrow(cbpp), H = nlevels(herd)),
    inits = list(.RNG.name = "base::Mersenne-Twister", .RNG.seed = 5),
    quiet = TRUE)
  update(jags, 2000, progress.bar = "none")
  theirs <- as.matrix(rjags::coda.samples(jags, c("b", "u", "tau"), 20000,
                                          progress.bar = "none")[[1]])
  b <- normal_node(rep(0, 4), mu = 0, tau = 0.01)
  tau <- gamma_node(1, alpha = 1, beta = 1)
  u <- normal_node(rep(0, nlevels(herd)), mu = 0, tau = tau)
  p <- deterministic_node(~ plogis(W %*% b + u[herd]))
  y <- binomial_node(cbpp$incidence, n = cbpp$size, p = p, observed = TRUE)
  # the Polya-Gamma block and the mode-fitted one (the default), which
  # takes elliptical slice steps as the effects' precision moves
  for (kind in c("polya_gamma", "logistic_block")) {
    set.seed(23)
    run <- function() {
      run_model(b, tau, u, p, y, iterations = 10000, burn = 1000,
                adapt = 500)
    }
    fit <- if (kind == "polya_gamma") without_logistic_block(run()) else run()
    expect_identical(fit$updaters$update, c(kind, "conjugate_gamma", kind))
    ours <- cbind(fit$traces$b, fit$traces$u, log(fit$traces$tau))
    cols <- c(sprintf("b[%d]", 1:4), sprintf("u[%d]", c(1, 8)), "tau")
    mine <- c(1:4, 4 + c(1, 8), ncol(ours))
    for (k in seq_along(cols)) {
      a <- ours[, mine[k]]
      z <- if (cols[k] == "tau") log(theirs[, "tau"]) else theirs[, cols[k]]
      se <- sqrt(var(a) / coda::effectiveSize(a) + var(z) / coda::effectiveSize(z))
      expect_lt(abs(mean(a) - mean(z)), 4 * se,
                label = paste(kind, cols[k], mean(a), mean(z)))
    }
  }
})

test_that("many group effects drawn element by element beside an intercept agree with JAGS", {
  skip_if_not_installed("rjags")
  set.seed(31)
  G <- 60  # past the size drawn as one block
  g <- factor(rep(seq_len(G), each = 3))
  trials <- sample(5:20, 3 * G, replace = TRUE)
  counts <- rbinom(3 * G, trials, plogis(-0.7 + rnorm(G, 0, 0.8)[g]))
  model <- "model {
    for (i in 1:N) { r[i] ~ dbin(ilogit(a + u[g[i]]), n[i]) }
    a ~ dnorm(0, 0.01)
    for (h in 1:G) { u[h] ~ dnorm(0, tau) }
    tau ~ dgamma(1, 1)
  }"
  rjags::load.module("glm", quiet = TRUE)
  jags <- rjags::jags.model(
    textConnection(model),
    data = list(r = counts, n = trials, g = as.integer(g), N = 3 * G, G = G),
    inits = list(.RNG.name = "base::Mersenne-Twister", .RNG.seed = 7),
    quiet = TRUE)
  update(jags, 2000, progress.bar = "none")
  theirs <- as.matrix(rjags::coda.samples(jags, c("a", "u", "tau"), 20000,
                                          progress.bar = "none")[[1]])
  a <- normal_node(0, mu = 0, tau = 0.01)
  tau <- gamma_node(1, alpha = 1, beta = 1)
  u <- normal_node(rep(0, G), mu = 0, tau = tau)
  p <- deterministic_node(~ plogis(a + u[g]))
  r <- binomial_node(counts, n = trials, p = p, observed = TRUE)
  set.seed(32)
  fit <- run_model(a, tau, u, p, r, iterations = 10000, burn = 1000,
                   adapt = 500)
  expect_identical(fit$updaters$update,
                   c("polya_gamma", "conjugate_gamma", "polya_gamma"))
  ours <- list(a = fit$traces$a, "u[1]" = fit$traces$u[, 1],
               "u[30]" = fit$traces$u[, 30], tau = log(fit$traces$tau))
  for (name in names(ours)) {
    z <- if (name == "tau") log(theirs[, "tau"]) else theirs[, name]
    x <- ours[[name]]
    se <- sqrt(var(x) / coda::effectiveSize(x) + var(z) / coda::effectiveSize(z))
    expect_lt(abs(mean(x) - mean(z)), 4 * se,
              label = paste(name, mean(x), mean(z)))
  }
})

test_that("a node that reports a member on another scale neither breaks the block nor goes stale", {
  set.seed(21)
  g <- rep(1:6, each = 8)
  x <- rnorm(48)
  y_data <- rbinom(48, 1, plogis(0.3 + x + rnorm(6)[g]))
  X <- cbind(1, x)
  to_user <- matrix(c(1, 0, -0.5, 1), 2)
  u <- normal_node(numeric(6), mu = 0, tau = 1)
  b <- normal_node(c(0, 0), mu = 0, tau = 0.1)
  beta <- deterministic_node(~ c(to_user %*% b))
  p <- deterministic_node(~ plogis(X %*% b + u[g]))
  y <- bernoulli_node(y_data, p = p, observed = TRUE)
  # u comes first, so it leads the block that also draws b
  fit <- run_model(u, b, beta, p, y, iterations = 200, burn = 10,
                   adapt = 100, monitor = c("b", "beta"))
  expect_identical(unique(fit$updaters$update), "polya_gamma")
  expect_equal(fit$traces$beta, fit$traces$b %*% t(to_user))
})
