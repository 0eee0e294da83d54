# Exact Wishart draws of the precision of multivariate normal children
# (and of the prior alone), against the Wishart's mean and element
# variances; near misses keep the node's own proposal.

# Mean and variances of the elements of Wishart(R, df) as the node
# defines it (mean df R^-1).
wishart_moments <- function(R, df) {
  S <- solve(R)
  list(mean = df * S, var = df * (S^2 + outer(diag(S), diag(S))))
}

test_that("a Wishart precision of multivariate normal children is drawn from its conditional", {
  set.seed(8)
  R <- matrix(c(2, 0.5, 0.5, 1), 2)
  mu <- c(1, -1)
  y <- draw_mvnormal(12, mu, matrix(c(1, 0.6, 0.6, 2), 2))
  y2 <- draw_mvnormal(3, c(0, 0), diag(2))
  W <- wishart_node(diag(2), R = R, df = 4)
  yy <- mvnormal_node(y, mu = mu, tau = W, observed = TRUE)
  zz <- mvnormal_node(y2, mu = 0, tau = W, observed = TRUE)
  set.seed(9)
  fit <- run_model(W, yy, zz, iterations = 20000, burn = 0, adapt = 0,
                   progress = FALSE)
  expect_identical(fit$updaters$update, "conjugate_wishart")
  scatter <- crossprod(sweep(y, 2, mu)) + crossprod(y2)
  m <- wishart_moments(R + scatter, 4 + 15)
  draws <- matrix(fit$traces$W, ncol = 4)
  for (e in c(1, 2, 4)) {
    expect_moments(draws[, e], m$mean[e], m$var[e], label = sprintf("W[%d]", e))
  }
  expect_equal(draws[, 2], draws[, 3])  # symmetric
})

test_that("a Wishart node without children is drawn from its prior", {
  R <- matrix(c(1, -0.3, 0, -0.3, 2, 0.4, 0, 0.4, 0.5), 3)
  W <- wishart_node(diag(3), R = R, df = 3.5)
  expect_identical(without_model_warnings(sweep_plan(W))$update,
                   "conjugate_wishart")
  set.seed(10)
  fit <- without_model_warnings(
    run_model(W, iterations = 20000, burn = 0, adapt = 0, progress = FALSE))
  m <- wishart_moments(R, 3.5)
  draws <- matrix(fit$traces$W, ncol = 9)
  for (e in c(1, 2, 5, 6, 9)) {
    expect_moments(draws[, e], m$mean[e], m$var[e], label = sprintf("W[%d]", e))
  }
})

test_that("a Wishart read other than as a precision keeps its proposal", {
  y <- matrix(c(1, 0.5, -0.2, 0.3), 2)
  cases <- list(
    "through an expression" = function() {
      W <- wishart_node(diag(2), R = diag(2), df = 3)
      half <- deterministic_node(~ W * 0.5)
      yy <- mvnormal_node(y, mu = 0, tau = half, observed = TRUE)
      sweep_plan(W, half, yy)
    },
    "the mean's source too" = function() {
      W <- wishart_node(diag(2), R = diag(2), df = 3)
      m <- deterministic_node(function(w) diag(w), W)
      yy <- mvnormal_node(y, mu = m, tau = W, observed = TRUE)
      sweep_plan(W, m, yy)
    })
  for (name in names(cases)) {
    plan <- cases[[name]]()
    expect_identical(plan$update[plan$node == "W"], "proposal", label = name)
    expect_match(plan$why[plan$node == "W"],
                 "conjugate_wishart: its children are not all", fixed = TRUE,
                 label = name)
  }
})
