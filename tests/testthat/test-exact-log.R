# The R interface's logarithms: exact by default, the table one on request,
# NaN never taken for a valid value, a start that is not finite refused by
# name, and logistic children scored from the linear predictor.

test_that("logp() is the exact log-density; fast_log = TRUE is the native table one", {
  M <- matrix(c(0.5, -1, 2, 0.1, 3, -2), 3, 2)
  cases <- list(
    list(node = normal_node(0, mu = 0, tau = 1, observed = TRUE),
         exact = dnorm(0, log = TRUE), weight = 1),
    list(node = normal_node(c(0.5, -1, 2), mu = c(0, 1, 2), tau = 4, observed = TRUE),
         exact = sum(dnorm(c(0.5, -1, 2), c(0, 1, 2), 0.5, log = TRUE)), weight = 2),
    list(node = normal_node(M, mu = 1, tau = M^2 + 1, observed = TRUE),
         exact = sum(dnorm(M, 1, 1 / sqrt(M^2 + 1), log = TRUE)), weight = 3),
    list(node = uniform_node(c(0.2, 0.7), lower = c(0, -1), upper = c(3, 1),
                             observed = TRUE),
         exact = sum(dunif(c(0.2, 0.7), c(0, -1), c(3, 1), log = TRUE)), weight = 2),
    list(node = gamma_node(c(0.3, 2), alpha = 2, beta = 3, observed = TRUE),
         exact = sum(dgamma(c(0.3, 2), 2, rate = 3, log = TRUE)), weight = 6),
    list(node = gamma_node(c(0.3, 2e-8), alpha = c(2, 0.5), beta = c(3, 1e4),
                           observed = TRUE),
         exact = sum(dgamma(c(0.3, 2e-8), c(2, 0.5), rate = c(3, 1e4), log = TRUE)),
         weight = 4),
    list(node = beta_node(c(0.3, 0.999999), alpha = 2, beta = c(3, 0.5),
                          observed = TRUE),
         exact = sum(dbeta(c(0.3, 0.999999), 2, c(3, 0.5), log = TRUE)), weight = 5),
    list(node = binomial_node(c(3, 4), n = 9, p = 0.3, observed = TRUE),
         exact = sum(dbinom(c(3, 4), 9, 0.3, log = TRUE)), weight = 18),
    list(node = binomial_node(c(0, 7), n = c(50, 7), p = c(1e-9, 0.999), observed = TRUE),
         exact = sum(dbinom(c(0, 7), c(50, 7), c(1e-9, 0.999), log = TRUE)),
         weight = 57),
    list(node = bernoulli_node(c(1, 0, 1), p = c(0.2, 0.5, 0.9), observed = TRUE),
         exact = sum(dbinom(c(1, 0, 1), 1, c(0.2, 0.5, 0.9), log = TRUE)), weight = 3)
  )
  # weight: the sum of the coefficients of the logarithms the kernel takes,
  # so the table's error is at most 5e-4 times it.
  for (i in seq_along(cases)) {
    node <- cases[[i]]$node
    exact <- cases[[i]]$exact
    expect_lt(abs(logp(node) - exact), 1e-12 * max(1, abs(exact)),
              label = paste("case", i))
    fast <- logp(node, fast_log = TRUE)
    expect_identical(fast, raw_logp(node), label = paste("case", i, "fast"))
    expect_lt(abs(fast - exact), 5e-4 * cases[[i]]$weight,
              label = paste("case", i, "fast error"))
  }
  expect_error(logp(cases[[1]]$node, fast_log = NA), "'fast_log' must be TRUE or FALSE",
               class = "tessel_argument_error")
})

