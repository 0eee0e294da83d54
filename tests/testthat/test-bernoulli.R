# Bernoulli nodes: log-densities against dbinom(size = 1), messages, and the
# flip proposal sampling its target.

# One fast logarithm per element, each within 5e-4.
bern_tol <- function(n) 5e-4 * n + 1e-9

observed_bernoulli <- function(x, p) raw_node(x, "bernoulli", p = p, observed = TRUE)

test_that("logp matches dbinom(size = 1) over operand shapes", {
  bits <- c(1, 0, 0, 1, 1, 0)
  probs <- c(0.1, 0.3, 0.5, 0.7, 0.9, 0.6)
  cases <- list(
    list(x = 1, p = 0.3),
    list(x = 0, p = 0.3),
    list(x = bits, p = 0.25),
    list(x = bits, p = probs),
    list(x = bits, p = matrix(probs, 6, 1)),
    list(x = matrix(bits, 2, 3), p = matrix(probs, 2, 3)),
    list(x = matrix(bits, 3, 2), p = 0.8),
    list(x = 1, p = matrix(0.4, 1, 1))
  )
  for (case in cases) {
    expected <- sum(dbinom(as.vector(case$x), 1, as.vector(case$p), log = TRUE))
    expect_close(raw_logp(observed_bernoulli(case$x, case$p)), expected,
                 bern_tol(length(case$x)), info = paste(deparse(case), collapse = ""))
  }
})

test_that("values between 0 and 1 are scored; outside [0, 1] or p at its ends give -Inf", {
  half <- raw_logp(observed_bernoulli(0.5, 0.5))
  expect_close(half, log(0.5), bern_tol(1))
  cases <- data.frame(x = c(1.5, -0.5, 1, 0, 0.5), p = c(0.5, 0.5, 1, 0, -0.2))
  for (i in seq_len(nrow(cases))) {
    expect_identical(raw_logp(observed_bernoulli(cases$x[i], cases$p[i])), -Inf,
                     info = paste(cases[i, ], collapse = " "))
  }
  expect_identical(raw_logp(observed_bernoulli(c(0, 1, 2), 0.5)), -Inf)
})

test_that("construction checks p before the value, with their messages", {
  p_msg <- "ERROR: createBernoulli, p must be a continuous variable."
  value_msg <- paste("ERROR: Bernoulli must be a discrete valued continuous variable type",
                     "(double, vec, or mat).  This is due to an issue in armadillo.")
  dim_msg <- paste("ERROR: dimensions of hyperparmeters are larger than the stochastic",
                   "variable itself (is this really what you wanted to do?)")
  cases <- list(
    list(node = observed_bernoulli(c(1L, 0L), 1L), message = p_msg),
    list(node = observed_bernoulli(1, c(0L, 1L)), message = p_msg),
    list(node = observed_bernoulli(c(TRUE, FALSE), 0.5), message = value_msg),
    list(node = observed_bernoulli(1L, 0.5), message = value_msg),
    list(node = observed_bernoulli(1, c(0.5, 0.5)), message = dim_msg),
    list(node = observed_bernoulli(matrix(numeric(0), 0, 1), 0.5), message = dim_msg),
    list(node = raw_node(1, "bernoulli", observed = TRUE), message = "ERROR: missing argument."),
    list(node = raw_node(1, "bernoulli", p = 0.5), message = "ERROR: missing argument.")
  )
  for (case in cases) {
    res <- capture_native(raw_logp(case$node))
    expect_null(res$value)
    expect_equal(res$message, case$message)
  }
  res <- capture_native(raw_logp(observed_bernoulli(c(1, 0, 1), c(0.5, 0.5))))
  expect_null(res$value)
  expect_match(res$message, "element-wise multiplication: incompatible matrix dimensions",
               fixed = TRUE)
})

test_that("a free scalar node samples P(x = 1) = p, reproducibly from R's seed", {
  run <- function() {
    x <- raw_node(0 + 0, "bernoulli", p = 0.3, observed = FALSE)
    raw_run(x, iterations = 10000L, adapt = 1000L)
  }
  set.seed(11)
  first <- run()
  expect_true(all(first$x %in% c(0, 1)))
  expect_within_mcse(first$x, 0.3)
  set.seed(11)
  expect_identical(run(), first)
})

test_that("a tuned free vector node samples each element and leaves {x, 1 - x}", {
  start <- c(1, 0, 0, 1, 0)
  x <- raw_node(start + 0, "bernoulli", p = 0.3, observed = FALSE)
  # Observed data in the same run stays as it was.
  y <- observed_bernoulli(c(1, 0, 1) + 0, 0.6)
  set.seed(12)
  out <- raw_run(x, y, iterations = 10000L, adapt = 1000L)
  expect_equal(dim(out$x), c(10000L, 5L))
  for (j in 1:5) expect_within_mcse(out$x[, j], 0.3)
  states <- unique(apply(out$x, 1, paste, collapse = ""))
  expect_gt(length(setdiff(states, c(paste(start, collapse = ""),
                                     paste(1 - start, collapse = "")))), 0)
  expect_identical(as.vector(y), c(1, 0, 1))
  expect_gt(attr(out, "acceptance.ratio"), 0)
})

test_that("a beta prior with Bernoulli data recovers the conjugate posterior", {
  data <- c(1, 0, 0, 1, 1, 1, 0, 1, 0, 1, 1, 1, 0, 1, 1, 0, 1, 1, 1, 0)
  a <- 1.5
  b <- 2.5
  p <- raw_node(0.5 + 0, "beta", alpha = a, beta = b, observed = FALSE)
  y <- raw_node(data + 0, "bernoulli", p = quote(p), observed = TRUE)
  set.seed(31337)
  out <- raw_run(p, y, iterations = 20000L, burn = 1000L, adapt = 1000L, thin = 2L)
  post_a <- a + sum(data)
  post_b <- b + sum(1 - data)
  post_mean <- post_a / (post_a + post_b)
  post_var <- post_a * post_b / ((post_a + post_b)^2 * (post_a + post_b + 1))
  expect_within_mcse(out$p, post_mean)
  expect_within_mcse((out$p - post_mean)^2, post_var)
})
