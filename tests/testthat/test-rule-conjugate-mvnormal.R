# Exact draws of multivariate normal rows: under a grouped predictor over
# data, and as the mean of multivariate normal children (for a
# multivariate normal or a normal node), against their closed forms; near
# misses that must not get them; sleepstudy's correlated random effects
# against JAGS.

test_that("rows under a grouped predictor or an affine expression are drawn from each row's exact posterior", {
  set.seed(3)
  G <- 3
  g <- rep(1:G, times = c(4, 6, 5))
  x <- rnorm(length(g), 5, 2)
  X <- cbind(1, x)
  y <- 1 + 0.5 * x + rnorm(length(g), 0, 0.8)
  mu0 <- c(0.5, -0.2)
  T0 <- matrix(c(0.8, 0.3, 0.3, 2), 2)
  tau_y <- 1.5
  means <- list(
    grouped = function(B) linear_grouped_node(X, B, g),
    # the rows of B in the other order: coefficients per component
    affine = function(B) deterministic_node(~ B[g, 2] * x + B[g, 1]))
  for (form in names(means)) {
    B <- mvnormal_node(matrix(0, G, 2), mu = mu0, tau = T0)
    eta <- means[[form]](B)
    yy <- normal_node(y, mu = eta, tau = tau_y, observed = TRUE)
    expect_identical(sweep_plan(B, eta, yy)$update, "conjugate_mvnormal",
                     label = form)
    set.seed(4)
    fit <- run_model(B, eta, yy, iterations = 20000, burn = 0, adapt = 0,
                     progress = FALSE, monitor = "B")
    expect_identical(fit$updaters$update, "conjugate_mvnormal", label = form)
    draws <- matrix(as.numeric(fit$traces$B), nrow = 20000)
    for (k in 1:G) {
      Xg <- X[g == k, , drop = FALSE]
      Q <- T0 + tau_y * crossprod(Xg)
      mean <- solve(Q, T0 %*% mu0 + tau_y * crossprod(Xg, y[g == k]))
      cov <- solve(Q)
      for (c in 1:2) {
        expect_moments(draws[, k + G * (c - 1)], mean[c], cov[c, c],
                       label = sprintf("%s B[%d, %d]", form, k, c))
      }
      # the correlation within the row
      s <- draws[, k] + draws[, k + G]
      expect_moments(s, sum(mean), sum(cov),
                     label = sprintf("%s row %d sum", form, k))
    }
  }
})

test_that("a mean of multivariate normal children is drawn exactly, normal or multivariate", {
  set.seed(5)
  Tc <- matrix(c(2, -0.5, -0.5, 1), 2)
  y <- draw_mvnormal(7, c(1, 2), solve(Tc))
  mu0 <- c(0, 1)
  cases <- list(
    mvnormal = list(prior = matrix(c(0.1, 0.02, 0.02, 0.2), 2),
                    node = function(p) mvnormal_node(c(0, 0), mu = mu0, tau = p)),
    normal = list(prior = diag(c(0.1, 0.2)),
                  node = function(p) normal_node(c(0, 0), mu = mu0,
                                                 tau = diag(p))))
  for (name in names(cases)) {
    case <- cases[[name]]
    m <- case$node(case$prior)
    yy <- mvnormal_node(y, mu = m, tau = Tc, observed = TRUE)
    set.seed(6)
    fit <- run_model(m, yy, iterations = 20000, burn = 0, adapt = 0,
                     progress = FALSE)
    expect_identical(fit$updaters$update, "conjugate_mvnormal", label = name)
    Q <- case$prior + nrow(y) * Tc
    mean <- solve(Q, case$prior %*% mu0 + Tc %*% colSums(y))
    cov <- solve(Q)
    draws <- fit$traces$m
    for (c in 1:2) {
      expect_moments(draws[, c], mean[c], cov[c, c],
                     label = sprintf("%s m[%d]", name, c))
    }
  }
})

