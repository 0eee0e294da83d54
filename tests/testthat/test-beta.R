# Beta nodes: log-densities, support guards, messages, sampling with the
# interval proposal.

beta_tol <- function(x, alpha, beta) {
  n <- max(length(x), length(alpha), length(beta))
  5e-4 * n * (max(abs(alpha - 1)) + max(abs(beta - 1))) + 1e-9
}

test_that("logp matches dbeta over operand shapes", {
  cases <- list(
    list(x = 0.3, alpha = 2, beta = 5),
    list(x = c(0.1, 0.5, 0.9), alpha = 0.5, beta = 0.5),
    list(x = c(0.1, 0.5, 0.9), alpha = c(1, 2, 3), beta = 2),
    list(x = c(0.1, 0.5, 0.9), alpha = 2, beta = c(4, 1.5, 0.7)),
    list(x = matrix(c(0.2, 0.4, 0.6, 0.8), 2, 2), alpha = matrix(c(1, 2, 3, 4), 2, 2),
         beta = 3),
    list(x = 0.4, alpha = matrix(2, 1, 1), beta = 3)
  )
  for (case in cases) {
    node <- raw_node(case$x + 0, "beta", alpha = case$alpha, beta = case$beta,
                     observed = TRUE)
    expected <- sum(dbeta(as.vector(case$x), as.vector(case$alpha),
                          as.vector(case$beta), log = TRUE))
    expect_close(raw_logp(node), expected, beta_tol(case$x, case$alpha, case$beta),
                 info = paste(deparse(case), collapse = ""))
  }
  flat <- raw_node(0.3, "beta", alpha = 1, beta = 1, observed = TRUE)
  expect_identical(raw_logp(flat), 0)
  pair <- raw_node(c(0.3, 0.3), "beta", alpha = 2, beta = 3, observed = TRUE)
  one <- raw_node(0.3, "beta", alpha = 2, beta = 3, observed = TRUE)
  expect_equal(raw_logp(pair), 2 * raw_logp(one))
})

test_that("values and parameters outside the support give -Inf", {
  cases <- list(
    list(x = 0, alpha = 2, beta = 2), list(x = 1, alpha = 2, beta = 2),
    list(x = c(0.5, 1.2), alpha = 2, beta = 2), list(x = 0.5, alpha = 0, beta = 2),
    list(x = 0.5, alpha = 2, beta = -1), list(x = c(0.5, 0.6), alpha = c(1, 0), beta = 2)
  )
  for (case in cases) {
    node <- raw_node(case$x, "beta", alpha = case$alpha, beta = case$beta,
                     observed = TRUE)
    expect_identical(raw_logp(node), -Inf)
  }
})

test_that("construction and evaluation failures carry their messages", {
  cases <- list(
    list(node = raw_node(0.5, "beta", alpha = 1, observed = FALSE),
         message = "ERROR: missing argument."),
    list(node = raw_node(c(1L, 0L), "beta", alpha = 1, beta = 2, observed = FALSE),
         message = "ERROR: beta must be a continuous variable type (double, vec, or mat)."),
    list(node = raw_node(c(0.5, 0.2), "beta", alpha = c(1L, 2L), beta = 2, observed = FALSE),
         message = "ERROR: invalid type used in beta distribution."),
    list(node = raw_node(0.5, "beta", alpha = c(1, 2), beta = 2, observed = FALSE),
         message = "ERROR: dimensions of hyperparmeters are larger"),
    list(node = raw_node(c(0.2, 0.4, 0.6), "beta", alpha = c(1, 2), beta = 2, observed = TRUE),
         message = "incompatible matrix dimensions: 2x1 and 3x1"),
    # Boost's overflow error is no logic error, and is reported all the same.
    list(node = raw_node(c(0.5, 0.5), "beta", alpha = c(1, 1e307), beta = 1, observed = TRUE),
         message = "numeric overflow")
  )
  for (case in cases) {
    res <- capture_native(raw_logp(case$node))
    expect_null(res$value)
    expect_match(res$message, case$message, fixed = TRUE)
  }
  # The support is tested before the shapes are compared.
  outside <- raw_node(c(0.2, 0.4, 1.6), "beta", alpha = c(1, 2), beta = 2, observed = TRUE)
  expect_identical(raw_logp(outside), -Inf)
})

test_that("a start outside (0, 1) is refused instead of hanging", {
  x <- raw_node(1.5 + 0, "beta", alpha = 2, beta = 2, observed = FALSE)
  res <- capture_native(raw_run(x, iterations = 10L))
  expect_null(res$value)
  expect_equal(res$message, "ERROR: cannot start from a logp of -Inf.")
})

test_that("free beta nodes sample their own distribution, even with mass at a bound", {
  # Without the proposal's Hastings term Beta(2, 5) comes out with mean
  # near 0.305; the flat Beta(1, 1) would drive the tuned scale without limit.
  cases <- list(c(2, 5), c(0.5, 0.5), c(1, 1))
  set.seed(47)
  for (case in cases) {
    a <- case[1]
    b <- case[2]
    x <- raw_node(c(0.5, 0.5) + 0, "beta", alpha = a, beta = b, observed = FALSE)
    out <- raw_run(x, iterations = 20000L, adapt = 1000L, thin = 2L)
    expect_true(all(out$x > 0 & out$x < 1))
    for (j in 1:2)
      expect_moments(out$x[, j], a / (a + b), a * b / ((a + b)^2 * (a + b + 1)),
                     label = paste0("Beta(", a, ", ", b, ")[", j, "]"))
  }
})

test_that("an untuned U-shaped beta node samples its own distribution", {
  # Six elements keep the starting scale sqrt(2.38) / 6, where truncating the
  # step shifts an uncorrected chain most: its variance comes out near 0.104
  # instead of 0.125, which the tuned runs above are too coarse to see.
  set.seed(53)
  x <- raw_node(rep(0.5, 6), "beta", alpha = 0.5, beta = 0.5, observed = FALSE)
  out <- raw_run(x, iterations = 20000L, thin = 2L)
  expect_true(all(out$x > 0 & out$x < 1))
  # The elements are independent: pool their means and errors.
  pooled <- function(draws, target) {
    mcse <- apply(draws, 2, function(d) sd(d) / sqrt(coda::effectiveSize(d)))
    expect_lt(abs(mean(colMeans(draws)) - target), 4 * sqrt(sum(mcse^2)) / ncol(draws))
  }
  pooled(out$x, 0.5)
  pooled((out$x - 0.5)^2, 0.125)
})
