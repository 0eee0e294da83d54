# Monte Carlo checks shared by the statistical tests.

# |mean(draws) - target| within k Monte Carlo standard errors, the error
# taken from the effective sample size.
expect_within_mcse <- function(draws, target, k = 4, label = NULL) {
  ess <- coda::effectiveSize(draws)
  mcse <- sd(draws) / sqrt(ess)
  expect_lt(abs(mean(draws) - target), k * mcse,
            label = paste(label, "mean", format(mean(draws)), "vs", format(target),
                          "mcse", format(mcse)))
}

# Mean and variance of draws against exact values: the variance through the
# mean of squared deviations from the exact mean, with its own error.
expect_moments <- function(draws, mean, var, k = 4, label = NULL) {
  expect_within_mcse(draws, mean, k, label = paste(label, "(mean)"))
  expect_within_mcse((draws - mean)^2, var, k, label = paste(label, "(variance)"))
}

# Mean and variance of Gamma(shape, rate) and Beta(a, b) posteriors.
gamma_moments <- function(shape, rate) {
  list(mean = shape / rate, var = shape / rate^2)
}
beta_moments <- function(a, b) {
  list(mean = a / (a + b), var = a * b / ((a + b)^2 * (a + b + 1)))
}
