# Results of a run: summaries through coda, coda and posterior conversions,
# printing and plotting, and the posterior they describe.

local_fit <- function(sampler = "joint") {
  set.seed(5)
  m <- normal_node(0, mu = 0, tau = 1)
  v <- normal_node(c(0, 0), mu = c(-1, 1), tau = 4)
  M <- normal_node(matrix(0, 2, 3), mu = 0, tau = 1)
  y <- normal_node(c(0.4, 0.9), mu = m, tau = 1, observed = TRUE)
  without_model_warnings(
    run_model(m, v, M, y, iterations = 600, thin = 3, burn = 100, adapt = 200,
              sampler = sampler))
}

test_that("as.mcmc has one column per element, labelled, with the run's thinning", {
  fit <- local_fit()
  chain <- as.mcmc(fit)
  expect_s3_class(chain, "mcmc")
  expect_identical(colnames(chain), c("m", "v[1]", "v[2]", "M[1,1]", "M[2,1]",
                                      "M[1,2]", "M[2,2]", "M[1,3]", "M[2,3]"))
  expect_identical(as.numeric(chain[, "m"]), fit$traces$m)
  expect_identical(as.numeric(chain[, "v[2]"]), fit$traces$v[, 2])
  expect_identical(as.numeric(chain[, "M[1,3]"]), fit$traces$M[, 1, 3])
  expect_identical(coda::thin(chain), 3)
  # iterations count the sampling phase, after adaptation and burn-in
  expect_identical(start(chain), 3)
  expect_identical(end(chain), 600)
  expect_identical(colnames(as.mcmc(fit, nodes = "v")), c("v[1]", "v[2]"))
  expect_error(as.mcmc(fit, nodes = "y"), "no trace for 'y'",
               class = "tessel_argument_error")
})

test_that("summary figures are those coda computes from the traces", {
  fit <- local_fit()
  s <- summary(fit)
  chain <- as.mcmc(fit)
  reference <- summary(chain)
  expect_identical(rownames(s), colnames(chain))
  expect_equal(s$mean, unname(reference$statistics[, "Mean"]))
  expect_equal(s$sd, unname(reference$statistics[, "SD"]))
  expect_equal(s$mcse, unname(reference$statistics[, "Time-series SE"]))
  expect_equal(as.matrix(s[, c("2.5%", "50%", "97.5%")]),
               reference$quantiles[, c("2.5%", "50%", "97.5%")],
               ignore_attr = TRUE)
  expect_equal(s$ess, unname(coda::effectiveSize(chain)))
})

test_that("a constant trace summarises without NaN", {
  m <- normal_node(0, mu = 0, tau = 1)
  one <- deterministic_node(function(a) 0 * a + 1, m)
  fit <- run_model(m, one, iterations = 50, burn = 0, adapt = 0)
  s <- summary(fit, nodes = "one")
  expect_identical(s$sd, 0)
  expect_identical(s$mcse, 0)
})

test_that("print shows the run and its first parameters; plot draws coda's plots", {
  fit <- local_fit()
  expect_length(capture.output(print(fit)), 3 + 9)
  out <- capture.output(print(fit, max_rows = 4))
  expect_match(out[1], "tessel run: 200 draws (600 iterations, thin 3) after 100 burn-in and 200 adaptation iterations",
               fixed = TRUE)
  expect_match(out[2], "^acceptance ratio 0\\.[0-9]{3}")
  expect_match(out[3], "mean +sd +2.5% +50% +97.5% +ess +mcse")
  expect_length(out, 3 + 4 + 1)
  expect_identical(out[8], "... and 5 more parameters (see summary()).")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(fit, nodes = "v"), fit)
  expect_error(plot(fit, nodes = "nope"), "no trace for 'nope'")
})

test_that("as_draws gives posterior's draws when posterior is installed", {
  skip_if_not_installed("posterior")
  fit <- local_fit()
  draws <- posterior::as_draws(fit)
  expect_s3_class(draws, "draws_matrix")
  expect_identical(posterior::variables(draws), colnames(as.mcmc(fit)))
})

test_that("the posterior of a normal mean matches the exact one", {
  exact <- local_normal_mean()
  set.seed(2)
  fit <- run_model(m, y, iterations = 4000, burn = 500, adapt = 500)
  s <- summary(fit)
  expect_lt(abs(s$mean - exact$mean), 4 * s$mcse)
  # the standard deviation's own Monte Carlo error is about sd / sqrt(2 ess)
  expect_lt(abs(s$sd - exact$sd), 4 * exact$sd / sqrt(2 * s$ess))
})

test_that("coef() of a run of nodes is the posterior mean by node, and the predictions replay the draws", {
  b <- normal_node(c(0, 0), mu = 0, tau = 0.01)
  M <- normal_node(matrix(0, 2, 3), mu = 0, tau = 1)
  s <- gamma_node(1, alpha = 2, beta = 2)
  y <- normal_node(c(1.2, -0.4), mu = b, tau = s, observed = TRUE)
  z <- normal_node(matrix(1, 2, 3), mu = M, tau = 1, observed = TRUE)
  set.seed(1)
  fit <- run_model(b, M, s, y, z, iterations = 200, burn = 100, adapt = 100)
  means <- coef(fit)
  expect_equal(means$b, colMeans(fit$traces$b))
  expect_equal(means$s, mean(fit$traces$s))
  expect_identical(dim(means$M), c(2L, 3L))
  expect_equal(means$M[2, 3], mean(fit$traces$M[, 2, 3]))
  # one result per observed node, from the draws of what it reads
  expected <- list(y = unname(colMeans(fit$traces$b)),
                   z = as.vector(apply(fit$traces$M, c(2, 3), mean)))
  expect_equal(fitted(fit), expected)
  expect_equal(residuals(fit), list(y = c(1.2, -0.4) - expected$y,
                                    z = 1 - expected$z))
  expect_equal(lapply(predict(fit), `[[`, "mean"), expected)
  expect_identical(lapply(posterior_predict(fit), dim),
                   list(y = c(200L, 2L), z = c(200L, 6L)))
  for (method in list(predict, posterior_predict)) {
    expect_error(method(fit, newdata = data.frame(x = 1)), "tessel_glm",
                 class = "tessel_argument_error")
  }
})
