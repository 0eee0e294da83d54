# The probit rule: normal coefficients behind pnorm() of an affine
# expression with binomial or Bernoulli data are drawn given
# truncated-normal latent variables; near misses keep their updates; the
# chains agree with quadrature and with glm() on real data.

plan_of <- function(...) {
  plan <- without_model_warnings(sweep_plan(...))
  stats::setNames(plan$update, plan$node)
}

test_that("pnorm() of affine expressions gets the probit update, in a block where columns are correlated", {
  set.seed(1)
  n <- 40
  x <- rnorm(n, 5, 1)
  X <- cbind(1, x)
  g <- factor(rep(1:4, 10))
  yb <- rbinom(n, 1, 0.5)
  b <- normal_node(c(0, 0), mu = 0, tau = 0.1)
  p <- deterministic_node(~ pnorm(X %*% b))
  y <- bernoulli_node(yb, p = p, observed = TRUE)
  expect_identical(plan_of(b, p, y)[["b"]], "probit")

  tau_u <- gamma_node(1, alpha = 1, beta = 1)
  u <- normal_node(rep(0, 4), mu = 0, tau = tau_u)
  q <- deterministic_node(~ pnorm(X %*% b + u[g]))
  z <- bernoulli_node(yb, p = q, observed = TRUE)
  plan <- without_model_warnings(sweep_plan(b, tau_u, u, q, z))
  updates <- stats::setNames(plan$update, plan$node)
  expect_identical(updates[c("b", "u", "tau_u")],
                   c(b = "probit", u = "probit", tau_u = "conjugate_gamma"))

  # an uncentred slope beside an intercept: one block led by b0
  b0 <- normal_node(0, mu = 0, tau = 0.1)
  b1 <- normal_node(0, mu = 0, tau = 0.1)
  trials <- rep(3, n)
  r <- deterministic_node(~ pnorm(b0 + b1 * x))
  k <- binomial_node(rbinom(n, 3, 0.5), n = trials, p = r, observed = TRUE)
  plan <- without_model_warnings(sweep_plan(b0, b1, r, k))
  expect_identical(plan$update, c("probit", "probit"))
  expect_match(plan$why[2], "in one block with 'b0'", fixed = TRUE)
  # centred, the columns are orthogonal: each is drawn alone
  xc <- x - mean(x)
  s <- deterministic_node(~ pnorm(b0 + b1 * xc))
  k2 <- binomial_node(rbinom(n, 3, 0.5), n = trials, p = s, observed = TRUE)
  plan <- without_model_warnings(sweep_plan(b0, b1, s, k2))
  expect_identical(plan$update, c("probit", "probit"))
  expect_false(any(grepl("one block", plan$why)))
})

test_that("near misses keep their updates, and the plan says why", {
  set.seed(2)
  n <- 30
  X <- cbind(1, rnorm(n))
  yb <- rbinom(n, 1, 0.5)
  cases <- list(
    "pnorm of a non-affine expression" = list(
      p = quote(deterministic_node(~ pnorm(exp(X %*% b)))),
      prior = quote(normal_node(c(0, 0), mu = 0, tau = 1)),
      why = "is not affine in 'b'"),
    # (a logit gets the Polya-Gamma update, tried first)
    "a complementary log-log link" = list(
      p = quote(deterministic_node(~ 1 - exp(-exp(X %*% b)))),
      prior = quote(normal_node(c(0, 0), mu = 0, tau = 1)),
      why = "not pnorm() of one expression"),
    "a coefficient that is not normal" = list(
      p = quote(deterministic_node(~ pnorm(X %*% b))),
      prior = quote(uniform_node(c(0, 0), lower = -5, upper = 5)),
      why = "it is not a normal node"),
    "data that are not counts" = list(
      p = quote(deterministic_node(~ pnorm(X %*% b))),
      prior = quote(normal_node(c(0, 0), mu = 0, tau = 1)),
      data = quote(normal_node(yb + 0.5, mu = p, tau = 1, observed = TRUE)),
      why = "not read by one binomial or Bernoulli node"),
    "trials that are a node" = list(
      p = quote(deterministic_node(~ pnorm(X %*% b))),
      prior = quote(normal_node(c(0, 0), mu = 0, tau = 1)),
      data = quote(binomial_node(yb, n = m, p = p, observed = TRUE)),
      why = "trials of its binomial child are not data")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    m <- poisson_node(rep(2, n), lambda = 2)
    b <- eval(case$prior)
    p <- eval(case$p)
    data <- if (is.null(case$data)) {
      quote(bernoulli_node(yb, p = p, observed = TRUE))
    } else case$data
    y <- eval(data)
    plan <- without_model_warnings(sweep_plan(m, b, p, y))
    row <- plan[plan$node == "b", ]
    expect_false(row$update == "probit", label = name)
    expect_match(row$why, case$why, fixed = TRUE, label = name)
  }
  # asked for where it does not apply: the reason, as an argument error
  b <- normal_node(c(0, 0), mu = 0, tau = 1)
  p <- deterministic_node(~ pnorm(exp(X %*% b)))
  y <- bernoulli_node(yb, p = p, observed = TRUE)
  expect_error(sweep_plan(b, p, y, updaters = list(b = "probit")),
               "cannot be updated by \"probit\": the inside of pnorm()",
               fixed = TRUE)
})

