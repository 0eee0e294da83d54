# The sweep through expression nodes: which update each node gets, exact
# draws through affine means, element-wise steps through indexing.

updates_of <- function(...) {
  fit <- run_model(..., iterations = 2, burn = 0, adapt = 0)
  stats::setNames(fit$updaters$update, fit$updaters$node)
}

test_that("the detection table: affine means are exact, near misses fall back", {
  set.seed(1)
  g <- rep(1:4, each = 3)
  x <- rnorm(12)
  X <- cbind(1, x)
  offset <- rnorm(12)
  y_data <- rnorm(12)
  # one row per case: the mean's expression, and the update of a
  cases <- list(
    list(mean = ~ a[g] + b[g] * x, update = "conjugate_normal"),
    list(mean = ~ b[g] * x + a[g] - 3, update = "conjugate_normal"),
    list(mean = ~ 2 * (a[g] - mean(x)) / 4, update = "conjugate_normal"),
    list(mean = ~ cbind(a, b)[g, 1] + x, update = "conjugate_normal"),
    # near misses
    list(mean = ~ x / a[g], update = "elementwise"),
    list(mean = ~ a[g] * a[g], update = "elementwise"),
    list(mean = ~ a[g] * b[g], update = "elementwise"),
    list(mean = ~ exp(a[g]) + x, update = "elementwise"),
    list(mean = ~ a[g]^2, update = "elementwise"),
    # coupled rows: still affine, one system over all of a
    list(mean = ~ a[g] + sum(a) * x, update = "conjugate_normal"),
    list(mean = ~ exp(a[g] + mean(a)), update = "block")
  )
  for (case in cases) {
    a <- normal_node(rep(0.5, 4), mu = 0, tau = 1)
    b <- normal_node(rep(0.5, 4), mu = 0, tau = 1)
    tau <- gamma_node(1, alpha = 1, beta = 1)
    m <- deterministic_node(case$mean)
    y <- normal_node(y_data, mu = m, tau = tau, observed = TRUE)
    got <- updates_of(a, b, tau, m, y)
    expect_identical(got[["a"]], case$update,
                     label = deparse(case$mean[[2]]))
    expect_identical(got[["tau"]], "conjugate_gamma",
                     label = deparse(case$mean[[2]]))
  }
  # X %*% b plus an offset: one coupled system
  b <- normal_node(c(0, 0), mu = 0, tau = 1e-4)
  tau <- gamma_node(1, alpha = 1, beta = 1)
  m <- deterministic_node(~ X %*% b + offset)
  y <- normal_node(y_data, mu = m, tau = tau, observed = TRUE)
  expect_identical(updates_of(b, tau, m, y)[["b"]], "conjugate_normal")
  # a precision that depends on the node
  b <- normal_node(c(0, 0), mu = 0, tau = 1e-4)
  m <- deterministic_node(~ X %*% b)
  prec <- deterministic_node(~ exp(b[1]) + 0 * x)
  y <- normal_node(y_data, mu = m, tau = prec, observed = TRUE)
  expect_false(updates_of(b, m, prec, y)[["b"]] == "conjugate_normal")
  # X that is a node, not data
  Xn <- normal_node(X, mu = 0, tau = 1, observed = TRUE)
  b <- normal_node(c(0, 0), mu = 0, tau = 1e-4)
  m <- deterministic_node(~ Xn %*% b)
  y <- normal_node(y_data, mu = m, tau = 1, observed = TRUE)
  expect_false(updates_of(b, m, y)[["b"]] == "conjugate_normal")
  # hyper-parameters of an expression-indexed node, and 1 / sigma^2
  a_c <- normal_node(0, mu = 0, tau = 1e-4)
  tau_a <- gamma_node(1, alpha = 1, beta = 1)
  sigma <- uniform_node(1, lower = 0, upper = 10)
  prec <- deterministic_node(~ 1 / sigma^2)
  a <- normal_node(rep(0, 4), mu = a_c, tau = tau_a)
  m <- deterministic_node(~ a[g] + x)
  y <- normal_node(y_data, mu = m, tau = prec, observed = TRUE)
  got <- updates_of(a_c, tau_a, sigma, prec, a, m, y)
  expect_identical(unname(got[c("a_c", "tau_a", "sigma", "a")]),
                   c("conjugate_normal", "conjugate_gamma", "slice",
                     "conjugate_normal"))
})

