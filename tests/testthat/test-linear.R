# Linear deterministic nodes: factory checks, X %*% b over real and integer
# designs, the shape rules of the value, and regressions against lm().

lin_node <- function(x, X, b, env = parent.frame()) {
  raw_node(x, "linear.deterministic", X = X, b = b, env = env)
}

X3 <- matrix(c(1, 2, 3, 4, 5, 6), 3, 2)

test_that("factory checks come in order, each with its message", {
  prefix <- "ERROR: createLinearDeterministic, "
  missing <- paste0(prefix, "missing or null argument.")
  value_msg <- paste0(prefix, "x must be a real valued matrix.")
  X_msg <- paste0(prefix, "X must be a matrix.")
  b_msg <- paste0(prefix, "b must be a real valued vector.")
  no_b <- raw_node(matrix(0, 3, 1), "linear.deterministic", X = X3)
  # Nothing is forced before every attribute is known to be there.
  no_b_forcing_X <- raw_node(matrix(0, 3, 1), "linear.deterministic",
                             X = quote(stop("X was forced")))
  no_env <- lin_node(matrix(0, 3, 1), X3, c(1, 2))
  attr(no_env, "env") <- NULL
  cases <- list(
    list(node = no_b, message = missing),
    list(node = no_b_forcing_X, message = missing),
    list(node = no_env, message = missing),
    list(node = lin_node(c(0, 0, 0), X3, c(1, 2)), message = value_msg),
    list(node = lin_node(matrix(0L, 3, 1), X3, c(1, 2)), message = value_msg),
    list(node = lin_node(c(0, 0, 0), c(1, 2, 3), 1), message = value_msg),
    list(node = lin_node(matrix(0, 3, 1), c(1, 2, 3), c(1, 2)), message = X_msg),
    list(node = lin_node(matrix(0, 3, 1), c(1, 2, 3), 1), message = X_msg),
    list(node = lin_node(matrix(0, 3, 1), X3, 1), message = b_msg),
    list(node = lin_node(matrix(0, 3, 1), X3, matrix(c(1, 2), 2, 1)), message = b_msg),
    list(node = lin_node(matrix(0, 3, 1), X3, c(1L, 2L)), message = b_msg),
    # Views come before the checks, so an unviewable X reports that.
    list(node = lin_node(c(0, 0, 0), matrix("a", 3, 2), c(1, 2)),
         message = "ERROR: (getArma) conversion not supported TYPEOF: 16")
  )
  for (case in cases) expect_equal(run_message(case$node), case$message)
})

test_that("the value becomes X %*% b for real, integer and logical designs", {
  Xr <- matrix(c(0.5, -1.2, 3.3, 2.0, 0.1, -0.7, 4.4, 1.5), 4, 2)
  Xi <- matrix(c(3L, -1L, 0L, 7L, 2L, 2L, -5L, 1L), 4, 2)
  Xl <- matrix(c(TRUE, FALSE, TRUE, TRUE, FALSE, FALSE, TRUE, FALSE), 4, 2)
  b <- c(1.25, -0.5)
  cases <- list(
    list(X = Xr, expected = Xr %*% b),
    list(X = Xi, expected = Xi %*% b),
    list(X = Xl, expected = Xl %*% b),
    list(X = matrix(c(1L, NA, 2L, 3L, 4L, 5L), 3, 2),
         expected = matrix(c(1, NA, 2, 3, 4, 5), 3, 2) %*% b)
  )
  for (case in cases) {
    node <- lin_node(matrix(-9, nrow(case$X), 1), case$X, b)
    raw_run(node, iterations = 1L)
    expect_equal(as.vector(node), as.vector(case$expected))
  }
})

