# The sweep on the count, positive, heavy-tailed and truncated kinds: the
# update each gets, exact updates against their closed-form posteriors,
# and free nodes against their own distributions.

chosen_update <- function(...) {
  fit <- run_model(..., iterations = 1, burn = 0, adapt = 0)
  stats::setNames(fit$updaters$update, fit$updaters$node)
}

test_that("count and positive families get their exact updates, near misses fall back", {
  counts <- c(3, 0, 5, 2)
  pos <- c(0.4, 1.3, 2.2, 0.7)
  E <- c(1.5, 2, 0.5, 3)
  cases <- list(
    "Poisson, shared mean" = list(function() {
      l <- gamma_node(1, alpha = 1, beta = 1)
      y <- poisson_node(counts, lambda = l, observed = TRUE)
      chosen_update(l, y)
    }, c(l = "conjugate_gamma")),
    "Poisson, a mean per element" = list(function() {
      l <- gamma_node(rep(1, 4), alpha = 1, beta = 1)
      y <- poisson_node(counts, lambda = l, observed = TRUE)
      chosen_update(l, y)
    }, c(l = "conjugate_gamma")),
    "Poisson, mean times exposure" = list(function() {
      l <- gamma_node(1, alpha = 1, beta = 1)
      m <- deterministic_node(~ l * E)
      y <- poisson_node(counts, lambda = m, observed = TRUE)
      chosen_update(l, m, y)
    }, c(l = "conjugate_gamma")),
    "Poisson, exposure plus a constant" = list(function() {
      l <- gamma_node(1, alpha = 1, beta = 1)
      m <- deterministic_node(~ l * E + 1)
      y <- poisson_node(counts, lambda = m, observed = TRUE)
      chosen_update(l, m, y)
    }, c(l = "slice")),
    "Poisson, mean through an R function" = list(function() {
      l <- gamma_node(1, alpha = 1, beta = 1)
      m <- deterministic_node(function(a) a * E, l)
      y <- poisson_node(counts, lambda = m, observed = TRUE)
      chosen_update(l, m, y)
    }, c(l = "slice")),
    "Poisson and normal children together" = list(function() {
      l <- gamma_node(1, alpha = 1, beta = 1)
      y <- poisson_node(counts, lambda = l, observed = TRUE)
      z <- normal_node(pos, mu = 0, tau = l, observed = TRUE)
      chosen_update(l, y, z)
    }, c(l = "conjugate_gamma")),
    "exponential rate" = list(function() {
      r <- gamma_node(1, alpha = 1, beta = 1)
      y <- exponential_node(pos, rate = r, observed = TRUE)
      chosen_update(r, y)
    }, c(r = "conjugate_gamma")),
    "lognormal mean and precision" = list(function() {
      m <- normal_node(0, mu = 0, tau = 0.1)
      t <- gamma_node(1, alpha = 1, beta = 1)
      y <- lognormal_node(pos, mu = m, tau = t, observed = TRUE)
      chosen_update(m, t, y)
    }, c(m = "conjugate_normal", t = "conjugate_gamma")),
    "lognormal precision that depends on the mean" = list(function() {
      m <- normal_node(0, mu = 0, tau = 0.1)
      t <- deterministic_node(function(a) exp(a), m)
      y <- lognormal_node(pos, mu = m, tau = t, observed = TRUE)
      chosen_update(m, t, y)
    }, c(m = "slice")),
    "Student t location and precision" = list(function() {
      m <- normal_node(0, mu = 0, tau = 0.1)
      t <- gamma_node(1, alpha = 1, beta = 1)
      y <- student_t_node(pos, mu = m, tau = t, df = 4, observed = TRUE)
      chosen_update(m, t, y)
    }, c(m = "conjugate_normal", t = "conjugate_gamma")),
    "Student t whose df depends on its location" = list(function() {
      m <- normal_node(1, mu = 0, tau = 0.1)
      v <- deterministic_node(function(a) 1 + a^2, m)
      y <- student_t_node(pos, mu = m, tau = 1, df = v, observed = TRUE)
      chosen_update(m, v, y)
    }, c(m = "slice")),
    "truncated Student t child" = list(function() {
      m <- normal_node(0, mu = 0, tau = 0.1)
      y <- student_t_node(pos, mu = m, tau = 1, df = 4, lower = 0,
                          observed = TRUE)
      chosen_update(m, y)
    }, c(m = "slice")),
    "truncated normal child" = list(function() {
      m <- normal_node(0, mu = 0, tau = 0.1)
      y <- normal_node(pos, mu = m, tau = 1, lower = 0, observed = TRUE)
      chosen_update(m, y)
    }, c(m = "slice")),
    "negative binomial probability" = list(function() {
      p <- beta_node(0.5, alpha = 1, beta = 1)
      y <- negbin_node(counts, p = p, r = 2, observed = TRUE)
      chosen_update(p, y)
    }, c(p = "conjugate_beta")),
    "negative binomial r that depends on p" = list(function() {
      p <- beta_node(0.5, alpha = 1, beta = 1)
      r <- deterministic_node(function(a) 1 / a, p)
      y <- negbin_node(counts, p = p, r = r, observed = TRUE)
      chosen_update(p, r, y)
    }, c(p = "slice")),
    "free counts" = list(function() {
      k <- poisson_node(2, lambda = 3)
      n <- negbin_node(c(1, 4), p = 0.4, r = 2)
      chosen_update(k, n)
    }, c(k = "lattice", n = "lattice"))
  )
  for (name in names(cases)) {
    expect_identical(cases[[name]][[1]](), cases[[name]][[2]], label = name)
  }
})

