# Exact beta draws: of the prior alone when a beta node has no children,
# and of tiny shapes, whose mass lies within 1e-16 of 0 and 1, kept inside
# the open interval.

test_that("a beta node alone is drawn exactly from its prior, tiny shapes included", {
  # A slice on the logit scale loses the mass next to one bound: four
  # chains of Beta(0.01, 0.01) agreed on a mean near 0.24.
  cases <- list(
    "0.01, 0.01" = c(0.01, 0.01),
    "0.001, 0.001" = c(0.001, 0.001),
    "0.01, 1" = c(0.01, 1),
    "2, 5" = c(2, 5)
  )
  for (name in names(cases)) {
    shape <- cases[[name]]
    p <- beta_node(0.5, alpha = shape[1], beta = shape[2])
    plan <- without_model_warnings(sweep_plan(p))
    expect_identical(plan$update, "conjugate_beta", label = name)
    set.seed(12)
    fit <- without_model_warnings(
      run_model(p, chains = 4, iterations = 5000, progress = FALSE))
    expect_identical(fit$updaters$update, "conjugate_beta", label = name)
    draws <- fit$traces$p
    expect_length(draws, 20000)
    expect_true(all(draws > 0 & draws < 1), label = name)
    moments <- beta_moments(shape[1], shape[2])
    expect_moments(draws, moments$mean, moments$var, label = name)
  }
})

test_that("a beta node whose parameters are nodes draws from its prior at their values", {
  a <- gamma_node(2, alpha = 2, beta = 1)
  p <- beta_node(0.5, alpha = a, beta = 1)
  plan <- without_model_warnings(sweep_plan(a, p))
  expect_identical(stats::setNames(plan$update, plan$node)[["p"]],
                   "conjugate_beta")
  set.seed(13)
  fit <- without_model_warnings(
    run_model(a, p, iterations = 20000, progress = FALSE))
  # E p = E[a / (a + 1)] over a ~ Gamma(2, 1)
  inner <- stats::integrate(function(x) x / (x + 1) * dgamma(x, 2, 1),
                            0, Inf)$value
  expect_within_mcse(fit$traces$p, inner, label = "p")
  expect_true(all(fit$traces$p > 0 & fit$traces$p < 1))
})

test_that("conjugate beta draws of tiny posterior shapes stay inside (0, 1) and hit their mean", {
  # Beta(0.01, 0.01) with one Bernoulli child: a failure gives
  # Beta(0.01, 1.01), whose draws reach 1e-300 and below, a success the
  # mirror image near 1.
  cases <- list(failure = 0L, success = 1L)
  for (name in names(cases)) {
    p <- beta_node(0.5, alpha = 0.01, beta = 0.01)
    y <- bernoulli_node(cases[[name]], p = p, observed = TRUE)
    set.seed(14)
    fit <- run_model(p, y, chains = 4, iterations = 5000, progress = FALSE)
    expect_identical(fit$updaters$update, "conjugate_beta", label = name)
    draws <- fit$traces$p
    expect_true(all(draws > 0 & draws < 1), label = name)
    moments <- beta_moments(0.01 + cases[[name]], 1.01 - cases[[name]])
    expect_moments(draws, moments$mean, moments$var, label = name)
  }
})