test_that("coefficients written one by one are drawn in one block", {
  # alpha + beta * year with years near 2000: one at a time the two draws
  # are correlated almost -1; together they are the exact Gaussian, known
  # in closed form for a known precision
  set.seed(3)
  n <- 30
  year <- 1990 + runif(n, 0, 20)
  y_data <- 3 + 0.2 * (year - 2000) + rnorm(n, sd = 0.5)
  A <- cbind(1, year)
  Q <- diag(c(1e-6, 1e-4)) + 4 * crossprod(A)
  cov <- solve(Q)
  m <- drop(cov %*% (4 * crossprod(A, y_data)))
  alpha <- normal_node(0, mu = 0, tau = 1e-6)
  beta <- normal_node(0, mu = 0, tau = 1e-4)
  mu <- deterministic_node(~ alpha + beta * year)
  y <- normal_node(y_data, mu = mu, tau = 4, observed = TRUE)
  plan <- sweep_plan(alpha, beta, mu, y)
  expect_identical(plan$update, c("conjugate_normal", "conjugate_normal"))
  expect_match(plan$why[1], "in one block with 'beta'", fixed = TRUE)
  expect_match(plan$why[2], "in one block with 'alpha'", fixed = TRUE)
  set.seed(4)
  fit <- run_model(alpha, beta, mu, y, iterations = 3000, burn = 100,
                   adapt = 100)
  draws <- cbind(fit$traces$alpha, fit$traces$beta)
  for (k in 1:2) {
    expect_moments(draws[, k], m[k], cov[k, k], label = c("alpha", "beta")[k])
  }
  expect_within_mcse((draws[, 1] - m[1]) * (draws[, 2] - m[2]), cov[1, 2],
                     label = "covariance")
  # a node given another update by name leaves the block
  fit <- run_model(alpha, beta, mu, y, iterations = 2, burn = 0, adapt = 0,
                   updaters = list(beta = "slice"))
  expect_identical(fit$updaters$update, c("conjugate_normal", "slice"))
  plan <- sweep_plan(alpha, beta, mu, y, updaters = list(beta = "slice"))
  expect_false(grepl("block", plan$why[1], fixed = TRUE))
  # the groups of a[g] + b[g] * x and a vector beside a scalar
  g <- rep(1:3, each = 10)
  a <- normal_node(rep(0, 3), mu = 0, tau = 1)
  b <- normal_node(rep(0, 3), mu = 0, tau = 1)
  c0 <- normal_node(0, mu = 0, tau = 1)
  X <- cbind(rnorm(n, 3), rnorm(n, 3))
  bx <- normal_node(c(0, 0), mu = 0, tau = 1)
  for (mean in list(~ a[g] + b[g] * year, ~ c0 + X %*% bx)) {
    mu <- deterministic_node(mean)
    y <- normal_node(y_data, mu = mu, tau = 4, observed = TRUE)
    nodes <- if (length(all.vars(mean)) == 4) list(a = a, b = b) else
      list(c0 = c0, bx = bx)
    plan <- do.call(sweep_plan, c(nodes, list(mu = mu, y = y)))
    expect_identical(plan$update, c("conjugate_normal", "conjugate_normal"))
    expect_match(plan$why[2], "in one block", fixed = TRUE)
  }
  # a slope on a centred predictor beside an intercept: nothing to gain
  xc <- year - mean(year)
  mu <- deterministic_node(~ alpha + beta * xc)
  y <- normal_node(y_data, mu = mu, tau = 4, observed = TRUE)
  plan <- sweep_plan(alpha, beta, mu, y)
  expect_false(any(grepl("block", plan$why, fixed = TRUE)))
})

