# Observed data with missing values: the parents' posterior is that of the
# observed rows, the imputed values follow their predictive distribution,
# and what the sweep cannot impute is refused by name.

refusal <- function(expr) {
  err <- tryCatch({
    force(expr)
    NULL
  }, error = function(e) e)
  expect_s3_class(err, "tessel_error")
  if (is.null(err)) "" else conditionMessage(err)
}

# A linear regression with a known precision: y = X b + e, b ~ N(0, 1/t0),
# some responses missing. The posterior of b given the observed rows and
# the predictive of the missing rows are Gaussian in closed form.
regression <- function(n = 40, missing = c(3, 8, 9, 21, 40), tau = 0.25) {
  set.seed(11)
  X <- cbind(1, rnorm(n), runif(n))
  y <- as.vector(X %*% c(2, -1, 3) + rnorm(n, sd = 1 / sqrt(tau)))
  y[missing] <- NA
  obs <- !is.na(y)
  t0 <- 0.01
  V <- solve(tau * crossprod(X[obs, ]) + diag(t0, 3))
  m <- as.vector(V %*% (tau * crossprod(X[obs, ], y[obs])))
  list(X = X, y = y, tau = tau, t0 = t0, missing = missing, m = m, V = V,
       pred_mean = as.vector(X[missing, ] %*% m),
       pred_var = rowSums((X[missing, ] %*% V) * X[missing, ]) + 1 / tau)
}

test_that("missing responses leave the coefficients' exact posterior that of the observed rows, and are drawn from their predictive", {
  r <- regression()
  X <- r$X
  b <- normal_node(rep(0, 3), mu = 0, tau = 0.01)
  mu <- linear_node(X, b)
  y <- normal_node(r$y, mu = mu, tau = 0.25, observed = TRUE)
  set.seed(3)
  fit <- run_model(b, mu, y, iterations = 8000, burn = 500, adapt = 0,
                   monitor = c("b", "y"), progress = FALSE)
  expect_identical(fit$updaters$update, c("conjugate_normal", "impute"))
  for (k in 1:3) {
    expect_moments(fit$traces$b[, k], r$m[k], r$V[k, k],
                   label = paste0("b[", k, "]"))
  }
  for (k in seq_along(r$missing)) {
    expect_moments(fit$traces$y[, k], r$pred_mean[k], r$pred_var[k],
                   label = paste0("y[", r$missing[k], "]"))
  }
  # the user's node keeps its missing values
  expect_identical(which(is.na(y)), as.integer(r$missing))
})

test_that("with the precision free too, both exact updates match the complete-case run", {
  r <- regression(n = 60, missing = c(2, 5, 6, 30, 31, 59))
  obs <- !is.na(r$y)
  run <- function(X, yv, seed) {
    b <- normal_node(rep(0, 3), mu = 0, tau = 0.01)
    tau <- gamma_node(1, alpha = 1, beta = 1)
    mu <- linear_node(X, b)
    y <- normal_node(yv, mu = mu, tau = tau, observed = TRUE)
    set.seed(seed)
    run_model(b, tau, mu, y, iterations = 8000, burn = 500, adapt = 0,
              progress = FALSE)
  }
  with_na <- run(r$X, r$y, 5)
  complete <- run(r$X[obs, ], r$y[obs], 6)
  expect_identical(with_na$updaters$update,
                   c("conjugate_normal", "conjugate_gamma", "impute"))
  a <- summary(with_na)
  b <- summary(complete)
  gap <- abs(a$mean - b$mean) / sqrt(a$mcse^2 + b$mcse^2)
  expect_true(all(gap < 4), label = paste(format(gap), collapse = " "))
})

