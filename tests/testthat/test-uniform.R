# Uniform nodes: inclusive bounds, the scalar-bounds rule, messages, sampling.

test_that("logp matches dunif, with one term per element of upper - lower", {
  cases <- list(
    list(x = 0.5, lower = 0, upper = 1, terms = 1),
    list(x = 2, lower = 0, upper = 4, terms = 1),
    list(x = c(0.5, 1, 3.9, 0, 4, 2, 2, 2, 2, 2), lower = 0, upper = 4, terms = 1),
    list(x = rep(2, 10), lower = rep(0, 10), upper = rep(4, 10), terms = 10),
    list(x = c(1, 2), lower = c(0, 1), upper = 3, terms = 2),
    list(x = matrix(c(1, 2, 3, 4), 2, 2), lower = matrix(0, 2, 2), upper = 5, terms = 4),
    list(x = 0.5, lower = matrix(0, 1, 1), upper = 2, terms = 1)
  )
  for (case in cases) {
    node <- raw_node(case$x + 0, "uniform", lower = case$lower, upper = case$upper,
                     observed = TRUE)
    width <- as.vector(case$upper - case$lower)
    expected <- -sum(log(width))
    expect_equal(length(width), case$terms)
    expect_close(raw_logp(node), expected, 5e-4 * case$terms,
                 info = paste(deparse(case), collapse = ""))
  }
})

test_that("values outside the bounds, and degenerate bounds", {
  cases <- list(
    list(x = -1e-9, lower = 0, upper = 1, expected = -Inf),
    list(x = 1 + 1e-9, lower = 0, upper = 1, expected = -Inf),
    list(x = c(0.5, 0.2, 7), lower = 0, upper = 1, expected = -Inf),
    list(x = 0.5, lower = 1, upper = 0, expected = -Inf),
    list(x = 2, lower = 2, upper = 2, expected = Inf)
  )
  for (case in cases) {
    node <- raw_node(case$x, "uniform", lower = case$lower, upper = case$upper,
                     observed = TRUE)
    expect_identical(raw_logp(node), case$expected)
  }
})

test_that("construction and evaluation failures carry their messages", {
  cases <- list(
    list(node = raw_node(0.5, "uniform", lower = 0, observed = FALSE),
         message = "ERROR: missing argument."),
    list(node = raw_node(1L, "uniform", lower = 0, upper = 2, observed = FALSE),
         message = "ERROR: uniform must be a continuous variable type (double, vec, or mat)."),
    list(node = raw_node(0.5, "uniform", lower = 0L, upper = 2, observed = FALSE),
         message = "ERROR: invalid type used in uniform distribution."),
    list(node = raw_node(0.5, "uniform", lower = c(0, 0), upper = 2, observed = FALSE),
         message = "ERROR: dimensions of hyperparmeters are larger"),
    list(node = raw_node(c(1, 2, 3), "uniform", lower = c(0, 0), upper = 5, observed = TRUE),
         message = "operator<: incompatible matrix dimensions: 3x1 and 2x1"),
    list(node = raw_node(c(1, 2, 3), "uniform", lower = 0, upper = matrix(5, 1, 3),
                         observed = TRUE),
         message = "operator>: incompatible matrix dimensions: 3x1 and 1x3")
  )
  for (case in cases) {
    res <- capture_native(raw_logp(case$node))
    expect_null(res$value)
    expect_match(res$message, case$message, fixed = TRUE)
  }
})

test_that("an observed value outside its bounds makes the start impossible", {
  y <- raw_node(c(0.5, 1.5), "uniform", lower = 0, upper = 1, observed = TRUE)
  m <- raw_node(0 + 0, "normal", mu = 0, tau = 1, observed = FALSE)
  res <- capture_native(raw_run(m, y, iterations = 10L))
  expect_null(res$value)
  expect_equal(res$message, "ERROR: cannot start from a logp of -Inf.")
})

test_that("a free uniform node stays within its bounds and is uniform there", {
  set.seed(31)
  x <- raw_node(c(0.5, 2) + 0, "uniform", lower = c(0, 1), upper = c(1, 4),
                observed = FALSE)
  out <- raw_run(x, iterations = 20000L, adapt = 1000L, thin = 2L)
  expect_true(all(out$x[, 1] >= 0 & out$x[, 1] <= 1))
  expect_true(all(out$x[, 2] >= 1 & out$x[, 2] <= 4))
  expect_moments(out$x[, 1], 0.5, 1 / 12, label = "U(0, 1)")
  expect_moments(out$x[, 2], 2.5, 9 / 12, label = "U(1, 4)")
})

test_that("a normal model with uniform and gamma priors agrees with JAGS", {
  skip_if_not_installed("rjags")
  set.seed(99)
  data <- rnorm(30, 2.4, 1.5)
  m <- raw_node(0 + 0, "uniform", lower = -10, upper = 10, observed = FALSE)
  tau <- raw_node(1 + 0, "gamma", alpha = 2, beta = 2, observed = FALSE)
  y <- raw_node(data + 0, "normal", mu = quote(m), tau = quote(tau), observed = TRUE)
  out <- raw_run(m, tau, y, iterations = 20000L, burn = 1000L, adapt = 1000L, thin = 2L)

  model <- "model {
    m ~ dunif(-10, 10)
    tau ~ dgamma(2, 2)
    for (i in 1:n) { y[i] ~ dnorm(m, tau) }
  }"
  jm <- rjags::jags.model(textConnection(model), data = list(y = data, n = length(data)),
                          inits = list(.RNG.name = "base::Mersenne-Twister", .RNG.seed = 7),
                          quiet = TRUE)
  update(jm, 1000, progress.bar = "none")
  js <- rjags::coda.samples(jm, c("m", "tau"), n.iter = 10000, progress.bar = "none")[[1]]
  for (name in c("m", "tau")) {
    ours <- as.vector(out[[name]])
    theirs <- as.vector(js[, name])
    se <- sqrt(var(ours) / coda::effectiveSize(ours) +
               var(theirs) / coda::effectiveSize(theirs))
    expect_lt(abs(mean(ours) - mean(theirs)), 4 * se, label = name)
  }
})