test_that("a NaN or NA value or parameter gives NaN, on every path", {
  cases <- list(
    bernoulli_p = bernoulli_node(1, p = NaN, observed = TRUE),
    binomial_p = binomial_node(3, n = 10, p = NA_real_, observed = TRUE),
    uniform_bound = uniform_node(0.5, lower = NaN, upper = 1, observed = TRUE),
    beta_shape = beta_node(0.5, alpha = NaN, beta = 2, observed = TRUE),
    normal_tau = normal_node(1, mu = 0, tau = NaN, observed = TRUE),
    # the constructors refuse missing data, so these are raw node objects
    uniform_value = raw_node(c(0.5, NaN), "uniform", lower = 0, upper = 1,
                             observed = TRUE),
    beta_value = raw_node(c(0.5, NaN), "beta", alpha = 2, beta = 2, observed = TRUE),
    gamma_value = raw_node(NaN, "gamma", alpha = 2, beta = 1, observed = TRUE),
    binomial_count = raw_node(NaN, "binomial", n = 10, p = 0.5, observed = TRUE)
  )
  for (name in names(cases)) {
    node <- cases[[name]]
    for (value in list(logp(node), logp(node, fast_log = TRUE), raw_logp(node))) {
      expect_true(is.na(value), label = paste(name, format(value)))
    }
  }
  # Outside the support is still -Inf, not NaN.
  expect_identical(logp(bernoulli_node(1, p = 1.5, observed = TRUE)), -Inf)
  expect_identical(logp(uniform_node(2, lower = 0, upper = 1, observed = TRUE)), -Inf)
})

test_that("with exact logarithms p = 1 or 0 scores where the data allow it", {
  expect_identical(logp(bernoulli_node(c(1, 1), p = 1, observed = TRUE)), 0)
  expect_identical(logp(bernoulli_node(0, p = 0, observed = TRUE)), 0)
  expect_identical(logp(bernoulli_node(c(1, 0), p = 1, observed = TRUE)), -Inf)
  expect_identical(logp(binomial_node(c(5, 0), n = 5, p = c(1, 0), observed = TRUE)), 0)
  expect_identical(logp(binomial_node(4, n = 5, p = 1, observed = TRUE)), -Inf)
  # The table path keeps the open interval.
  expect_identical(logp(bernoulli_node(1, p = 1, observed = TRUE), fast_log = TRUE), -Inf)
})

test_that("a start whose log-density is NaN or -Inf is refused, naming the nodes", {
  z <- normal_node(c(0.5, 1), mu = NaN, tau = 1)
  neg <- gamma_node(-1, alpha = 2, beta = 1)
  fine <- normal_node(0, mu = 0, tau = 1)
  # run_model()'s own checks speak first; the library's entry point for the
  # R interface names the nodes too.
  joint <- function(...) {
    call <- as.call(c(as.name("model"), as.list(substitute(list(...)))[-1]))
    attr(call, "env") <- parent.frame()
    condition_of(tessel:::native_joint(call, 10L, 0L, 0L, 1L, list()))
  }
  expect_match(conditionMessage(condition_of(
    run_model(fine, z, iterations = 10, burn = 0, adapt = 0))),
    "in node 'z', mu = NaN has 1 missing or NaN value", fixed = TRUE)
  err <- joint(fine, z)
  expect_s3_class(err, "tessel_library_error")
  expect_identical(conditionMessage(err), paste(
    "ERROR: cannot start from a logp of NaN: the starting log-density of 'z'",
    "is NaN (a value or parameter is NaN, or the density is undefined there)."))
  precision <- neg
  err <- joint(precision, fine, z)
  expect_match(conditionMessage(err), paste(
    "of NaN: the starting log-density of 'precision' is -Inf (a value outside",
    "its support, or a parameter outside its domain); that of 'z' is NaN"),
    fixed = TRUE)
  # The native entry point keeps its own message for -Inf.
  res <- capture_native(raw_run(neg, iterations = 1L))
  expect_null(res$value)
  expect_identical(res$message, "ERROR: cannot start from a logp of -Inf.")
})

