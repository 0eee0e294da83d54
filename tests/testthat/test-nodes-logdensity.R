# A log-density term of the user's own: the same value and posterior as the
# kind it stands in for, no conjugate update through it, non-finite terms
# rejected, and R-function errors named.

test_that("a term written by hand scores as the kind it replaces", {
  y <- c(0.3, 1.9, -0.4, 1.1)
  m <- normal_node(0.7, mu = 0, tau = 0.01)
  s <- gamma_node(1.6, alpha = 2, beta = 1)
  kind <- normal_node(y, mu = m, tau = s, observed = TRUE)
  by_expression <- logdensity_node(
    ~ 0.5 * length(y) * log(s) - 0.5 * length(y) * log(2 * pi) -
      0.5 * s * sum((y - m)^2))
  by_function <- logdensity_node(
    function(m, s) sum(dnorm(y, m, 1 / sqrt(s), log = TRUE)), m = m, s = s)
  expect_equal(logp(by_expression), logp(kind), tolerance = 1e-12)
  expect_equal(logp(by_function), logp(kind), tolerance = 1e-12)
})

test_that("the same model through a term has the kind's posterior, by general updates only", {
  set.seed(5)
  y <- c(0.3, 1.9, -0.4, 1.1, 0.8)
  # exact posterior of a normal mean under a normal prior, known precision
  prec <- 0.01 + length(y)
  post_mean <- sum(y) / prec
  post_var <- 1 / prec
  m1 <- normal_node(0, mu = 0, tau = 0.01)
  kind <- normal_node(y, mu = m1, tau = 1, observed = TRUE)
  fit1 <- run_model(m1, kind, iterations = 4000, burn = 500, adapt = 500)
  expect_identical(fit1$updaters$update, "conjugate_normal")
  m2 <- normal_node(0, mu = 0, tau = 0.01)
  term <- logdensity_node(~ -0.5 * sum((y - m2)^2))
  fit2 <- run_model(m2, term, iterations = 4000, burn = 500, adapt = 500)
  expect_identical(fit2$updaters$update, "slice")
  expect_moments(fit2$traces$m2, post_mean, post_var, label = "by term")
  # a term beside a normal child breaks the conjugate draw: vectors get the
  # block walk, never an exact one that would ignore the term
  b <- normal_node(c(0, 0), mu = 0, tau = 0.01)
  data <- normal_node(c(0.2, 0.4), mu = b, tau = 1, observed = TRUE)
  penalty <- logdensity_node(~ -0.5 * sum(b^2))
  plan <- sweep_plan(b, data, penalty)
  expect_identical(plan$update, "block")
  fit3 <- run_model(b, data, penalty, iterations = 6000, burn = 500,
                    adapt = 1000)
  # prior 0.01 + data 1 + penalty 1: the exact Gaussian posterior
  for (k in 1:2) {
    expect_moments(fit3$traces$b[, k], c(0.2, 0.4)[k] / 2.01, 1 / 2.01,
                   label = sprintf("b[%d] with a penalty", k))
  }
})

test_that("a term that is not finite is a rejected move", {
  set.seed(8)
  # log(m) is NaN below 0: the posterior is the prior truncated to m > 0
  m <- normal_node(1, mu = 0, tau = 1)
  positive <- logdensity_node(~ 0 * log(m))
  fit <- run_model(m, positive, iterations = 4000, burn = 200, adapt = 200)
  expect_true(all(fit$traces$m > 0))
  expect_within_mcse(fit$traces$m, sqrt(2 / pi), label = "half-normal mean")
  # +Inf is refused as much as -Inf and NaN: it would win every test
  z <- normal_node(0, mu = 0, tau = 1)
  for (f in list(~ -log(abs(z)), ~ log(z), ~ log(z - 1))) {
    expect_identical(logp(logdensity_node(f)), -Inf, label = deparse(f))
  }
})

test_that("errors in the R function name the log-density node", {
  set.seed(2)
  m <- normal_node(1, mu = 0, tau = 0.01)
  lik <- logdensity_node(function(m) {
    if (m > 3) stop("m too large") else -m^2
  }, m = m)
  expect_error(run_model(m, lik, iterations = 2000, burn = 100, adapt = 100),
               "in logdensity_node 'lik', the R function failed: m too large")
})