test_that("a count node takes only the lattice update", {
  k <- poisson_node(2, lambda = 3)
  expect_error(run_model(k, iterations = 1, burn = 0, adapt = 0,
                         updaters = list(k = "slice")),
               "node 'k' cannot be updated by \"slice\": a count node",
               class = "tessel_argument_error")
})

test_that("exact family updates recover their closed-form posteriors", {
  set.seed(11)
  n_big <- 1e5
  E <- runif(n_big, 0.5, 4)
  y_exp <- rpois(n_big, 0.02 * E)
  y_pois <- rpois(40, 6)
  y_vec <- c(2, 9, 0)
  x_pos <- rexp(30, 2.5)
  x_ln <- rlnorm(25, 1.2, 0.5)
  y_nb <- rnbinom(35, size = 3, prob = 0.35)
  cases <- list(
    "Poisson, shared" = list(function() {
      l <- gamma_node(1, alpha = 2, beta = 0.5)
      y <- poisson_node(y_pois, lambda = l, observed = TRUE)
      list(l = l, y = y)
    }, "l", function() gamma_moments(2 + sum(y_pois), 0.5 + 40)),
    "Poisson, per element" = list(function() {
      l <- gamma_node(rep(1, 3), alpha = 1.5, beta = 2)
      y <- poisson_node(y_vec, lambda = l, observed = TRUE)
      list(l = l, y = y)
    }, "l", function() gamma_moments(1.5 + y_vec, 2 + 1)),
    "Poisson, 1e5 rows with exposure" = list(function() {
      l <- gamma_node(1, alpha = 1, beta = 1)
      m <- deterministic_node(~ l * E)
      y <- poisson_node(y_exp, lambda = m, observed = TRUE)
      list(l = l, m = m, y = y)
    }, "l", function() gamma_moments(1 + sum(y_exp), 1 + sum(E))),
    "exponential rate" = list(function() {
      r <- gamma_node(1, alpha = 3, beta = 1)
      y <- exponential_node(x_pos, rate = r, observed = TRUE)
      list(r = r, y = y)
    }, "r", function() gamma_moments(3 + 30, 1 + sum(x_pos))),
    "lognormal mean" = list(function() {
      m <- normal_node(0, mu = 0.5, tau = 0.2)
      y <- lognormal_node(x_ln, mu = m, tau = 4, observed = TRUE)
      list(m = m, y = y)
    }, "m", function() {
      q <- 0.2 + 4 * 25
      list(mean = (0.2 * 0.5 + 4 * sum(log(x_ln))) / q, var = 1 / q)
    }),
    "lognormal precision" = list(function() {
      t <- gamma_node(1, alpha = 2, beta = 1)
      y <- lognormal_node(x_ln, mu = 1.2, tau = t, observed = TRUE)
      list(t = t, y = y)
    }, "t", function() gamma_moments(2 + 25 / 2,
                                     1 + sum((log(x_ln) - 1.2)^2) / 2)),
    "negative binomial probability" = list(function() {
      p <- beta_node(0.5, alpha = 2, beta = 2)
      y <- negbin_node(y_nb, p = p, r = 3, observed = TRUE)
      list(p = p, y = y)
    }, "p", function() beta_moments(2 + 3 * 35, 2 + sum(y_nb)))
  )
  for (name in names(cases)) {
    nodes <- cases[[name]][[1]]()
    fit <- do.call(run_model, c(nodes, list(iterations = 3000, burn = 100,
                                            adapt = 100)))
    draws <- as.matrix(fit$traces[[cases[[name]][[2]]]])
    exact <- cases[[name]][[3]]()
    for (k in seq_len(ncol(draws))) {
      expect_moments(draws[, k], exact$mean[k], exact$var[k],
                     label = paste(name, k))
    }
  }
})