test_that("one and two coefficients agree with quadrature", {
  # one: a single intercept over Bernoulli data
  y_data <- c(1, 0, 1, 1, 0, 0, 1, 1)
  a <- normal_node(0, mu = 0.3, tau = 0.5)
  one <- rep(1, length(y_data))
  p <- deterministic_node(~ pnorm(a * one))
  y <- bernoulli_node(y_data, p = p, observed = TRUE)
  grid <- seq(-8, 8, by = 1e-3)
  lp <- vapply(grid, function(v) {
    sum(dbinom(y_data, 1, pnorm(v), log = TRUE)) + dnorm(v, 0.3, sqrt(2), log = TRUE)
  }, numeric(1))
  w <- exp(lp - max(lp))
  w <- w / sum(w)
  set.seed(3)
  fit <- run_model(a, p, y, iterations = 20000, progress = FALSE)
  expect_identical(fit$updaters$update, "probit")
  mean_a <- sum(w * grid)
  expect_moments(as.vector(fit$traces$a), mean_a, sum(w * (grid - mean_a)^2),
                 label = "a")

  # two: binomial counts over an uncentred predictor, written coefficient
  # by coefficient (one block), with a data offset inside pnorm()
  x <- c(1, 2.5, 3, 4.2, 5, 6.1)
  off <- c(0.2, -0.1, 0, 0.3, -0.2, 0.1)
  n_data <- c(2, 3, 1, 0, 2, 3)
  k_data <- c(0, 1, 1, 0, 2, 3)
  b0 <- normal_node(0, mu = 0, tau = 0.25)
  b1 <- normal_node(0, mu = 0.1, tau = 1)
  q <- deterministic_node(~ pnorm(b0 + b1 * x + off))
  k <- binomial_node(k_data, n = n_data, p = q, observed = TRUE)
  g0 <- seq(-7, 7, by = 0.02)
  g1 <- seq(-4, 4, by = 0.02)
  lp <- outer(g0, g1, Vectorize(function(u, v) {
    eta <- u + v * x + off
    sum(dbinom(k_data, n_data, pnorm(eta), log = TRUE)) -
      0.5 * (0.25 * u^2 + (v - 0.1)^2)
  }))
  w <- exp(lp - max(lp))
  w <- w / sum(w)
  m <- c(sum(w * g0), sum(t(w) * g1))
  v <- c(sum(w * (g0 - m[1])^2), sum(t(w) * (g1 - m[2])^2))
  set.seed(4)
  fit <- run_model(b0, b1, q, k, iterations = 20000, progress = FALSE)
  expect_identical(fit$updaters$update, c("probit", "probit"))
  expect_moments(as.vector(fit$traces$b0), m[1], v[1], label = "b0")
  expect_moments(as.vector(fit$traces$b1), m[2], v[2], label = "b1")
})