test_that("a reference regression written coefficient by coefficient matches posteriordb", {
  # earn ~ normal(beta1 + beta2 * height, sigma), flat priors: heights near
  # 66 make the two coefficients correlated almost -1
  data <- readRDS(reference_data("posteriordb/earnings.rds"))
  ref <- utils::read.csv(reference_data(
    "posteriordb/earnings-earn_height.ref.csv"))
  height <- data$height
  b1 <- normal_node(0, mu = 0, tau = 1e-14)
  b2 <- normal_node(0, mu = 0, tau = 1e-14)
  tau <- gamma_node(1e-9, alpha = 1e-3, beta = 1e-3)
  mu <- deterministic_node(~ b1 + b2 * height)
  earn <- normal_node(data$earn, mu = mu, tau = tau, observed = TRUE)
  set.seed(52)
  fit <- run_model(b1, b2, tau, mu, earn, iterations = 2000, burn = 200,
                   adapt = 200, chains = 4)
  s <- summary(fit, nodes = c("b1", "b2"))
  expect_lt(max(s$rhat), 1.01)
  for (k in 1:2) {
    target <- ref[ref$parameter == sprintf("beta[%d]", k), ]
    se <- sqrt(s$mcse[k]^2 + target$sd^2 / target$draws)
    expect_lt(abs(s$mean[k] - target$mean), 4 * se, label = paste0("b", k))
    # the sd's own error, of both estimates
    se_sd <- target$sd * sqrt(1 / (2 * s$ess[k]) + 1 / (2 * target$draws))
    expect_lt(abs(s$sd[k] - target$sd), 4 * se_sd, label = paste0("sd b", k))
  }
})

test_that("indexing gives element-wise updates; a shared term does not", {
  set.seed(2)
  g <- rep(1:5, each = 4)
  k <- rbinom(20, 10, 0.4)
  # a complementary log-log link: a logit would get Polya-Gamma draws
  cases <- list(
    list(p = ~ 1 - exp(-exp(a[g])), update = "elementwise"),
    list(p = ~ 1 - exp(-exp(a[g] + 0.5 * b)), update = "elementwise"),
    list(p = ~ 1 - exp(-exp(a[g] - mean(a))), update = "block"),
    list(p = ~ 1 - exp(-exp(a[g] + a[(g %% 5) + 1])), update = "block")
  )
  for (case in cases) {
    a <- normal_node(rep(0, 5), mu = 0, tau = 1)
    b <- normal_node(0, mu = 0, tau = 1)
    p <- deterministic_node(case$p)
    y <- binomial_node(k, n = 10, p = p, observed = TRUE)
    got <- updates_of(a, b, p, y)
    expect_identical(got[["a"]], case$update, label = deparse(case$p[[2]]))
  }
  # the reach of each element is the rows of its own code
  a <- normal_node(rep(0, 5), mu = 0, tau = 1)
  p <- deterministic_node(~ plogis(a[g]))
  reach <- tessel:::expression_structure(p)$reach$a
  expect_identical(reach, split(seq_along(g), g), ignore_attr = TRUE)
})

test_that("exact draws through X %*% b + offset reach the conjugate posterior, 10^4 rows", {
  set.seed(3)
  n <- 10000
  X <- cbind(1, rnorm(n, 66, 4), rnorm(n, 0, 1e-3))
  offset <- rnorm(n)
  tau <- 2
  y_data <- drop(X %*% c(1, 0.05, 300)) + offset + rnorm(n, 0, 1 / sqrt(tau))
  b <- normal_node(c(0, 0, 0), mu = 0, tau = 1e-6)
  m <- deterministic_node(~ X %*% b + offset)
  y <- normal_node(y_data, mu = m, tau = tau, observed = TRUE)
  set.seed(4)
  fit <- run_model(b, m, y, iterations = 2000, burn = 0, adapt = 0)
  expect_identical(fit$updaters$update[fit$updaters$node == "b"],
                   "conjugate_normal")
  precision <- crossprod(X) * tau + diag(1e-6, 3)
  covariance <- solve(precision)
  post <- solve(precision, crossprod(X, y_data - offset) * tau)
  for (k in 1:3) {
    expect_moments(fit$traces$b[, k], post[k], covariance[k, k],
                   label = sprintf("b[%d]", k))
  }
  # the mean left in memory is the expression of the last draw
  expect_equal(as.numeric(m), drop(X %*% as.numeric(b)) + offset,
               tolerance = 1e-12)
})

