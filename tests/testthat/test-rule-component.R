# Mixture components read through an index node: means and precisions
# drawn from the observations each component holds, Dirichlet weights from
# the counts; and a mixture against JAGS.

test_that("component means and precisions match their conjugate posteriors given the assignments", {
  # the assignments observed: each component's posterior in closed form
  set.seed(41)
  z_data <- c(1, 2, 2, 1, 3, 2, 1, 2)
  y_data <- rnorm(8, c(-2, 1, 4)[z_data], 1)
  mu0 <- 0.5
  tau0 <- c(0.1, 0.5, 2)
  tau_y <- 1.5
  z <- categorical_node(z_data, p = c(1, 1, 1, 1) / 4, observed = TRUE)
  mu <- normal_node(c(0, 0, 0, 0), mu = mu0, tau = c(tau0, 1))
  mz <- deterministic_node(~ mu[z])
  y <- normal_node(y_data, mu = mz, tau = tau_y, observed = TRUE)
  set.seed(42)
  fit <- run_model(mu, z, mz, y, iterations = 8000, burn = 100, adapt = 100,
                   progress = FALSE)
  expect_identical(fit$updaters$update, "component")
  counts <- tabulate(z_data, 4)
  sums <- vapply(1:4, function(k) sum(y_data[z_data == k]), numeric(1))
  prec <- c(tau0, 1) + tau_y * counts
  post <- (c(tau0, 1) * mu0 + tau_y * sums) / prec
  for (k in 1:4) {  # component 4 holds nothing: its prior
    expect_moments(fit$traces$mu[, k], post[k], 1 / prec[k],
                   label = paste("mean", k))
  }

  # precisions per component, means known
  m <- c(-2, 1, 4)
  a <- 2
  b <- c(1, 0.5, 3)
  tk <- gamma_node(c(1, 1, 1), alpha = a, beta = b)
  z3 <- categorical_node(z_data, p = c(1, 1, 1) / 3, observed = TRUE)
  tz <- deterministic_node(~ tk[z3])
  y2 <- normal_node(y_data, mu = m[z_data], tau = tz, observed = TRUE)
  set.seed(43)
  fit <- run_model(tk, z3, tz, y2, iterations = 8000, burn = 100,
                   adapt = 100, progress = FALSE)
  expect_identical(fit$updaters$update, "component")
  ss <- vapply(1:3, function(k) {
    sum((y_data[z_data == k] - m[k])^2)
  }, numeric(1))
  for (k in 1:3) {
    g <- gamma_moments(a + tabulate(z_data, 3)[k] / 2, b[k] + ss[k] / 2)
    expect_moments(fit$traces$tk[, k], g$mean, g$var,
                   label = paste("precision", k))
  }
})

test_that("Dirichlet weights are drawn from the counts of their categorical children", {
  alpha <- c(1, 2, 0.5)
  z1 <- c(1, 3, 3, 2, 3, 1)
  z2 <- c(2, 2)
  w <- dirichlet_node(rep(1, 3) / 3, alpha = alpha)
  a <- categorical_node(z1, p = w, observed = TRUE)
  b <- categorical_node(z2, p = w, observed = TRUE)
  set.seed(44)
  fit <- run_model(w, a, b, iterations = 8000, burn = 100, adapt = 100,
                   progress = FALSE)
  expect_identical(fit$updaters$update, "dirichlet_counts")
  post <- alpha + tabulate(c(z1, z2), 3)
  for (k in 1:3) {
    bm <- beta_moments(post[k], sum(post) - post[k])
    expect_moments(fit$traces$w[, k], bm$mean, bm$var,
                   label = paste("weight", k))
  }
  expect_true(all(abs(rowSums(fit$traces$w) - 1) < 1e-12))
})