test_that("a probit regression of birthwt agrees with glm() under a flat-ish prior", {
  skip_if_not_installed("MASS")
  bw <- MASS::birthwt
  X <- model.matrix(~ lwt + smoke + ht + ui, data = bw)
  X[, "lwt"] <- X[, "lwt"] / 100
  ref <- glm(bw$low ~ X - 1, family = binomial("probit"))
  est <- unname(coef(ref))
  V <- unname(vcov(ref))
  # The posterior mean is not the maximum likelihood estimate (they differ
  # by O(1 / n), here several Monte Carlo errors): the exact mean by
  # importance sampling from a t around glm()'s fit, with its own error.
  set.seed(6)
  p <- length(est)
  S <- 1e5
  df <- 5
  Z <- matrix(rnorm(S * p), S) %*% chol(V)
  B <- sweep(Z / sqrt(rchisq(S, df) / df), 2, est, `+`)
  maha <- rowSums((sweep(B, 2, est) %*% solve(V)) * sweep(B, 2, est))
  log_q <- -(df + p) / 2 * log1p(maha / df)
  eta <- B %*% t(X)
  log_post <- as.vector(pnorm(eta, log.p = TRUE) %*% bw$low +
                          pnorm(-eta, log.p = TRUE) %*% (1 - bw$low)) -
    0.5 * 1e-4 * rowSums(B^2)
  w <- exp(log_post - log_q - max(log_post - log_q))
  w <- w / sum(w)
  exact <- colSums(w * B)
  exact_se <- sqrt(colSums(w^2 * sweep(B, 2, exact)^2))

  b <- normal_node(rep(0, p), mu = 0, tau = 1e-4)
  pr <- deterministic_node(~ pnorm(X %*% b))
  y <- bernoulli_node(bw$low, p = pr, observed = TRUE)
  set.seed(5)
  fit <- run_model(b, pr, y, chains = 2, iterations = 10000, burn = 1000,
                   progress = FALSE)
  expect_identical(fit$updaters$update, "probit")
  for (j in seq_len(p)) {
    d <- as.vector(fit$traces$b[, j])
    mcse <- sd(d) / sqrt(coda::effectiveSize(d))
    expect_lt(abs(mean(d) - exact[j]), 4 * sqrt(mcse^2 + exact_se[j]^2),
              label = paste(colnames(X)[j], mean(d), "vs", exact[j]))
    # glm()'s estimate is within 0.15 standard errors, and the
    # posterior sd is its standard error to O(1 / n)
    expect_lt(abs(mean(d) - est[j]), 0.15 * sqrt(V[j, j]), label = colnames(X)[j])
    expect_lt(abs(sd(d) / sqrt(V[j, j]) - 1), 0.1, label = colnames(X)[j])
  }
})

test_that("random effects inside pnorm() agree with JAGS", {
  skip_if_not_installed("rjags")
  set.seed(7)
  G <- 8
  g <- rep(seq_len(G), each = 12)
  x <- rnorm(length(g), 2, 1)
  X <- cbind(1, x)
  y_data <- rbinom(length(g), 1, pnorm(-0.5 + 0.4 * x + rnorm(G, 0, 0.7)[g]))
  b <- normal_node(c(0, 0), mu = 0, tau = 0.01)
  tau_u <- gamma_node(1, alpha = 2, beta = 1)
  u <- normal_node(rep(0, G), mu = 0, tau = tau_u)
  p <- deterministic_node(~ pnorm(X %*% b + u[g]))
  y <- bernoulli_node(y_data, p = p, observed = TRUE)
  set.seed(8)
  fit <- run_model(b, tau_u, u, p, y, iterations = 20000, burn = 1000,
                   progress = FALSE)
  expect_identical(fit$updaters$update,
                   c("probit", "conjugate_gamma", "probit"))
  rjags::load.module("glm", quiet = TRUE)
  jags <- rjags::jags.model(textConnection("model {
      for (i in 1:n) { y[i] ~ dbern(phi(b[1] + b[2] * x[i] + u[g[i]])) }
      for (k in 1:G) { u[k] ~ dnorm(0, tau_u) }
      for (j in 1:2) { b[j] ~ dnorm(0, 0.01) }
      tau_u ~ dgamma(2, 1)
    }"), data = list(y = y_data, x = x, g = g, n = length(g), G = G),
    inits = list(.RNG.name = "base::Mersenne-Twister", .RNG.seed = 9),
    quiet = TRUE)
  update(jags, 2000, progress.bar = "none")
  theirs <- as.matrix(rjags::coda.samples(jags, c("b", "tau_u", "u"), 20000,
                                          progress.bar = "none")[[1]])
  ours <- cbind(fit$traces$b, fit$traces$tau_u, fit$traces$u)
  colnames(ours) <- c("b[1]", "b[2]", "tau_u", sprintf("u[%d]", 1:G))
  mcse <- function(d) sd(d) / sqrt(coda::effectiveSize(d))
  for (name in colnames(ours)) {
    a <- as.vector(ours[, name])
    t <- theirs[, name]
    expect_lt(abs(mean(a) - mean(t)), 4 * sqrt(mcse(a)^2 + mcse(t)^2),
              label = paste(name, mean(a), "vs", mean(t)))
  }
})