test_that("free nodes of every new kind keep their own distribution", {
  set.seed(12)
  tn_moments <- function(mu, sd, a, b) {
    al <- (a - mu) / sd
    be <- (b - mu) / sd
    z <- pnorm(be) - pnorm(al)
    d <- function(v) ifelse(is.finite(v), dnorm(v), 0)
    vd <- function(v) ifelse(is.finite(v), v * dnorm(v), 0)
    m <- mu + sd * (d(al) - d(be)) / z
    v <- sd^2 * (1 + (vd(al) - vd(be)) / z - ((d(al) - d(be)) / z)^2)
    list(mean = m, var = v)
  }
  half_t <- function(df, scale) {
    f <- function(x) dt(x / scale, df) / scale * 2
    m <- integrate(function(x) x * f(x), 0, Inf)$value
    m2 <- integrate(function(x) x^2 * f(x), 0, Inf)$value
    list(mean = m, var = m2 - m^2)
  }
  cases <- list(
    "Poisson" = list(function() poisson_node(1, lambda = 3.5),
                     list(mean = 3.5, var = 3.5)),
    "Poisson with a large mean" = list(function() poisson_node(0, lambda = 400),
                                       list(mean = 400, var = 400)),
    "negative binomial" = list(function() negbin_node(0, p = 0.3, r = 2.5),
                               list(mean = 2.5 * 0.7 / 0.3,
                                    var = 2.5 * 0.7 / 0.09)),
    "exponential, badly scaled" = list(
      function() exponential_node(1, rate = 1e4),
      list(mean = 1e-4, var = 1e-8)),
    "lognormal" = list(function() lognormal_node(1, mu = 0.3, tau = 4),
                       list(mean = exp(0.3 + 0.125),
                            var = (exp(0.25) - 1) * exp(0.6 + 0.25))),
    "Student t" = list(function() student_t_node(0, mu = 2, tau = 0.25, df = 5),
                       list(mean = 2, var = 4 * 5 / 3)),
    "truncated normal, two bounds" = list(
      function() normal_node(0.5, mu = 0, tau = 1, lower = 0, upper = 2),
      tn_moments(0, 1, 0, 2)),
    "truncated normal, far tail" = list(
      function() normal_node(3.5, mu = 0, tau = 1, lower = 3),
      tn_moments(0, 1, 3, Inf)),
    "truncated normal, upper bound only" = list(
      function() normal_node(-1, mu = 1, tau = 4, upper = 0),
      tn_moments(1, 0.5, -Inf, 0)),
    "exponential started at 0" = list(
      function() exponential_node(0, rate = 2),
      list(mean = 0.5, var = 0.25)),
    "truncated normal started on its bound" = list(
      function() normal_node(0, mu = 0, tau = 1, lower = 0),
      tn_moments(0, 1, 0, Inf)),
    "half-t" = list(
      function() student_t_node(1, mu = 0, tau = 1 / 9, df = 4, lower = 0),
      half_t(4, 3))
  )
  for (name in names(cases)) {
    x <- cases[[name]][[1]]()
    fit <- run_model(x, iterations = 4000, burn = 200, adapt = 300)
    draws <- as.numeric(fit$traces$x)
    exact <- cases[[name]][[2]]
    expect_moments(draws, exact$mean, exact$var, label = name)
    if (name %in% c("Poisson", "negative binomial")) {
      expect_true(all(draws == round(draws) & draws >= 0), label = name)
    }
  }
})