test_that("missing Bernoulli, binomial and Poisson responses follow their predictive, and the parameter its observed-data posterior", {
  cases <- list(
    list(name = "Bernoulli", data = c(1, 0, NA, 1, 1, NA, 0, 1),
         build = function(v, p) bernoulli_node(v, p = p, observed = TRUE),
         prior = function() beta_node(0.5, alpha = 2, beta = 3),
         posterior = function(y) beta_moments(2 + sum(y), 3 + length(y) - sum(y)),
         predictive = function(mom) mom$mean),
    list(name = "binomial", data = c(3, NA, 7, 4, NA, NA),
         build = function(v, p) binomial_node(v, n = 10, p = p, observed = TRUE),
         prior = function() beta_node(0.5, alpha = 1, beta = 1),
         posterior = function(y) beta_moments(1 + sum(y), 1 + 10 * length(y) - sum(y)),
         predictive = function(mom) 10 * mom$mean),
    list(name = "Poisson", data = c(4, NA, 2, 7, 5, NA, 3),
         build = function(v, p) poisson_node(v, lambda = p, observed = TRUE),
         prior = function() gamma_node(1, alpha = 2, beta = 0.5),
         posterior = function(y) gamma_moments(2 + sum(y), 0.5 + length(y)),
         predictive = function(mom) mom$mean))
  for (case in cases) {
    p <- case$prior()
    y <- case$build(case$data, p)
    set.seed(9)
    fit <- run_model(p, y, iterations = 20000, burn = 500, adapt = 0,
                     monitor = c("p", "y"), progress = FALSE)
    observed <- case$data[!is.na(case$data)]
    mom <- case$posterior(observed)
    expect_moments(fit$traces$p, mom$mean, mom$var, label = case$name)
    for (k in seq_len(ncol(fit$traces$y))) {
      expect_within_mcse(fit$traces$y[, k], case$predictive(mom),
                         label = paste(case$name, colnames(fit$traces$y)[k]))
    }
    expect_true(all(fit$traces$y == round(fit$traces$y) & fit$traces$y >= 0))
  }
})

test_that("imputed values are reported, monitored by position, left out of log_lik, and the node keeps its NA", {
  m <- normal_node(0, mu = 0, tau = 1e-4)
  oz <- normal_node(c(3.1, NA, 2.4, 5.0, NA), mu = m, tau = 1, observed = TRUE)
  set.seed(2)
  plain <- run_model(m, oz, iterations = 200, burn = 0, adapt = 0,
                     progress = FALSE)
  expect_null(plain$traces$oz)
  out <- paste(capture.output(print(plain)), collapse = "\n")
  expect_match(out, "imputed: oz 2 values", fixed = TRUE)
  expect_match(out, "oz impute", fixed = TRUE)
  out <- paste(capture.output(print(summary(plain))), collapse = "\n")
  expect_match(out, "imputed: oz 2 values", fixed = TRUE)

  fit <- run_model(m, oz, iterations = 300, burn = 0, adapt = 0, chains = 2,
                   monitor = "oz", log_lik = TRUE, progress = FALSE)
  expect_identical(names(fit$traces), "oz")
  expect_identical(dim(fit$traces$oz), c(600L, 2L))
  expect_identical(colnames(fit$traces$oz), c("oz[2]", "oz[5]"))
  expect_identical(rownames(summary(fit)), c("oz[2]", "oz[5]"))
  expect_identical(dim(fit$log_lik), c(300L, 2L, 3L))
  expect_identical(dimnames(fit$log_lik)[[3]], c("oz[1]", "oz[3]", "oz[4]"))
  expect_true(all(is.finite(fit$log_lik)))
  expect_identical(as.vector(unclass(oz))[c(1, 3, 4)], c(3.1, 2.4, 5.0))
  expect_true(all(is.na(as.vector(unclass(oz))[c(2, 5)])))

  # a matrix of data is labelled by row and column
  M <- matrix(c(1, NA, 3, 4, 5, NA), 2)
  m2 <- normal_node(0, mu = 0, tau = 1e-4)
  ym <- normal_node(M, mu = m2, tau = 1, observed = TRUE)
  fit <- run_model(m2, ym, iterations = 50, burn = 0, adapt = 0,
                   monitor = "ym", progress = FALSE)
  expect_identical(colnames(fit$traces$ym), c("ym[2,1]", "ym[2,3]"))
})

test_that("the plan shows the imputation, which no free node can be given", {
  m <- normal_node(0, mu = 0, tau = 1e-4)
  y <- normal_node(c(1, NA, 2), mu = m, tau = 1, observed = TRUE)
  plan <- sweep_plan(m, y)
  expect_identical(plan$update, c("conjugate_normal", "impute"))
  expect_match(plan$why[2], "1 missing value of observed data", fixed = TRUE)
  fit <- run_model(m, y, iterations = 50, burn = 0, adapt = 0, plan = plan,
                   progress = FALSE)
  expect_identical(fit$updaters$update, c("conjugate_normal", "impute"))
  expect_match(refusal(run_model(m, y, iterations = 50, burn = 0, adapt = 0,
                                 updaters = list(m = "impute"),
                                 progress = FALSE)),
               "node 'm' cannot be updated by \"impute\"", fixed = TRUE)
})