test_that("a chain is not drawn into the region where the model is NaN", {
  # p = sqrt(a) is NaN for a < 0, which once scored as near certain.
  set.seed(31)
  a <- uniform_node(0.5, lower = -1, upper = 1)
  p <- deterministic_node(function(a) suppressWarnings(sqrt(a)), a)
  y_data <- c(1, 1, 0, 1, 0, 1, 1, 0)
  y <- bernoulli_node(y_data, p = p, observed = TRUE)
  # run_model() refuses a function that is not finite for some inputs (see
  # the model checks); unchecked, the library rejects the NaN region.
  call <- quote(model(a, p, y))
  attr(call, "env") <- environment()
  raw <- tessel:::native_joint(call, 4000L, 500L, 500L, 1L,
                               list(strict_functions = FALSE))
  draws <- as.vector(raw$a)
  expect_true(all(draws >= 0))
  # Posterior on (0, 1): sqrt(a)^5 (1 - sqrt(a))^3.
  f <- function(a) sqrt(a)^5 * (1 - sqrt(a))^3
  target <- integrate(function(a) a * f(a), 0, 1)$value / integrate(f, 0, 1)$value
  expect_within_mcse(draws, target, label = "a")
})

test_that("fast_log = TRUE runs exactly what the native entry point runs", {
  set.seed(4)
  y_data <- rnorm(30, 1, 2)
  m <- normal_node(0, mu = 0, tau = 0.01)
  prec <- gamma_node(1, alpha = 2, beta = 1)
  y <- normal_node(y_data, mu = m, tau = prec, observed = TRUE)
  p <- beta_node(0.5, alpha = 1, beta = 1)
  k <- binomial_node(c(3, 7), n = 10, p = p, observed = TRUE)
  set.seed(9)
  fit <- run_model(m, prec, y, p, k, iterations = 300, burn = 50, adapt = 200,
                   fast_log = TRUE, progress = FALSE)
  m[] <- 0; prec[] <- 1; p[] <- 0.5
  set.seed(9)
  native <- raw_run(m, prec, y, p, k, iterations = 300L, burn = 50L, adapt = 200L)
  expect_identical(fit$traces$m, native$m)
  expect_identical(fit$traces$prec, native$prec)
  expect_identical(fit$traces$p, native$p)
  # The default sampler is the joint one for now: the same draws.
  m[] <- 0; prec[] <- 1; p[] <- 0.5
  set.seed(9)
  auto <- run_model(m, prec, y, p, k, iterations = 300, burn = 50, adapt = 200,
                    progress = FALSE)
  m[] <- 0; prec[] <- 1; p[] <- 0.5
  set.seed(9)
  joint <- run_model(m, prec, y, p, k, iterations = 300, burn = 50, adapt = 200,
                     sampler = "joint", progress = FALSE)
  expect_identical(auto$traces, joint$traces)
})

# Large data, where the table logarithm's staircase made the posteriors far
# too narrow. Exact posteriors from conjugacy or a one-dimensional integral.
expect_posterior <- function(draws, mean, sd, label) {
  expect_within_mcse(draws, mean, label = label)
  # The spread: the sample sd has a relative error of about 1 / sqrt(2 ESS).
  ess <- coda::effectiveSize(draws)
  expect_lt(abs(sd(draws) / sd - 1), 4 / sqrt(2 * ess),
            label = paste(label, "sd", format(sd(draws)), "vs", format(sd)))
}

test_that("a precision from 30,000 normal observations has its exact posterior", {
  set.seed(1)
  y_data <- rnorm(30000, 0, 2)
  tau <- gamma_node(1, alpha = 1, beta = 1)
  y <- normal_node(y_data, mu = 0, tau = tau, observed = TRUE)
  fit <- run_model(tau, y, iterations = 3000, progress = FALSE)
  shape <- 1 + 30000 / 2
  rate <- 1 + sum(y_data^2) / 2
  expect_posterior(fit$traces$tau, shape / rate, sqrt(shape) / rate, "tau")
})

test_that("30,000 successes in 100,000 trials give the exact beta posterior", {
  set.seed(2)
  p <- beta_node(0.5, alpha = 1, beta = 1)
  k <- binomial_node(30000, n = 1e5, p = p, observed = TRUE)
  fit <- run_model(p, k, iterations = 3000, progress = FALSE)
  a <- 30001
  b <- 70001
  expect_posterior(fit$traces$p, a / (a + b),
                   sqrt(a * b / ((a + b)^2 * (a + b + 1))), "p")
})