test_that("Student t children's location and scale match numerical integration", {
  set.seed(13)
  y_data <- c(1.2, 0.8, 1.1, 9.5, 0.9, 1.4, -3, 1.0)
  grid_mean <- function(grid, log_post) {
    w <- exp(log_post - max(log_post))
    sum(grid * w) / sum(w)
  }
  # the location, scale known: heavy tails discount 9.5 and -3
  m <- normal_node(0, mu = 0, tau = 0.01)
  y <- student_t_node(y_data, mu = m, tau = 4, df = 3, observed = TRUE)
  fit <- run_model(m, y, iterations = 4000, burn = 200, adapt = 300)
  grid <- seq(-3, 5, by = 1e-4)
  lp <- vapply(grid, function(a) {
    sum(dt((y_data - a) * 2, 3, log = TRUE)) + dnorm(a, 0, 10, log = TRUE)
  }, numeric(1))
  expect_identical(fit$updaters$update, "conjugate_normal")
  expect_within_mcse(as.numeric(fit$traces$m), grid_mean(grid, lp),
                     label = "t location")
  # the precision, location known
  t <- gamma_node(1, alpha = 2, beta = 1)
  y2 <- student_t_node(y_data, mu = 1, tau = t, df = 3, observed = TRUE)
  fit <- run_model(t, y2, iterations = 4000, burn = 200, adapt = 300)
  grid <- seq(1e-4, 15, by = 1e-4)
  lp <- vapply(grid, function(a) {
    sum(dt((y_data - 1) * sqrt(a), 3, log = TRUE)) +
      length(y_data) * 0.5 * log(a) + dgamma(a, 2, 1, log = TRUE)
  }, numeric(1))
  expect_identical(fit$updaters$update, "conjugate_gamma")
  expect_within_mcse(as.numeric(fit$traces$t), grid_mean(grid, lp),
                     label = "t precision")
})

test_that("categorical, Dirichlet and Wishart nodes move by their own proposals", {
  # categorical and Dirichlet nodes have exact draws too: ask for the
  # proposal by name
  run_free <- function(node) {
    set.seed(16)
    # asked for: a Wishart alone is otherwise drawn exactly from its prior
    fit <- run_model(z = node, iterations = 10000, burn = 1000, adapt = 1000,
                     progress = FALSE, updaters = list(z = "proposal"))
    expect_identical(fit$updaters$update, "proposal")
    fit$traces$z
  }
  p <- c(0.2, 0.5, 0.3)
  draws <- run_free(categorical_node(c(1, 1), p = p))
  expect_true(all(draws %in% 1:3))
  m <- sum(1:3 * p)
  expect_moments(draws[, 1], m, sum((1:3 - m)^2 * p), label = "categorical")
  alpha <- c(0.5, 2, 3.5)
  draws <- run_free(dirichlet_node(rep(1, 3) / 3, alpha = alpha))
  expect_true(all(abs(rowSums(draws) - 1) < 1e-12) && all(draws > 0))
  for (j in 1:3) {
    expect_within_mcse(draws[, j], alpha[j] / sum(alpha),
                       label = paste("dirichlet", j))
  }
  R <- matrix(c(2, 0.5, 0.5, 1), 2)
  S <- solve(R)
  draws <- run_free(wishart_node(diag(2), R = R, df = 6))
  expect_identical(draws[, 1, 2], draws[, 2, 1])
  for (ij in list(c(1, 1), c(2, 1), c(2, 2))) {
    expect_within_mcse(draws[, ij[1], ij[2]], 6 * S[ij[1], ij[2]],
                       label = paste("wishart", ij[1], ij[2]))
  }
  # a Dirichlet prior with categorical data: the Dirichlet posterior
  alpha <- c(1, 2, 1.5)
  z_data <- c(1, 3, 3, 2, 3, 1, 3, 3)
  w <- dirichlet_node(rep(1, 3) / 3, alpha = alpha)
  z <- categorical_node(z_data, p = w, observed = TRUE)
  set.seed(17)
  fit <- run_model(w, z, iterations = 10000, burn = 1000, adapt = 1000)
  post <- alpha + tabulate(z_data, 3)
  for (j in 1:3) {
    expect_within_mcse(fit$traces$w[, j], post[j] / sum(post),
                       label = paste("dirichlet posterior", j))
  }
})