test_that("the value's shape: n x 1 in place, 1 x n filled as a column, else an error", {
  row <- lin_node(matrix(0, 1, 3), X3, c(2, -1))
  raw_run(row, iterations = 1L)
  expect_identical(dim(row), c(1L, 3L))
  expect_equal(as.vector(row), as.vector(X3 %*% c(2, -1)))

  cases <- list(
    list(node = lin_node(matrix(0, 3, 1), X3, c(1, 2, 3)),
         message = "matrix multiplication: incompatible matrix dimensions: 3x2 and 3x1"),
    list(node = lin_node(matrix(0, 4, 1), X3, c(1, 2)),
         message = "Mat::init(): mismatch between size of auxiliary memory and requested size"),
    list(node = lin_node(matrix(0, 3, 1), matrix(1:6, 3, 2), c(1, 2, 3)),
         message = "matrix multiplication: incompatible matrix dimensions: 3x2 and 3x1")
  )
  for (case in cases) {
    expect_equal(run_message(case$node), case$message)
    expect_identical(as.vector(case$node), rep(0, length(case$node)))
  }
})

# Regression data: mtcars' mpg on centred and scaled weight and power.
regression_data <- function() {
  X <- cbind(1, scale(mtcars$wt), scale(mtcars$hp))
  dimnames(X) <- NULL
  list(X = X, y = mtcars$mpg, fit = lm(mtcars$mpg ~ X - 1))
}

# Posterior means within 4 Monte Carlo standard errors of the target.
expect_mc_close <- function(draws, target, extra = 0) {
  draws <- as.matrix(draws)
  mcse <- apply(draws, 2, sd) / sqrt(coda::effectiveSize(draws))
  expect_true(all(coda::effectiveSize(draws) > 200))
  diff <- abs(colMeans(draws) - target)
  expect_true(all(diff < 4 * mcse + extra),
              label = paste("differences", paste(signif(diff, 3), collapse = " "),
                            "vs 4 MCSE", paste(signif(4 * mcse, 3), collapse = " ")))
}

test_that("a regression with known precision matches its exact posterior and lm()", {
  d <- regression_data()
  tau <- 1 / summary(d$fit)$sigma^2
  prior <- 1e-4
  post_prec <- tau * crossprod(d$X) + diag(prior, 3)
  post_mean <- as.vector(solve(post_prec, tau * crossprod(d$X, d$y)))
  post_sd <- sqrt(diag(solve(post_prec)))

  beta <- raw_node(c(0, 0, 0), "normal", mu = 0, tau = prior, observed = FALSE)
  mu <- lin_node(matrix(0, 32, 1), d$X, quote(beta))
  y <- raw_node(d$y + 0, "normal", mu = quote(mu), tau = tau, observed = TRUE)
  set.seed(42)
  out <- raw_run(beta, mu, y, iterations = 40000L, burn = 2000L, adapt = 2000L, thin = 10L)

  expect_mc_close(out$beta, post_mean)
  expect_mc_close(out$beta, coef(d$fit), extra = max(abs(post_mean - coef(d$fit))))
  ess <- coda::effectiveSize(out$beta)
  expect_true(all(abs(apply(out$beta, 2, sd) - post_sd) < 4 * post_sd / sqrt(2 * ess)))
  # The linear node's trace is X %*% beta, draw by draw.
  expect_equal(out$mu[, , 1], out$beta %*% t(d$X))
})

test_that("a regression with a gamma prior on the precision recovers lm()", {
  d <- regression_data()
  beta <- raw_node(c(0, 0, 0), "normal", mu = 0, tau = 1e-4, observed = FALSE)
  tau <- raw_node(0.1 + 0, "gamma", alpha = 0.001, beta = 0.001, observed = FALSE)
  mu <- lin_node(matrix(0, 32, 1), d$X, quote(beta))
  y <- raw_node(d$y + 0, "normal", mu = quote(mu), tau = quote(tau), observed = TRUE)
  set.seed(43)
  out <- raw_run(beta, tau, mu, y, iterations = 40000L, burn = 2000L, adapt = 2000L,
                 thin = 10L)
  # With flat priors on the coefficients their posterior is a t centred on
  # lm()'s fit, and the precision's is Gamma(0.001 + 29 / 2, 0.001 + RSS / 2).
  expect_mc_close(out$beta, coef(d$fit))
  rss <- sum(residuals(d$fit)^2)
  expect_mc_close(1 / out$tau, (0.001 + rss / 2) / (0.001 + 29 / 2 - 1))
})