test_that("missing values the sweep cannot impute are refused, naming the node and the elements", {
  m <- normal_node(0, mu = 0, tau = 1e-4)
  y <- normal_node(c(1, NA, 2, NA), mu = m, tau = 1, observed = TRUE)
  cases <- list(
    list(function() run_model(m, y, iterations = 10, burn = 0, adapt = 0,
                              sampler = "joint", progress = FALSE),
         "run_model: node 'y' has missing values at elements 2 and 4; the joint sampler does not impute them"),
    list(function() {
      z <- normal_node(c(0, 0, 0, 0), mu = y, tau = 1, observed = TRUE)
      run_model(m, y, z, iterations = 10, burn = 0, adapt = 0,
                progress = FALSE)
    }, "node 'y' has missing values at elements 2 and 4 and node 'z' reads it"),
    list(function() normal_node(c(1, NA), mu = 0, tau = 1, lower = 0,
                                observed = TRUE),
         "normal_node: 'x' has missing values; a run imputes them only in observed data of the kinds normal,"),
    list(function() {
      # data that lost a value after they were built
      m3 <- normal_node(0, mu = 0, tau = 1e-4)
      t <- normal_node(c(1, 2), mu = m3, tau = 1, lower = 0, observed = TRUE)
      t[2] <- NA
      run_model(m3, t, iterations = 10, burn = 0, adapt = 0, progress = FALSE)
    }, "node 't' (truncated normal data) has missing values at element 2"),
    list(function() normal_node(c(1, NA), mu = 0, tau = 1),
         "normal_node: 'x' has missing values."))
  for (case in cases) expect_match(refusal(case[[1]]()), case[[2]], fixed = TRUE)
  # logp() scores complete data only: missing values give NaN, as they
  # always have
  expect_true(is.na(logp(y)))
})

test_that("missing covariates and indexes are refused with the rows and what to do", {
  b <- normal_node(c(0, 0), mu = 0, tau = 1)
  X <- cbind(1, c(0.5, NA, 1.2, NA, 2))
  expect_match(refusal(linear_node(X, b)),
               "linear_node: 'X' has missing values (rows 2 and 4); data that are no stochastic node cannot be imputed: a missing covariate",
               fixed = TRUE)
  expect_match(refusal(linear_grouped_node(cbind(1, 1:3), matrix(0, 2, 2),
                                           c(1, NA, 2))),
               "'group' has missing values (row 2)", fixed = TRUE)
  x <- c(1, 2, NA)
  expect_match(refusal(deterministic_node(~ b[1] + b[2] * x)),
               "'x' has missing values (element 3)", fixed = TRUE)
  # data that gain a missing value after the node was built, named by node
  X <- cbind(1, c(0.5, 0.7, 1.2, 1.5, 2))
  eta <- linear_node(X, b)
  yv <- normal_node(c(1, 2, 3, 4, 5), mu = eta, tau = 1, observed = TRUE)
  X[c(2, 5), 2] <- NA
  msg <- refusal(run_model(b, eta, yv, iterations = 10, burn = 0, adapt = 0,
                           progress = FALSE))
  expect_match(msg, "in node 'eta', X = X has 2 missing or NaN values", fixed = TRUE)
  expect_match(msg, "in rows 2 and 5; data that are no stochastic node cannot be imputed",
               fixed = TRUE)
  s <- c(1, 1, NA, 1, 1)
  w <- normal_node(c(1, 2, NA, 4, 5), mu = eta, tau = s, observed = TRUE)
  X[c(2, 5), 2] <- c(0.7, 2)
  msg <- refusal(run_model(b, eta, w, iterations = 10, burn = 0, adapt = 0,
                           progress = FALSE))
  expect_match(msg, "in node 'w', tau = s has 1 missing or NaN value (the first at element 3), in element 3",
               fixed = TRUE)
})

test_that("data missing entirely are drawn from their predictive, as predictions", {
  # a new observation at a known mean: its draws follow N(m, 1 + var(m))
  m <- normal_node(0, mu = 0, tau = 1e-4)
  y <- normal_node(c(4.2, 5.1, 3.9, 4.8), mu = m, tau = 1, observed = TRUE)
  new <- normal_node(c(NA, NA), mu = m, tau = 1, observed = TRUE)
  set.seed(8)
  fit <- run_model(m, y, new, iterations = 20000, burn = 200, adapt = 0,
                   monitor = "new", progress = FALSE)
  post <- 1 / (1e-4 + 4)
  mean_m <- post * sum(c(4.2, 5.1, 3.9, 4.8))
  for (k in 1:2) {
    expect_moments(fit$traces$new[, k], mean_m, 1 + post,
                   label = colnames(fit$traces$new)[k])
  }
})