test_that("log-linear coefficients get the fitted proposals, effects their elements", {
  set.seed(14)
  n <- 60
  X <- cbind(1, rnorm(n))
  y <- rpois(n, exp(0.5 + 0.3 * X[, 2]))
  g <- rep(1:6, each = 10)
  Z <- outer(g, 1:6, "==") * 1
  cases <- list(
    "Poisson regression" = list(function() {
      b <- normal_node(c(0, 0), mu = 0, tau = 0.01)
      lam <- log_linear_node(X, b)
      yy <- poisson_node(y, lambda = lam, observed = TRUE)
      chosen_update(b, lam, yy)
    }, c(b = "count_regression")),
    "Poisson regression on X that is a node" = list(function() {
      Xn <- normal_node(X, mu = 0, tau = 1, observed = TRUE)
      b <- normal_node(c(0, 0), mu = 0, tau = 0.01)
      lam <- log_linear_node(Xn, b)
      yy <- poisson_node(y, lambda = lam, observed = TRUE)
      chosen_update(b, lam, yy, Xn)
    }, c(b = "block")),
    "log link with normal data" = list(function() {
      b <- normal_node(c(0, 0), mu = 0, tau = 0.01)
      lam <- log_linear_node(X, b)
      yy <- normal_node(y, mu = lam, tau = 1, observed = TRUE)
      chosen_update(b, lam, yy)
    }, c(b = "block")),
    "random effects beside fixed effects" = list(function() {
      b <- normal_node(c(0, 0), mu = 0, tau = 0.01)
      tau_u <- gamma_node(1, alpha = 1, beta = 1)
      u <- normal_node(rep(0, 6), mu = 0, tau = tau_u)
      xb <- linear_node(X, b)
      lam <- log_linear_node(Z, u, offset = xb)
      yy <- poisson_node(y, lambda = lam, observed = TRUE)
      chosen_update(b, tau_u, u, xb, lam, yy)
    }, c(b = "block_independence", tau_u = "conjugate_gamma",
         u = "elementwise")),
    "coefficients and effects in one expression" = list(function() {
      b <- normal_node(c(0, 0), mu = 0, tau = 0.01)
      u <- normal_node(rep(0, 6), mu = 0, tau = 1)
      lam <- deterministic_node(~ exp(X %*% b + u[g]))
      yy <- poisson_node(y, lambda = lam, observed = TRUE)
      chosen_update(b, u, lam, yy)[["b"]]
    }, "count_regression"),
    "effects whose offset moves with them" = list(function() {
      u <- normal_node(rep(0, 6), mu = 0, tau = 1)
      off <- deterministic_node(~ sum(u) + 0 * X[, 2])
      lam <- log_linear_node(Z, u, offset = off)
      yy <- poisson_node(y, lambda = lam, observed = TRUE)
      chosen_update(u, off, lam, yy)
    }, c(u = "block_independence"))  # a block move: not element by element
  )
  for (name in names(cases)) {
    expect_identical(cases[[name]][[1]](), cases[[name]][[2]], label = name)
  }
})

