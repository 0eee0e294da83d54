# Results of several chains: convergence diagnostics and their warnings,
# the forms handed to coda, posterior and bayesplot, and the pointwise
# log-likelihood for loo.

test_that("well-mixed chains: R-hat near 1, no warning, posterior's figures", {
  exact <- local_normal_mean()
  set.seed(21)
  fit <- run_model(m, y, iterations = 2000, burn = 500, adapt = 500,
                   chains = 4)
  expect_no_warning(s <- summary(fit))
  expect_lt(s$rhat, 1.01)
  draws <- posterior::as_draws_array(fit)
  expect_identical(posterior::nchains(draws), 4L)
  expect_equal(s$rhat, posterior::rhat(posterior::extract_variable_matrix(draws, "m")))
  reference <- posterior::summarise_draws(draws)
  expect_equal(s$ess_bulk, as.numeric(reference$ess_bulk))
  expect_equal(s$ess_tail, as.numeric(reference$ess_tail))
  expect_equal(s$rhat, as.numeric(reference$rhat))
  expect_equal(s$mcse, posterior::mcse_mean(posterior::extract_variable_matrix(draws, "m")))
  # the pooled posterior is the exact one
  expect_lt(abs(s$mean - exact$mean), 4 * s$mcse)
  expect_lt(abs(s$sd - exact$sd), 4 * exact$sd / sqrt(2 * s$ess))
})