test_that("the precision of a 50,000-row regression has its exact posterior", {
  set.seed(3)
  n <- 50000
  X <- cbind(1, rnorm(n))
  y_data <- as.vector(X %*% c(1, 2) + rnorm(n, 0, 3))
  b <- normal_node(c(0, 0), mu = 0, tau = 1e-4)
  prec <- gamma_node(1, alpha = 0.01, beta = 0.01)
  mu <- linear_node(X, b)
  y <- normal_node(y_data, mu = mu, tau = prec, observed = TRUE)
  fit <- run_model(b, prec, mu, y, iterations = 3000, progress = FALSE)
  # The precision's marginal, with b integrated out, on a fine grid.
  XtX <- crossprod(X)
  Xty <- as.vector(crossprod(X, y_data))
  yty <- sum(y_data^2)
  log_marginal <- function(t) {
    A <- t * XtX + diag(1e-4, 2)
    dgamma(t, 0.01, rate = 0.01, log = TRUE) + n / 2 * log(t) -
      0.5 * as.numeric(determinant(A)$modulus) -
      0.5 * (t * yty - t^2 * sum(Xty * solve(A, Xty)))
  }
  grid <- seq(0.1, 0.12, length.out = 2001)
  lp <- vapply(grid, log_marginal, numeric(1))
  w <- exp(lp - max(lp))
  w <- w / sum(w)
  post_mean <- sum(grid * w)
  post_sd <- sqrt(sum((grid - post_mean)^2 * w))
  expect_posterior(fit$traces$prec, post_mean, post_sd, "prec")
})

test_that("Bernoulli children of a logistic node pass the predictor where p rounds to 1", {
  # Slope only, x = (-1, 1), y = (0, 1): the posterior is the N(0, 100^2)
  # prior times plogis(b)^2, with a long right tail beyond 36.7.
  f <- function(b) dnorm(b, 0, 100) * plogis(b)^2
  z <- integrate(f, -Inf, Inf)$value
  post_mean <- integrate(function(b) b * f(b), -Inf, Inf)$value / z
  tail_mass <- integrate(f, 36.8, Inf)$value / z
  X <- matrix(c(-1, 1), 2, 1)
  b <- normal_node(array(0, 1), mu = 0, tau = 1e-4)
  p <- logistic_node(X, b)
  y <- bernoulli_node(c(0, 1), p = p, observed = TRUE)
  set.seed(5)
  fit <- run_model(b, p, y, iterations = 6000, progress = FALSE)
  draws <- as.vector(fit$traces$b)
  expect_gt(max(draws), 36.7)
  expect_within_mcse(draws, post_mean, label = "slope")
  expect_within_mcse(as.numeric(draws > 36.8), tail_mass, label = "P(b > 36.8)")

  # logp() scores from the predictor: exact where p is 1 in double precision.
  b[] <- 50
  expect_equal(logp(y), 2 * plogis(50, log.p = TRUE), tolerance = 1e-12)
  b[] <- -40
  expect_equal(logp(y), 2 * plogis(-40, log.p = TRUE), tolerance = 1e-12)
  # The native entry points keep the probabilities: p = 1 is outside.
  b[] <- 50
  raw_run(p, iterations = 1L)
  expect_identical(as.vector(p), c(0, 1) + c(plogis(-50), 0))
  expect_identical(raw_logp(y), -Inf)
})

test_that("binomial children of a logistic node score from the predictor", {
  X <- cbind(1, c(-2, 0, 3))
  b <- normal_node(c(0.5, 1.5), mu = 0, tau = 0.1)
  p <- logistic_node(X, b)
  k <- binomial_node(c(1, 6, 20), n = c(10, 10, 20), p = p, observed = TRUE)
  eta <- as.vector(X %*% c(0.5, 1.5))
  expect_equal(logp(k), sum(dbinom(c(1, 6, 20), c(10, 10, 20), plogis(eta),
                                   log = TRUE)), tolerance = 1e-12)
  b[] <- c(0, 40)
  eta <- as.vector(X %*% c(0, 40))
  expected <- sum(c(1, 6, 20) * plogis(eta, log.p = TRUE) +
                    (c(10, 10, 20) - c(1, 6, 20)) * plogis(-eta, log.p = TRUE) +
                    lchoose(c(10, 10, 20), c(1, 6, 20)))
  expect_equal(logp(k), expected, tolerance = 1e-12)
})
