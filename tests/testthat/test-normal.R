# Normal nodes: log-densities over operand shapes, messages, and sampling.

# Each term's first part is 0.5 * L(.), so the fast logarithm's error of
# 5e-4 gives at most 2.5e-4 per element.
fast_log_tol <- function(n) 2.5e-4 * n + 1e-12

test_that("logp matches dnorm over operand shapes", {
  x_vec <- c(0.2, -1.3, 2.1, 0.7)
  cases <- list(
    list(x = 0.4, mu = -0.1, tau = 2),
    list(x = x_vec, mu = 0.5, tau = 0.7),
    list(x = x_vec, mu = c(0, 1, -1, 2), tau = 3),
    list(x = x_vec, mu = 0.1, tau = c(1, 2, 0.5, 4)),
    list(x = x_vec, mu = matrix(c(0, 1, -1, 2), 4, 1), tau = matrix(1.5, 4, 1)),
    list(x = matrix(x_vec, 4, 1), mu = c(0, 1, -1, 2), tau = 1),
    list(x = matrix(1:6 / 3, 3, 2), mu = matrix(6:1 / 4, 3, 2), tau = 0.9),
    list(x = matrix(1:6 / 3, 3, 2), mu = 0, tau = matrix(1:6 + 0, 3, 2)),
    list(x = matrix(0.3, 1, 1), mu = 0, tau = 1),
    list(x = 0.3, mu = matrix(0.1, 1, 1), tau = c(2)),
    list(x = 0.3, mu = array(0.1, 1), tau = 2)
  )
  for (case in cases) {
    node <- raw_node(case$x + 0, "normal", mu = case$mu, tau = case$tau, observed = TRUE)
    expected <- sum(dnorm(as.vector(case$x), as.vector(case$mu),
                          1 / sqrt(as.vector(case$tau)), log = TRUE))
    expect_close(raw_logp(node), expected, fast_log_tol(length(case$x)),
                 info = paste(deparse(case), collapse = ""))
  }
})

test_that("edge values: the standard normal at 0, x equal to mu, tau not positive", {
  z <- raw_node(0 + 0, "normal", mu = 0, tau = 1, observed = TRUE)
  expect_close(raw_logp(z), -0.9189385, 2.5e-4)
  v <- raw_node(rep(1.5, 7), "normal", mu = 1.5, tau = 1, observed = TRUE)
  expect_equal(raw_logp(v), 7 * raw_logp(z))
  for (tau in list(0, -2, c(1, 1, 0))) {
    x <- raw_node(c(0.1, 0.2, 0.3), "normal", mu = 0, tau = tau, observed = TRUE)
    expect_identical(raw_logp(x), -Inf)
  }
})

test_that("construction failures carry their messages", {
  dim_msg <- paste("ERROR: dimensions of hyperparmeters are larger than the stochastic",
                   "variable itself (is this really what you wanted to do?)")
  no_tau <- raw_node(0.5, "normal", mu = 0, observed = FALSE)
  int_mu <- raw_node(0.5, "normal", mu = 0L, tau = 1, observed = FALSE)
  int_tau <- raw_node(c(0.5, 1), "normal", mu = 0, tau = c(1L, 2L), observed = FALSE)
  too_big <- raw_node(0.5, "normal", mu = c(0, 1), tau = 1, observed = FALSE)
  empty_vec <- raw_node(matrix(numeric(0), 0, 1), "normal", mu = 0, tau = 1, observed = FALSE)
  bad_observed <- raw_node(0.5, "normal", mu = 0, tau = 1, observed = c(TRUE, FALSE))
  cases <- list(
    list(node = no_tau, message = "ERROR: createNormal, missing or null argument."),
    list(node = int_mu, message = "ERROR: invalid type used in normal distribution."),
    list(node = int_tau, message = "ERROR: invalid type used in normal distribution."),
    list(node = too_big, message = dim_msg),
    list(node = empty_vec, message = dim_msg),
    list(node = bad_observed, message = "Expecting a single value")
  )
  for (case in cases) {
    res <- capture_native(raw_logp(case$node))
    expect_null(res$value)
    expect_match(res$message, case$message, fixed = TRUE)
  }
})

test_that("shapes that pass the size check fail at the first evaluation", {
  cases <- list(
    list(x = c(1, 2, 3), mu = c(0, 1), tau = 1,
         message = "subtraction: incompatible matrix dimensions: 3x1 and 2x1"),
    list(x = 1:6 + 0.5, mu = matrix(0, 2, 3), tau = 1,
         message = "subtraction: incompatible matrix dimensions: 6x1 and 2x3"),
    list(x = c(1, 2, 3), mu = 0, tau = c(1, 2),
         message = "element-wise multiplication: incompatible matrix dimensions")
  )
  for (case in cases) {
    node <- raw_node(case$x, "normal", mu = case$mu, tau = case$tau, observed = TRUE)
    res <- capture_native(raw_logp(node))
    expect_null(res$value)
    expect_match(res$message, case$message, fixed = TRUE)
  }
  # Inside a run the same error ends the run cleanly.
  free <- raw_node(c(1, 2, 3), "normal", mu = c(0, 1), tau = 1, observed = FALSE)
  res <- capture_native(raw_run(free, iterations = 5L))
  expect_null(res$value)
  expect_match(res$message, "subtraction", fixed = TRUE)
})

test_that("an observed node never moves; a hyper-parameter follows its node", {
  y <- raw_node(c(2.9, 3.4, 3.1) + 0, "normal", mu = quote(m), tau = 4, observed = TRUE)
  m <- raw_node(0 + 0, "normal", mu = 0, tau = 0.001, observed = FALSE)
  set.seed(2)
  out <- raw_run(m, y, iterations = 200L, adapt = 200L)
  expect_equal(as.vector(y), c(2.9, 3.4, 3.1))
  # m moved towards the data, and y's density follows m's final value.
  expect_gt(mean(out$m), 2)
  expect_close(raw_logp(y), sum(dnorm(c(2.9, 3.4, 3.1), as.vector(m), 0.5, log = TRUE)),
               fast_log_tol(3))
})


test_that("a normal mean with a normal prior recovers the exact posterior", {
  set.seed(20261222)
  data <- rnorm(50, 1.7, 2)
  tau <- 0.25
  prior_mu <- 0
  prior_tau <- 0.01
  y <- raw_node(data + 0, "normal", mu = quote(m), tau = tau, observed = TRUE)
  m <- raw_node(0 + 0, "normal", mu = prior_mu, tau = prior_tau, observed = FALSE)
  out <- raw_run(m, y, iterations = 20000L, burn = 1000L, adapt = 1000L, thin = 2L)
  post_tau <- prior_tau + length(data) * tau
  post_mean <- (prior_tau * prior_mu + tau * sum(data)) / post_tau
  expect_within_mcse(out$m, post_mean)
  # sd: compare the mean squared deviation from the exact mean with the
  # exact variance, within the Monte Carlo error of that mean.
  expect_within_mcse((out$m - post_mean)^2, 1 / post_tau)
})

test_that("a free normal node with fixed parameters samples its own distribution", {
  set.seed(7)
  x <- raw_node(c(0, 0) + 0, "normal", mu = c(-1, 2), tau = c(1, 0.25), observed = FALSE)
  out <- raw_run(x, iterations = 20000L, adapt = 1000L, thin = 2L)
  expect_within_mcse(out$x[, 1], -1)
  expect_within_mcse(out$x[, 2], 2)
  expect_within_mcse((out$x[, 1] + 1)^2, 1)
  expect_within_mcse((out$x[, 2] - 2)^2, 4)
})