# The value of expr and the warnings it raised, muffled.
collect_warnings <- function(expr) {
  warnings <- list()
  value <- withCallingHandlers(expr, warning = function(w) {
    warnings[[length(warnings) + 1]] <<- w
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = warnings)
}

test_that("chains started far apart and run briefly are flagged", {
  local_normal_mean()
  set.seed(22)
  # The joint walk from untuned scales: an exact update would mix at once.
  fit <- run_model(m, y, iterations = 60, burn = 0, adapt = 0, chains = 4,
                   inits = function(k) list(m = c(-60, -20, 20, 60)[k]),
                   sampler = "joint")
  result <- collect_warnings(summary(fit))
  s <- result$value
  warnings <- result$warnings
  expect_gt(s$rhat, 1.5)
  expect_length(warnings, 2)
  for (w in warnings) expect_s3_class(w, "tessel_diagnostics_warning")
  expect_match(conditionMessage(warnings[[1]]),
               "1 parameter(s) have R-hat above 1.01 (largest", fixed = TRUE)
  expect_match(conditionMessage(warnings[[1]]), "for 'm'", fixed = TRUE)
  expect_match(conditionMessage(warnings[[2]]),
               "bulk effective sample size below 100 per chain", fixed = TRUE)
  by_chain <- as.array(fit)[, , "m"]
  expect_equal(s$rhat, posterior::rhat(by_chain))
  printed <- capture.output(shown <- collect_warnings(print(fit)))
  expect_identical(lapply(shown$warnings, conditionMessage),
                   lapply(warnings, conditionMessage))
})

# Two chains of a small model with a scalar, a vector and a matrix node.
local_two_chains <- function() {
  set.seed(5)
  m <- normal_node(0, mu = 0, tau = 1)
  v <- normal_node(c(0, 0), mu = c(-1, 1), tau = 4)
  M <- normal_node(matrix(0, 2, 3), mu = 0, tau = 1)
  y <- normal_node(c(0.4, 0.9), mu = m, tau = 1, observed = TRUE)
  without_model_warnings(
    run_model(m, v, M, y, iterations = 300, thin = 3, burn = 100, adapt = 200,
              chains = 2))
}

test_that("array, matrix, data frame, coda and posterior forms keep chains apart", {
  fit <- local_two_chains()
  labels <- c("m", "v[1]", "v[2]", "M[1,1]", "M[2,1]", "M[1,2]", "M[2,2]",
              "M[1,3]", "M[2,3]")
  # traces hold chain 1's draws, then chain 2's
  expect_length(fit$traces$m, 200)
  expect_identical(dim(fit$traces$M), c(200L, 2L, 3L))
  a <- as.array(fit)
  expect_identical(dim(a), c(100L, 2L, 9L))
  expect_identical(dimnames(a)[[3]], labels)
  expect_identical(a[, 2, "m"], fit$traces$m[101:200])
  expect_identical(a[, 1, "v[2]"], fit$traces$v[1:100, 2])
  expect_identical(a[, 2, "M[2,3]"], fit$traces$M[101:200, 2, 3])
  expect_identical(fit$last[[1]]$M, fit$traces$M[100, , ])
  expect_identical(fit$last[[2]]$v, fit$traces$v[200, ])

  mat <- as.matrix(fit)
  expect_identical(dim(mat), c(200L, 9L))
  expect_identical(unname(mat[150, "M[1,2]"]), fit$traces$M[150, 1, 2])
  df <- as.data.frame(fit, nodes = "v")
  expect_identical(names(df), c("chain", "iteration", "v[1]", "v[2]"))
  expect_identical(df$chain, rep(1:2, each = 100))
  expect_identical(df$iteration, rep(seq(3L, 300L, by = 3L), 2))
  expect_identical(df[["v[1]"]], fit$traces$v[, 1])

  chains <- as.mcmc(fit)
  expect_s3_class(chains, "mcmc.list")
  expect_identical(coda::nchain(chains), 2L)
  expect_identical(start(chains), 3)
  expect_identical(coda::thin(chains), 3)
  expect_identical(as.numeric(chains[[2]][, "v[1]"]), fit$traces$v[101:200, 1])
  expect_identical(coda::as.mcmc.list(fit)[[1]][, "m"], chains[[1]][, "m"])

  df_draws <- posterior::as_draws_df(fit)
  expect_identical(unique(df_draws$.chain), 1:2)
  expect_identical(posterior::variables(df_draws), labels)
  expect_identical(posterior::nchains(posterior::as_draws(fit)), 2L)

  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_s3_class(bayesplot::mcmc_trace(fit, pars = c("m", "v[1]")), "ggplot")
  # this short fixture has not converged: its warnings are tested above
  s <- suppressWarnings(summary(fit))
  expect_s3_class(bayesplot::mcmc_rhat(s$rhat), "ggplot")
  expect_identical(plot(fit, nodes = "m"), fit)
  out <- capture.output(print(s, max_rows = 2))
  expect_match(out[1], "tessel run: 2 chains of 100 draws (300 iterations, thin 3)",
               fixed = TRUE)
  # the sweep sampler reports acceptance per update, in fit$updaters
  expect_match(out[2], "^[0-9.]+ seconds$")
  expect_match(out[3], "mcse +rhat +ess_bulk +ess_tail$")
})

test_that("a constant trace over several chains summarises without NaN", {
  m <- normal_node(0, mu = 0, tau = 1)
  one <- deterministic_node(function(a) 0 * a + 1, m)
  fit <- run_model(m, one, iterations = 200, burn = 0, adapt = 0, chains = 2)
  s <- suppressWarnings(summary(fit, nodes = "one"))
  expect_identical(s$sd, 0)
  expect_identical(s$mcse, 0)
  expect_true(is.na(s$rhat))
})

# A regression with many rows and a precision far from 1, run with the
# pointwise log-likelihood kept.
local_loo_fit <- function(n, iterations = 200, thin = 2) {
  set.seed(31)
  x <- runif(n, -1, 1)
  y_data <- 0.5 + 0.02 * x + rnorm(n, sd = 0.01)
  X <- cbind(1, x)
  b <- normal_node(c(0.5, 0), mu = 0, tau = 1e-4)
  tau <- gamma_node(1e4, alpha = 0.01, beta = 0.01)
  mu <- linear_node(X, b)
  y <- normal_node(y_data, mu = mu, tau = tau, observed = TRUE)
  fit <- run_model(b, tau, mu, y, iterations = iterations, burn = 200,
                   adapt = 400, thin = thin, chains = 2, log_lik = TRUE)
  list(fit = fit, X = X, y = y_data)
}

test_that("the pointwise log-likelihood is each observation's density at each draw", {
  case <- local_loo_fit(20000, iterations = 20, thin = 2)
  fit <- case$fit
  ll <- fit$log_lik
  expect_identical(dim(ll), c(10L, 2L, 20000L))
  expect_identical(dimnames(ll)[[3]][c(1, 20000)], c("y[1]", "y[20000]"))
  for (draw in c(1, 17)) {
    chain <- (draw - 1) %/% 10 + 1
    row <- (draw - 1) %% 10 + 1
    expected <- dnorm(case$y, as.vector(case$X %*% fit$traces$b[draw, ]),
                      1 / sqrt(fit$traces$tau[draw]), log = TRUE)
    expect_equal(unname(ll[row, chain, ]), expected, tolerance = 1e-12)
  }
})

test_that("log-likelihoods of the other kinds, with fixed and moving parameters", {
  set.seed(32)
  p <- beta_node(0.4, alpha = 1, beta = 1)
  n_trials <- c(5L, 8L, 6L)
  k <- binomial_node(c(2, 3, 4), n = n_trials, p = p, observed = TRUE)
  flips <- bernoulli_node(c(1, 0, 0, 1), p = p, observed = TRUE)
  rate <- gamma_node(1, alpha = 2, beta = 2)
  waits <- gamma_node(c(0.5, 1.5), alpha = 2, beta = rate, observed = TRUE)
  share <- beta_node(c(0.2, 0.7), alpha = 2, beta = 3, observed = TRUE)
  width <- uniform_node(2, lower = 1, upper = 5)
  spot <- uniform_node(c(0.5, 1.5), lower = 0, upper = width, observed = TRUE)
  fit <- run_model(p, k, flips, rate, waits, share, width, spot,
                   iterations = 50, burn = 0, adapt = 0, log_lik = TRUE)
  ll <- fit$log_lik[, 1, ]
  d <- 23
  expected <- c(
    dbinom(c(2, 3, 4), n_trials, fit$traces$p[d], log = TRUE),
    dbinom(c(1, 0, 0, 1), 1, fit$traces$p[d], log = TRUE),
    dgamma(c(0.5, 1.5), 2, rate = fit$traces$rate[d], log = TRUE),
    dbeta(c(0.2, 0.7), 2, 3, log = TRUE),
    dunif(c(0.5, 1.5), 0, fit$traces$width[d], log = TRUE))
  expect_equal(unname(ll[d, ]), expected, tolerance = 1e-12)
  expect_identical(colnames(ll)[c(1, 4, 8, 10, 12)],
                   c("k[1]", "flips[1]", "waits[1]", "share[1]", "spot[1]"))
})

test_that("loo and waic work on the run, chains kept apart for the efficiencies", {
  case <- local_loo_fit(200, iterations = 600, thin = 2)
  fit <- case$fit
  ours <- loo::loo(fit)
  ll <- fit$log_lik
  matrix_ll <- rbind(ll[, 1, ], ll[, 2, ])
  chain_id <- rep(1:2, each = dim(ll)[1])
  r_eff <- loo::relative_eff(exp(matrix_ll), chain_id = chain_id)
  by_hand <- loo::loo.matrix(matrix_ll, r_eff = r_eff)
  expect_equal(ours$estimates, by_hand$estimates)
  expect_equal(ours$pointwise, by_hand$pointwise)
  expect_equal(loo::waic(fit)$estimates, loo::waic(matrix_ll)$estimates)
  # the expected log predictive density is close to the model's:
  # n * log-density of a normal with sd 0.01, give or take its SE
  expect_lt(abs(ours$estimates["elpd_loo", "Estimate"] -
                  200 * dnorm(0, sd = 0.01, log = TRUE) + 100),
            5 * ours$estimates["elpd_loo", "SE"] + 10)
  plain <- run_model(b = normal_node(0, mu = 0, tau = 1), iterations = 10,
                     burn = 0, adapt = 0)
  expect_error(loo::loo(plain), "run the model with log_lik = TRUE",
               class = "tessel_argument_error")
})

# log(earnings) on height (1192 rows, height not centred, flat priors):
# the coefficients are correlated almost perfectly, which a random-walk
# sampler cannot cross in a short run. Several chains must say so rather
# than report a confident, wrong answer; centred, the same model agrees
# with the reference posterior.
test_that("a regression the sampler cannot mix is flagged; centred, it matches the reference", {
  d <- readRDS(reference_data("posteriordb/earnings.rds"))
  ref <- read.csv(reference_data("posteriordb/earnings-logearn_height.ref.csv"))
  height <- as.numeric(d$height)
  fit_with <- function(x, seed, sampler = "auto") {
    X <- cbind(1, x)
    b <- normal_node(c(0, 0), mu = 0, tau = 1e-8)
    sigma <- uniform_node(1, lower = 0, upper = 100)
    tau <- deterministic_node(function(s) 1 / s^2, sigma)
    mu <- linear_node(X, b)
    y <- normal_node(log(d$earn), mu = mu, tau = tau, observed = TRUE)
    set.seed(seed)
    run_model(b, sigma, tau, mu, y, iterations = 20000, burn = 2000,
              adapt = 2000, thin = 10, chains = 4, sampler = sampler)
  }

  # The joint walk: the sweep's exact update of b mixes even uncentred.
  stuck <- fit_with(height, 2, "joint")
  result <- collect_warnings(summary(stuck, nodes = c("b", "sigma")))
  messages <- vapply(result$warnings, conditionMessage, character(1))
  expect_match(messages[1], "R-hat above 1.01")
  expect_match(messages[2], "bulk effective sample size below 100")
  expect_true(all(result$value$rhat[1:2] > 1.1))

  centre <- mean(height)
  fit <- fit_with(height - centre, 3)
  expect_no_warning(s <- summary(fit, nodes = c("b", "sigma")))
  draws <- as.array(fit, nodes = c("b", "sigma"))
  # back to the uncentred intercept, draw by draw
  beta <- list(draws[, , "b[1]"] - draws[, , "b[2]"] * centre,
               draws[, , "b[2]"], draws[, , "sigma"])
  for (j in 1:3) {
    mcse <- posterior::mcse_mean(beta[[j]])
    ref_se <- ref$sd[j] / sqrt(ref$draws[j])
    expect_lt(abs(mean(beta[[j]]) - ref$mean[j]),
              4 * sqrt(mcse^2 + ref_se^2), label = ref$parameter[j])
    expect_lt(posterior::rhat(beta[[j]]), 1.01)
  }
})
