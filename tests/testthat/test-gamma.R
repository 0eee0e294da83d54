# Gamma nodes: log-densities, the edge values at zero, log-gamma errors,
# sampling with the non-negative proposal.

gamma_tol <- function(x, alpha, beta) {
  n <- max(length(x), length(alpha), length(beta))
  5e-4 * n * (max(abs(alpha - 1)) + max(abs(alpha))) + 1e-9
}

test_that("logp matches dgamma over operand shapes", {
  cases <- list(
    list(x = 1, alpha = 1, beta = 1),
    list(x = 2, alpha = 2, beta = 1),
    list(x = c(0.5, 1.5, 3, 0.1, 2.2), alpha = 2.5, beta = 0.7),
    list(x = c(0.5, 1.5, 3), alpha = c(1, 2, 3), beta = 1.5),
    list(x = c(0.5, 1.5, 3), alpha = 0.8, beta = c(0.5, 1, 2)),
    list(x = matrix(c(0.2, 1, 4, 2), 2, 2), alpha = matrix(c(1, 2, 3, 4), 2, 2),
         beta = matrix(2, 2, 2)),
    list(x = 0.7, alpha = matrix(3, 1, 1), beta = 2)
  )
  for (case in cases) {
    node <- raw_node(case$x + 0, "gamma", alpha = case$alpha, beta = case$beta,
                     observed = TRUE)
    expected <- sum(dgamma(as.vector(case$x), as.vector(case$alpha),
                           as.vector(case$beta), log = TRUE))
    expect_close(raw_logp(node), expected, gamma_tol(case$x, case$alpha, case$beta),
                 info = paste(deparse(case), collapse = ""))
  }
})

test_that("edge values: negative x, x at zero, non-positive parameters", {
  cases <- list(
    list(x = -0.1, alpha = 2, beta = 1, expected = -Inf),
    list(x = c(1, 2, -0.1), alpha = 2, beta = 1, expected = -Inf),
    list(x = 0, alpha = 2, beta = 1, expected = -Inf),
    list(x = 0, alpha = 1, beta = 1, expected = NaN),
    list(x = 0, alpha = 0.5, beta = 1, expected = Inf),
    list(x = 1, alpha = 0, beta = 1, expected = -Inf),
    list(x = 1, alpha = 2, beta = 0, expected = -Inf),
    list(x = 1, alpha = 2, beta = -1, expected = -Inf)
  )
  for (case in cases) {
    node <- raw_node(case$x, "gamma", alpha = case$alpha, beta = case$beta,
                     observed = TRUE)
    expect_identical(raw_logp(node), case$expected, info = paste(deparse(case), collapse = ""))
  }
})

test_that("Boost's pole and overflow errors of an array alpha are reported as errors", {
  node <- raw_node(c(0.5, 1), "gamma", alpha = c(0, 1), beta = 1, observed = TRUE)
  res <- capture_native(raw_logp(node))
  expect_null(res$value)
  expect_match(res$message, "lgamma", fixed = TRUE)
  # Boost's overflow error is no logic error, and is reported all the same.
  huge <- raw_node(c(0.5, 1), "gamma", alpha = c(1, 1e307), beta = 1, observed = TRUE)
  res <- capture_native(raw_logp(huge))
  expect_null(res$value)
  expect_match(res$message, "numeric overflow", fixed = TRUE)
  free <- raw_node(c(0.5, 1) + 0, "gamma", alpha = c(-1, 2), beta = 1, observed = FALSE)
  res <- capture_native(raw_run(free, iterations = 10L))
  expect_null(res$value)
  expect_match(res$message, "lgamma", fixed = TRUE)
})

test_that("construction failures carry their messages", {
  cases <- list(
    list(node = raw_node(0.5, "gamma", beta = 1, observed = FALSE),
         message = "ERROR: missing argument."),
    list(node = raw_node(c(1L, 2L), "gamma", alpha = 1, beta = 2, observed = FALSE),
         message = "ERROR: gamma must be a continuous variable type (double, vec, or mat)."),
    list(node = raw_node(0.5, "gamma", alpha = 2L, beta = 2, observed = FALSE),
         message = "ERROR: invalid type used in gamma distribution."),
    list(node = raw_node(0.5, "gamma", alpha = 2, beta = c(1, 2), observed = FALSE),
         message = "ERROR: dimensions of hyperparmeters are larger")
  )
  for (case in cases) {
    res <- capture_native(raw_logp(case$node))
    expect_null(res$value)
    expect_match(res$message, case$message, fixed = TRUE)
  }
})

test_that("free gamma nodes sample their own distribution and stay non-negative", {
  cases <- list(c(alpha = 0.8, beta = 1), c(alpha = 3, beta = 2), c(alpha = 0.3, beta = 4))
  set.seed(41)
  for (case in cases) {
    x <- raw_node(1 + 0, "gamma", alpha = case[["alpha"]], beta = case[["beta"]],
                  observed = FALSE)
    out <- raw_run(x, iterations = 40000L, adapt = 1000L, thin = 2L)
    expect_true(all(out$x >= 0))
    expect_moments(out$x, case[["alpha"]] / case[["beta"]],
                   case[["alpha"]] / case[["beta"]]^2,
                   label = paste("Gamma", case[["alpha"]], case[["beta"]]))
  }
})

test_that("a gamma prior on a normal precision recovers the conjugate posterior", {
  set.seed(43)
  data <- rnorm(100, 1, 0.5)
  y <- raw_node(data + 0, "normal", mu = 1, tau = quote(tau), observed = TRUE)
  tau <- raw_node(1 + 0, "gamma", alpha = 2, beta = 1, observed = FALSE)
  out <- raw_run(tau, y, iterations = 20000L, burn = 1000L, adapt = 1000L, thin = 2L)
  shape <- 2 + length(data) / 2
  rate <- 1 + sum((data - 1)^2) / 2
  expect_moments(out$tau, shape / rate, shape / rate^2, label = "precision")
})