test_that("a large, badly scaled Poisson regression matches JAGS", {
  skip_if_not_installed("rjags")
  set.seed(15)
  n <- 10000
  x <- rnorm(n, 66, 4)
  X <- cbind(1, x, rnorm(n))
  y <- rpois(n, exp(-2 + 0.04 * x + 0.3 * X[, 3]))
  b <- normal_node(c(0, 0, 0), mu = 0, tau = 1e-4)
  lam <- log_linear_node(X, b)
  yy <- poisson_node(y, lambda = lam, observed = TRUE)
  fit <- run_model(b, lam, yy, iterations = 1500, burn = 200, adapt = 800)
  expect_identical(fit$updaters$update, "count_regression")
  jags <- rjags::jags.model(textConnection("model {
      for (i in 1:n) { y[i] ~ dpois(exp(inprod(X[i, ], b))) }
      for (j in 1:3) { b[j] ~ dnorm(0, 1.0E-4) }
    }"), data = list(y = y, X = X, n = n),
    inits = list(b = c(0, 0, 0), .RNG.name = "base::Mersenne-Twister",
                 .RNG.seed = 3), quiet = TRUE, n.adapt = 200)
  update(jags, 200, progress.bar = "none")
  theirs <- as.matrix(rjags::coda.samples(jags, "b", 800,
                                          progress.bar = "none")[[1]])
  ours <- fit$traces$b
  for (k in 1:3) {
    se <- sqrt(sd(ours[, k])^2 / coda::effectiveSize(ours[, k]) +
                 sd(theirs[, k])^2 / coda::effectiveSize(theirs[, k]))
    expect_lt(abs(mean(ours[, k]) - mean(theirs[, k])), 4 * se,
              label = paste("coefficient", k))
  }
  # the fitted proposal has found the posterior's correlated shape
  expect_gt(min(coda::effectiveSize(ours)), 400)
})

test_that("a negative binomial regression by mean and size matches JAGS", {
  skip_if_not_installed("rjags")
  set.seed(16)
  n <- 800
  X <- cbind(1, rnorm(n))
  y <- rnbinom(n, mu = exp(X %*% c(1, 0.5)), size = 2)
  b <- normal_node(c(0, 0), mu = 0, tau = 0.01)
  size <- gamma_node(1, alpha = 0.1, beta = 0.1)
  lam <- log_linear_node(X, b)
  yy <- negbin_node(y, mu = lam, size = size, observed = TRUE)
  fit <- run_model(b, size, lam, yy, iterations = 2000, burn = 300,
                   adapt = 700)
  jags <- rjags::jags.model(textConnection("model {
      for (i in 1:n) {
        mu[i] <- exp(inprod(X[i, ], b))
        y[i] ~ dnegbin(size / (size + mu[i]), size)
      }
      for (j in 1:2) { b[j] ~ dnorm(0, 0.01) }
      size ~ dgamma(0.1, 0.1)
    }"), data = list(y = y, X = X, n = n),
    inits = list(b = c(0, 0), size = 1, .RNG.name = "base::Mersenne-Twister",
                 .RNG.seed = 4), quiet = TRUE, n.adapt = 300)
  update(jags, 300, progress.bar = "none")
  theirs <- as.matrix(rjags::coda.samples(jags, c("b", "size"), 2000,
                                          progress.bar = "none")[[1]])
  ours <- cbind(fit$traces$b, fit$traces$size)
  for (k in 1:3) {
    se <- sqrt(sd(ours[, k])^2 / coda::effectiveSize(ours[, k]) +
                 sd(theirs[, k])^2 / coda::effectiveSize(theirs[, k]))
    expect_lt(abs(mean(ours[, k]) - mean(theirs[, k])), 4 * se,
              label = colnames(theirs)[k])
  }
})