test_that("the update of sigma behind 1 / sigma^2 evaluates only its blanket", {
  set.seed(5)
  y_data <- rnorm(30, 1, 2)
  z_data <- rnorm(5)
  sigma <- uniform_node(1, lower = 0, upper = 10)
  prec <- deterministic_node(~ 1 / sigma^2)
  m <- normal_node(0, mu = 0, tau = 1e-2)
  y <- normal_node(y_data, mu = m, tau = prec, observed = TRUE)
  # an R function elsewhere in the model counts its evaluations
  w <- normal_node(0, mu = 0, tau = 1)
  calls <- 0
  f <- deterministic_node(function(w) {
    calls <<- calls + 1
    rep(w, 5)
  }, w)
  z <- normal_node(z_data, mu = f, tau = 1, observed = TRUE)
  sweeps <- 300
  fit <- run_model(sigma, prec, m, y, w, f, z, iterations = sweeps,
                   burn = 0, adapt = 0, updaters = list(w = "block"))
  expect_identical(fit$updaters$update[fit$updaters$node == "sigma"], "slice")
  # the block walk on w recomputes f once a sweep; the slice steps of
  # sigma, several evaluations each, never do (the start of the run also
  # checks f on the first two moves of each update that leaves it alone)
  expect_lte(calls, sweeps + 5 + 2 * 2)
  expect_equal(fit$traces$prec, 1 / fit$traces$sigma^2)
})

test_that("a failing exact draw through an expression leaves the model consistent", {
  g <- rep(1:3, each = 2)
  x <- c(-1, 1, -1, 1, -1, 1)
  a <- normal_node(c(0.5, 1, 1.5), mu = 0, tau = 1)
  b <- normal_node(c(0.1, 0.2, 0.3), mu = 0, tau = 1)
  m <- deterministic_node(~ a[g] + b[g] * x)
  # a response that overflows the precision-weighted sums
  y <- normal_node(c(1, 2, 3, 4, 5, 1e308), mu = m, tau = 1e10,
                   observed = TRUE)
  err <- condition_of(run_model(a, b, m, y, iterations = 10, burn = 0,
                                adapt = 0))
  expect_s3_class(err, "error")
  plain <- tessel:::unclass_node
  expect_identical(plain(a), c(0.5, 1, 1.5))
  expect_equal(plain(m), plain(a)[g] + plain(b)[g] * x)
})

test_that("a random-effects logistic model with X %*% a + e agrees with JAGS", {
  skip_if_not_installed("rjags")
  set.seed(6)
  groups <- 21
  x1 <- rbinom(groups, 1, 0.5)
  x2 <- rbinom(groups, 1, 0.5)
  X <- cbind(1, x1, x2, x1 * x2)
  trials <- sample(20:60, groups, replace = TRUE)
  r <- rbinom(groups, trials,
              plogis(drop(X %*% c(-0.5, 0.1, 1.3, -0.8)) + rnorm(groups, 0, 0.4)))
  a <- normal_node(rep(0, 4), mu = 0, tau = 1e-2)
  tau <- gamma_node(1, alpha = 1, beta = 0.1)
  e <- normal_node(rep(0, groups), mu = 0, tau = tau)
  p <- deterministic_node(~ plogis(X %*% a + e))
  rr <- binomial_node(r, n = trials, p = p, observed = TRUE)
  set.seed(7)
  # asked for: by default the logit gets Polya-Gamma draws
  fit <- run_model(a, tau, e, p, rr, iterations = 20000, burn = 2000,
                   adapt = 2000, updaters = list(e = "elementwise"))
  expect_identical(fit$updaters$update[fit$updaters$node == "e"],
                   "elementwise")
  ours <- summary(fit, nodes = c("a", "tau", "e"))
  jags <- rjags::jags.model(textConnection("model {
      for (i in 1:K) {
        r[i] ~ dbin(p[i], n[i])
        logit(p[i]) <- inprod(X[i, ], a) + e[i]
        e[i] ~ dnorm(0, tau)
      }
      for (j in 1:4) { a[j] ~ dnorm(0, 1.0E-2) }
      tau ~ dgamma(1, 0.1)
    }"),
    data = list(r = r, n = trials, X = X, K = groups),
    inits = list(.RNG.name = "base::Mersenne-Twister", .RNG.seed = 7),
    quiet = TRUE)
  update(jags, 2000, progress.bar = "none")
  draws <- rjags::coda.samples(jags, c("a", "tau", "e"), 20000,
                               progress.bar = "none")
  theirs <- summary(draws)$statistics[rownames(ours), ]
  tolerance <- 4 * sqrt(ours$mcse^2 + theirs[, "Time-series SE"]^2)
  off <- abs(ours$mean - theirs[, "Mean"]) > tolerance
  expect_false(any(off), label = paste(rownames(ours)[off], collapse = ", "))
})

