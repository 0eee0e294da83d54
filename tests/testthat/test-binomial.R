# Binomial nodes: log-densities against dbinom, the support, factorial
# truncation, messages, and the conjugate beta posterior.

# Each of the two logarithm terms carries the fast logarithm's error of 5e-4
# per unit of count, so an element with n trials is off by at most n * 5e-4.
binom_tol <- function(n) 5e-4 * sum(n) + 1e-9

observed_binomial <- function(x, n, p) {
  raw_node(x, "binomial", n = n, p = p, observed = TRUE)
}

test_that("logp matches dbinom over operand shapes", {
  counts <- c(0, 3, 7, 10)
  cases <- list(
    list(x = 4, n = 10, p = 0.3),
    list(x = 0, n = 6, p = 0.9),
    list(x = 12, n = 12, p = 0.45),
    list(x = counts, n = 10, p = 0.6),
    list(x = counts, n = c(2, 5, 9, 30), p = 0.25),
    list(x = counts, n = 10, p = c(0.1, 0.4, 0.7, 0.95)),
    list(x = counts, n = matrix(c(4, 8, 7, 15), 4, 1), p = matrix(0.5, 4, 1)),
    list(x = matrix(counts, 2, 2), n = matrix(c(1, 9, 8, 40), 2, 2),
         p = matrix(c(0.2, 0.3, 0.6, 0.1), 2, 2)),
    list(x = matrix(counts, 2, 2), n = 10, p = 0.5),
    list(x = c(3, 8), n = 20, p = c(0.1, 0.5)),
    list(x = 60, n = 150, p = 0.35),
    list(x = 2, n = array(5, 1), p = matrix(0.4, 1, 1))
  )
  for (case in cases) {
    node <- observed_binomial(case$x, case$n, case$p)
    size <- max(length(case$x), length(case$n), length(case$p))
    x <- rep_len(as.vector(case$x), size)
    n <- rep_len(as.vector(case$n), size)
    expected <- sum(dbinom(x, n, rep_len(as.vector(case$p), size), log = TRUE))
    expect_close(raw_logp(node), expected, binom_tol(n),
                 info = paste(deparse(case), collapse = ""))
  }
})

test_that("outside the support the density is -Inf, at its edges it is finite", {
  cases <- data.frame(
    x = c(3, -1, 0, 0, 5, 5, 2),
    n = c(2, 5, 5, 5, 5, 5, 5),
    p = c(0.5, 0.5, 0, 1, 0, 1, -0.1)
  )
  for (i in seq_len(nrow(cases))) {
    node <- observed_binomial(cases$x[i], cases$n[i], cases$p[i])
    expect_identical(raw_logp(node), -Inf, info = paste(cases[i, ], collapse = " "))
  }
  expect_identical(raw_logp(observed_binomial(0, 0, 0.5)), 0)
  expect_identical(raw_logp(observed_binomial(c(1, 2, 6), 5, 0.5)), -Inf)
})

test_that("the factorial terms truncate their arguments toward zero", {
  # With p = 1/2 the logarithm terms give n * L(1/2) whatever x is, so the
  # difference to x = 0 is exactly the log binomial coefficient of the
  # truncated arguments: factln(n) - factln(trunc(x)) - factln(trunc(n - x)).
  cases <- data.frame(
    x = c(1, 2, 2.7, 1, 50, 101, 3, 0.5),
    n = c(1, 5, 5, 101, 101, 101, 1e10, 1.5),
    coefficient = c(0, log(10), log(30), log(101), lchoose(101, 50), 0,
                    lchoose(1e10, 3), 0)
  )
  for (i in seq_len(nrow(cases))) {
    got <- raw_logp(observed_binomial(cases$x[i], cases$n[i], 0.5)) -
      raw_logp(observed_binomial(0, cases$n[i], 0.5))
    tol <- if (cases$n[i] > 1e6) 1e-3 else 1e-10
    expect_close(got, cases$coefficient[i], tol, info = paste(cases[i, ], collapse = " "))
  }
  # The logarithm terms keep the fractional counts: 2.7 and 2.3.
  expect_close(raw_logp(observed_binomial(2.7, 5, 0.4)),
               2.7 * log(0.4) + 2.3 * log(0.6) + log(30), binom_tol(5))
})

test_that("construction checks n, then p, then the value, with their messages", {
  n_msg <- paste("ERROR: binomial hyperparameter n must be a continuous variable type",
                 "(double, vec, or mat).  This is due to an issue in armadillo.")
  p_msg <- "ERROR: binomial hyperparameter p must be a continuous variable type (double, vec, or mat)."
  value_msg <- paste("ERROR: binomial must be an discrete valued continuous variable type. ",
                     "This is due to a small issue in armadillo.  email me if you want a",
                     "full explanation")
  dim_msg <- paste("ERROR: dimensions of hyperparmeters are larger than the stochastic",
                   "variable itself (is this really what you wanted to do?)")
  cases <- list(
    list(node = observed_binomial(c(1L, 2L), 5L, 1L), message = n_msg),
    list(node = observed_binomial(c(1L, 2L), c(5L, 5L), 0.5), message = n_msg),
    list(node = observed_binomial(c(1L, 2L), 5, c(1L, 0L)), message = p_msg),
    list(node = observed_binomial(c(1L, 2L), 5, 0.5), message = value_msg),
    list(node = observed_binomial(matrix(1L, 2, 2), 5, 0.5), message = value_msg),
    list(node = observed_binomial(2, c(5, 6), 0.5), message = dim_msg),
    list(node = raw_node(2, "binomial", p = 0.5, observed = TRUE),
         message = "ERROR: missing argument."),
    list(node = raw_node(2, "binomial", n = 5, p = 0.5), message = "ERROR: missing argument.")
  )
  for (case in cases) {
    res <- capture_native(raw_logp(case$node))
    expect_null(res$value)
    expect_equal(res$message, case$message)
  }
  # Shapes that pass the size check fail at the first evaluation.
  res <- capture_native(raw_logp(observed_binomial(c(1, 2, 3), c(5, 5), 0.5)))
  expect_null(res$value)
  expect_equal(res$message, "operator>: incompatible matrix dimensions: 3x1 and 2x1")
})

test_that("a beta prior with binomial counts recovers the conjugate posterior", {
  counts <- c(3, 7, 4, 9, 5)
  trials <- c(10, 12, 10, 15, 11)
  a <- 2
  b <- 3
  p <- raw_node(0.5 + 0, "beta", alpha = a, beta = b, observed = FALSE)
  y <- raw_node(counts + 0, "binomial", n = trials, p = quote(p), observed = TRUE)
  set.seed(424242)
  out <- raw_run(p, y, iterations = 20000L, burn = 1000L, adapt = 1000L, thin = 2L)
  post_a <- a + sum(counts)
  post_b <- b + sum(trials - counts)
  post_mean <- post_a / (post_a + post_b)
  post_var <- post_a * post_b / ((post_a + post_b)^2 * (post_a + post_b + 1))
  expect_within_mcse(out$p, post_mean)
  expect_within_mcse((out$p - post_mean)^2, post_var)
  expect_equal(as.vector(y), counts)
})