test_that("a gamma precision read by normal and Student t children together is drawn exactly", {
  set.seed(41)
  y_data <- rnorm(12, 0.5, 1.3)
  z_data <- 0.5 + 1.3 * rt(9, df = 4)
  tau <- gamma_node(1, alpha = 2, beta = 1)
  y <- normal_node(y_data, mu = 0.5, tau = tau, observed = TRUE)
  z <- student_t_node(z_data, mu = 0.5, tau = tau, df = 4, observed = TRUE)
  set.seed(42)
  fit <- run_model(tau, y, z, iterations = 20000, burn = 1000, adapt = 0)
  expect_identical(fit$updaters$update, "conjugate_gamma")
  # the posterior by quadrature: the t part is a scale mixture, so no
  # closed form, but one dimension integrates exactly enough
  log_post <- function(t) {
    vapply(t, function(s) {
      dgamma(s, 2, 1, log = TRUE) +
        sum(dnorm(y_data, 0.5, 1 / sqrt(s), log = TRUE)) +
        sum(dt((z_data - 0.5) * sqrt(s), df = 4, log = TRUE) + 0.5 * log(s))
    }, numeric(1))
  }
  top <- optimize(log_post, c(1e-3, 20), maximum = TRUE)$objective
  moment <- function(k) {
    integrate(function(t) t^k * exp(log_post(t) - top), 0, Inf,
              rel.tol = 1e-10)$value
  }
  mass <- moment(0)
  mean <- moment(1) / mass
  expect_moments(fit$traces$tau, mean, moment(2) / mass - mean^2,
                 label = "normal and t children")
})

test_that("a beta read by binomial and negative binomial children is drawn exactly", {
  y_data <- c(3, 6, 4)
  w_data <- c(1, 4, 0, 2)
  p <- beta_node(0.5, alpha = 1.5, beta = 2)
  y <- binomial_node(y_data, n = 10, p = p, observed = TRUE)
  w <- negbin_node(w_data, p = p, r = 2, observed = TRUE)
  set.seed(43)
  fit <- run_model(p, y, w, iterations = 20000, burn = 500, adapt = 0)
  expect_identical(fit$updaters$update, "conjugate_beta")
  exact <- beta_moments(1.5 + sum(y_data) + 2 * length(w_data),
                        2 + sum(10 - y_data) + sum(w_data))
  expect_moments(fit$traces$p, exact$mean, exact$var,
                 label = "binomial and negbin children")
})

test_that("mixes of conjugate children get the exact update; near misses do not", {
  plan_of <- function(...) {
    plan <- without_model_warnings(sweep_plan(...))
    stats::setNames(plan$update, plan$node)
  }
  m <- normal_node(0, mu = 0, tau = 1)
  y <- normal_node(c(1, 2), mu = m, tau = 1, observed = TRUE)
  z <- student_t_node(c(0.5, 3), mu = m, tau = 2, df = 3, observed = TRUE)
  x <- lognormal_node(c(1.5, 2.5), mu = m, tau = 1, observed = TRUE)
  expect_identical(plan_of(m, y, z, x), c(m = "conjugate_normal"))
  tau <- gamma_node(1, alpha = 1, beta = 1)
  u <- normal_node(c(1, 2), mu = 0, tau = tau, observed = TRUE)
  k <- poisson_node(c(3, 1), lambda = tau, observed = TRUE)
  e <- exponential_node(0.4, rate = tau, observed = TRUE)
  expect_identical(plan_of(tau, u, k, e), c(tau = "conjugate_gamma"))
  # a normal child whose mean is the precision too is no conjugate term
  v <- normal_node(c(1, 2), mu = tau, tau = tau, observed = TRUE)
  expect_identical(plan_of(tau, u, k, v), c(tau = "slice"))
  q <- beta_node(0.5, alpha = 1, beta = 1)
  b <- bernoulli_node(c(1, 0, 1), p = q, observed = TRUE)
  n <- negbin_node(c(2, 5), p = q, r = 3, observed = TRUE)
  expect_identical(plan_of(q, b, n), c(q = "conjugate_beta"))
  # a Poisson child of a beta is not conjugate
  k2 <- poisson_node(c(3, 1), lambda = q, observed = TRUE)
  expect_identical(plan_of(q, b, k2), c(q = "slice"))
})
