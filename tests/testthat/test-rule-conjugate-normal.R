# The conjugate normal rule's refusals say what does not hold.

test_that("a multivariate normal node refused exact draws is told why", {
  set.seed(5)
  n <- 12
  X <- cbind(1, rnorm(n))
  g <- rep(1:3, each = 4)
  Omega <- diag(2)
  ask <- function(...) {
    tryCatch(suppressWarnings(sweep_plan(..., updaters = list(b = "conjugate_normal"))),
             error = conditionMessage)
  }
  # rows of effects
  b <- mvnormal_node(matrix(0, 3, 2), mu = c(0, 0), tau = Omega)
  eta <- deterministic_node(~ b[g, 1] + b[g, 2] * X[, 2])
  y <- normal_node(rnorm(n), mu = eta, tau = 1, observed = TRUE)
  expect_match(ask(b, eta, y), "matrix of multivariate normal rows")
  # a vector behind a Poisson predictor
  b <- mvnormal_node(c(0, 0), mu = c(0, 0), tau = Omega)
  lam <- log_linear_node(X, b)
  k <- poisson_node(rpois(n, 2), lambda = lam, observed = TRUE)
  expect_match(ask(b, lam, k), "the node reading it is a Poisson node")
  # a vector behind an expression
  eta <- deterministic_node(~ X %*% b)
  y <- normal_node(rnorm(n), mu = eta, tau = 1, observed = TRUE)
  expect_match(ask(b, eta, y), "is not a linear_node\\(X, b\\)")
  # two data nodes
  m1 <- linear_node(X, b)
  y1 <- normal_node(rnorm(n), mu = m1, tau = 1, observed = TRUE)
  y2 <- normal_node(rnorm(2), mu = b, tau = 1, observed = TRUE)
  expect_match(ask(b, m1, y1, y2), "it has 2 nodes reading it")
  # where it holds, the exact update
  expect_identical(suppressWarnings(sweep_plan(b, m1, y1))$update,
                   "conjugate_normal")
})