test_that("near misses keep their general updates", {
  z <- categorical_node(c(1, 2), p = c(0.5, 0.5))
  mu <- normal_node(c(0, 0), mu = 0, tau = 1)
  # the mean computed further from mu[z]: no plain component read
  e <- deterministic_node(~ exp(mu[z]))
  y <- poisson_node(c(1, 3), lambda = e, observed = TRUE)
  plan <- without_model_warnings(sweep_plan(mu, z, e, y))
  expect_false(plan$update[plan$node == "mu"] == "component")
  expect_match(plan$why[plan$node == "mu"], "not component: ")
  # a mean that also reads the node as its precision
  mz <- deterministic_node(~ mu[z])
  y2 <- normal_node(c(1, 3), mu = mz, tau = mz, observed = TRUE)
  plan <- without_model_warnings(sweep_plan(mu, z, mz, y2))
  expect_false(plan$update[plan$node == "mu"] == "component")
  # Dirichlet weights read through an expression
  w <- dirichlet_node(c(0.5, 0.5), alpha = c(1, 1))
  q <- deterministic_node(~ w * 1)
  zz <- categorical_node(c(1, 2), p = q, observed = TRUE)
  plan <- without_model_warnings(sweep_plan(w, q, zz))
  expect_identical(plan$update, "proposal")
})

test_that("a two-component mixture of the eruptions written with mu_k[z] agrees with JAGS", {
  skip_if_not_installed("rjags")
  y_data <- datasets::faithful$eruptions
  n <- length(y_data)
  start_z <- ifelse(y_data < 3, 1, 2)
  w <- dirichlet_node(c(0.5, 0.5), alpha = c(1, 1))
  mu_k <- normal_node(c(2, 4), mu = 3, tau = 0.1)
  tau_k <- gamma_node(c(1, 1), alpha = 1, beta = 1)
  z <- categorical_node(start_z, p = w)
  m_z <- deterministic_node(~ mu_k[z])
  t_z <- deterministic_node(~ tau_k[z])
  y <- normal_node(y_data, mu = m_z, tau = t_z, observed = TRUE)
  set.seed(45)
  fit <- run_model(w, mu_k, tau_k, z, m_z, t_z, y, iterations = 10000,
                   burn = 1000, adapt = 500, progress = FALSE)
  expect_identical(fit$updaters$update,
                   c("dirichlet_counts", "component", "component",
                     "categorical"))
  ours <- summary(fit, nodes = c("mu_k", "tau_k", "w"))

  rjags::load.module("glm", quiet = TRUE)
  model <- "model {
    for (i in 1:N) { z[i] ~ dcat(w); y[i] ~ dnorm(mu[z[i]], tau[z[i]]) }
    w ~ ddirch(c(1, 1))
    for (k in 1:2) { mu[k] ~ dnorm(3, 0.1); tau[k] ~ dgamma(1, 1) }
  }"
  jags <- rjags::jags.model(textConnection(model),
                            data = list(y = y_data, N = n),
                            inits = list(mu = c(2, 4), tau = c(1, 1),
                                         z = start_z,
                                         .RNG.name = "base::Mersenne-Twister",
                                         .RNG.seed = 2),
                            quiet = TRUE)
  update(jags, 1000, progress.bar = "none")
  draws <- rjags::coda.samples(jags, c("mu", "tau", "w"), 10000,
                               progress.bar = "none")
  theirs <- summary(draws)$statistics
  rownames(theirs) <- sub("^tau", "tau_k", sub("^mu", "mu_k", rownames(theirs)))
  theirs <- theirs[rownames(ours), ]
  tolerance <- 4 * sqrt(ours$mcse^2 + theirs[, "Time-series SE"]^2)
  expect_true(all(abs(ours$mean - theirs[, "Mean"]) < tolerance),
              info = paste(rownames(ours), format(ours$mean),
                           format(theirs[, "Mean"]), collapse = "; "))
  # well apart: no label switching in either chain
  expect_true(all(fit$traces$mu_k[, 1] < fit$traces$mu_k[, 2]))
})
