# tessel's default priors are what its help says: the same priors given to
# rstanarm give the same posterior.

test_that("rstanarm under tessel's autoscaled priors agrees with tessel", {
  skip_if_not_installed("rstanarm")
  skip_if_not_installed("MASS")
  data(birthwt, package = "MASS")
  formula <- low ~ age + lwt + smoke + ht + ui
  set.seed(21)
  fit <- suppressWarnings(tessel_glm(formula, birthwt, family = binomial(),
                                     iterations = 2000, burn = 500,
                                     adapt = 500, progress = FALSE))
  priors <- fit$model$priors
  intercept <- fit$model$coefficients == "(Intercept)"
  # tessel's intercept prior is at the centred predictors, as rstanarm's
  expect_equal(priors$sd[!intercept],
               2.5 / apply(model.matrix(formula, birthwt)[, -1], 2, sd),
               ignore_attr = TRUE)
  peer <- suppressWarnings(rstanarm::stan_glm(
    formula, data = birthwt, family = binomial(), chains = 2, iter = 3000,
    warmup = 1000, seed = 2, refresh = 0,
    prior = rstanarm::normal(priors$mean[!intercept], priors$sd[!intercept],
                             autoscale = FALSE),
    prior_intercept = rstanarm::normal(priors$mean[intercept],
                                       priors$sd[intercept],
                                       autoscale = FALSE)))
  draws <- as.array(peer)[, , fit$model$coefficients, drop = FALSE]
  mcse <- function(by_chain) {
    vapply(seq_len(dim(by_chain)[3]), function(j) {
      posterior::mcse_mean(by_chain[, , j])
    }, numeric(1))
  }
  ours <- fit$traces$beta
  by_chain <- array(ours, c(nrow(ours) / 4, 4, ncol(ours)))
  difference <- colMeans(ours) - apply(draws, 3, mean)
  bound <- 4 * sqrt(mcse(by_chain)^2 + mcse(draws)^2)
  expect_true(all(abs(difference) < bound),
              label = paste(fit$model$coefficients, signif(difference, 3),
                            "vs", signif(bound, 3), collapse = "; "))
})