test_that("the growth model with the mean one expression agrees with JAGS in few sweeps", {
  skip_if_not_installed("rjags")
  set.seed(8)
  subjects <- 30
  ages <- c(8, 15, 22, 29, 36)
  rat <- rep(seq_len(subjects), each = 5)
  x <- rep(ages, subjects) - 22
  y_data <- rnorm(150, rnorm(subjects, 240, 14)[rat] +
                    rnorm(subjects, 6, 0.5)[rat] * x, 6)
  alpha_c <- normal_node(0, mu = 0, tau = 1e-6)
  beta_c <- normal_node(0, mu = 0, tau = 1e-6)
  tau_alpha <- gamma_node(1, alpha = 0.001, beta = 0.001)
  tau_beta <- gamma_node(1, alpha = 0.001, beta = 0.001)
  tau_c <- gamma_node(1, alpha = 0.001, beta = 0.001)
  alpha <- normal_node(rep(0, subjects), mu = alpha_c, tau = tau_alpha)
  beta <- normal_node(rep(0, subjects), mu = beta_c, tau = tau_beta)
  mu <- deterministic_node(~ alpha[rat] + beta[rat] * x)
  y <- normal_node(y_data, mu = mu, tau = tau_c, observed = TRUE)
  set.seed(9)
  fit <- run_model(alpha_c, beta_c, tau_alpha, tau_beta, tau_c, alpha, beta,
                   mu, y, iterations = 10000, burn = 1000, adapt = 1000)
  expect_true(all(fit$updaters$update != "block"))
  params <- c("alpha_c", "beta_c", "tau_alpha", "tau_beta", "tau_c")
  ours <- summary(fit, nodes = c(params, "alpha", "beta"))
  jags <- rjags::jags.model(textConnection("model {
      for (i in 1:N) { y[i] ~ dnorm(alpha[rat[i]] + beta[rat[i]] * x[i], tau_c) }
      for (s in 1:S) {
        alpha[s] ~ dnorm(alpha_c, tau_alpha)
        beta[s] ~ dnorm(beta_c, tau_beta)
      }
      alpha_c ~ dnorm(0, 1.0E-6)
      beta_c ~ dnorm(0, 1.0E-6)
      tau_alpha ~ dgamma(0.001, 0.001)
      tau_beta ~ dgamma(0.001, 0.001)
      tau_c ~ dgamma(0.001, 0.001)
    }"),
    data = list(y = y_data, x = x, rat = rat, N = 150, S = subjects),
    inits = list(.RNG.name = "base::Mersenne-Twister", .RNG.seed = 9,
                 alpha_c = 0, beta_c = 0),
    quiet = TRUE)
  update(jags, 1000, progress.bar = "none")
  draws <- rjags::coda.samples(jags, c(params, "alpha", "beta"), 10000,
                               progress.bar = "none")
  theirs <- summary(draws)$statistics[rownames(ours), ]
  tolerance <- 4 * sqrt(ours$mcse^2 + theirs[, "Time-series SE"]^2)
  off <- abs(ours$mean - theirs[, "Mean"]) > tolerance
  expect_false(any(off), label = paste(rownames(ours)[off], collapse = ", "))
})