test_that("near misses keep their general update and say why", {
  why_of <- function(plan, node) plan$why[plan$node == node]
  X <- cbind(1, c(1, 2, 3, 4))
  g <- c(1, 1, 2, 2)
  y <- c(1, 2, 2, 3)
  cases <- list(
    # the rows read through an R function: not linear in them
    "nonlinear read" = function() {
      B <- mvnormal_node(matrix(0, 2, 2), mu = 0, tau = diag(2))
      eta <- deterministic_node(function(b) exp(b[g, 1]) + b[g, 2] * X[, 2], B)
      yy <- normal_node(y, mu = eta, tau = 1, observed = TRUE)
      list(plan = sweep_plan(B, eta, yy), node = "B")
    },
    # X a free node: a coefficient that is not data
    "non-data coefficient" = function() {
      Z <- normal_node(X, mu = 0, tau = 1)
      B <- mvnormal_node(matrix(0, 2, 2), mu = 0, tau = diag(2))
      eta <- linear_grouped_node(Z, B, g)
      yy <- normal_node(y, mu = eta, tau = 1, observed = TRUE)
      list(plan = sweep_plan(Z, B, eta, yy), node = "B")
    },
    # one element of the mean reads two rows of the node
    "two rows in one element" = function() {
      h <- c(2, 2, 1, 1)
      B <- mvnormal_node(matrix(0, 2, 2), mu = 0, tau = diag(2))
      eta <- deterministic_node(~ B[g, 1] + B[h, 2] * X[, 2])
      yy <- normal_node(y, mu = eta, tau = 1, observed = TRUE)
      list(plan = sweep_plan(B, eta, yy), node = "B")
    },
    # the children's mean is twice the node
    "mean through an expression" = function() {
      m <- mvnormal_node(c(0, 0), mu = 0, tau = diag(2))
      twice <- deterministic_node(~ 2 * m)
      yy <- mvnormal_node(matrix(1, 3, 2), mu = twice, tau = diag(2),
                          observed = TRUE)
      list(plan = sweep_plan(m, twice, yy), node = "m")
    },
    # the node is also the children's precision's source
    "mean and precision" = function() {
      m <- normal_node(c(1, 1), mu = 0, tau = 1)
      p <- deterministic_node(function(a) diag(exp(a)), m)
      yy <- mvnormal_node(matrix(1, 3, 2), mu = m, tau = p, observed = TRUE)
      list(plan = sweep_plan(m, p, yy), node = "m")
    })
  for (name in names(cases)) {
    got <- cases[[name]]()
    update <- got$plan$update[got$plan$node == got$node]
    expect_false(update %in% c("conjugate_mvnormal", "conjugate_normal"),
                 label = name)
    expect_match(why_of(got$plan, got$node), "conjugate_mvnormal: its children",
                 fixed = TRUE, label = name)
  }
})

test_that("sleepstudy's correlated random effects agree with JAGS", {
  skip_if_not_installed("rjags")
  skip_if_not_installed("lme4")
  d <- lme4::sleepstudy
  G <- nlevels(d$Subject)
  R <- diag(c(500, 25))
  start <- matrix(c(250, 10), G, 2, byrow = TRUE)
  mu_B <- normal_node(c(250, 10), mu = 0, tau = 1e-6)
  Omega <- wishart_node(diag(2) / 100, R = R, df = 3)
  B <- mvnormal_node(start, mu = mu_B, tau = Omega)
  eta <- linear_grouped_node(cbind(1, d$Days), B, d$Subject)
  tau_y <- gamma_node(1 / 600, alpha = 1e-3, beta = 1e-3)
  y <- normal_node(d$Reaction, mu = eta, tau = tau_y, observed = TRUE)
  set.seed(7)
  fit <- run_model(mu_B, Omega, B, eta, tau_y, y, iterations = 10000,
                   burn = 1000, adapt = 1000, progress = FALSE)
  expect_identical(fit$updaters$update,
                   c("conjugate_mvnormal", "conjugate_wishart",
                     "conjugate_mvnormal", "conjugate_gamma"))
  ours <- cbind(fit$traces$mu_B, matrix(fit$traces$Omega, ncol = 4)[, c(1, 2, 4)],
                fit$traces$tau_y)
  rjags::load.module("glm", quiet = TRUE)
  model <- rjags::jags.model(textConnection("model {
      for (i in 1:n) { y[i] ~ dnorm(B[g[i], 1] + B[g[i], 2] * x[i], tau_y) }
      for (k in 1:K) { B[k, 1:2] ~ dmnorm(mu_B, Omega) }
      mu_B[1] ~ dnorm(0, 1.0E-6)
      mu_B[2] ~ dnorm(0, 1.0E-6)
      Omega ~ dwish(R, 3)
      tau_y ~ dgamma(1.0E-3, 1.0E-3)
    }"), data = list(y = d$Reaction, x = d$Days, g = as.integer(d$Subject),
                     n = nrow(d), K = G, R = R),
    inits = list(mu_B = c(250, 10), Omega = diag(2) / 100, B = start,
                 tau_y = 1 / 600, .RNG.name = "base::Mersenne-Twister",
                 .RNG.seed = 7),
    n.chains = 1, n.adapt = 1000, quiet = TRUE)
  update(model, 1000, progress.bar = "none")
  s <- rjags::coda.samples(model, c("mu_B", "Omega", "tau_y"), 10000,
                           progress.bar = "none")[[1]]
  theirs <- cbind(s[, c("mu_B[1]", "mu_B[2]", "Omega[1,1]", "Omega[2,1]",
                        "Omega[2,2]")], s[, "tau_y"])
  mcse <- function(m) apply(m, 2, sd) / sqrt(coda::effectiveSize(coda::mcmc(m)))
  z <- (colMeans(ours) - colMeans(theirs)) /
    sqrt(mcse(ours)^2 + mcse(theirs)^2)
  expect_true(all(abs(z) < 4), label = paste(format(z, digits = 3),
                                             collapse = " "))
})
