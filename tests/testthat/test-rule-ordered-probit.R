# The ordered probit rule: normal coefficients behind ordered probit data
# through a linear predictor or an affine expression are drawn given
# truncated-normal latents between the cutpoints; near misses keep their
# updates; the chains agree with quadrature and with the expanded rows
# (housing against JAGS: test-nodes-ordered.R).

plan_of <- function(...) {
  plan <- without_model_warnings(sweep_plan(...))
  stats::setNames(plan$update, plan$node)
}

test_that("ordered probit data give their coefficients the latent update; near misses keep theirs", {
  set.seed(1)
  n <- 30
  X <- cbind(rnorm(n), rnorm(n))
  g <- factor(rep(1:3, 10))
  yk <- sample(1:3, n, replace = TRUE)
  b <- normal_node(c(0, 0), mu = 0, tau = 0.1)
  eta <- linear_node(X, b)
  c1 <- normal_node(-0.5, mu = 0, tau = 0.1)
  gap <- normal_node(0, mu = 0, tau = 0.1)
  cuts <- ordered_cutpoints(c1, gap)
  y <- ordered_node(yk, eta = eta, cutpoints = cuts, link = "probit",
                    observed = TRUE)
  expect_identical(plan_of(b, c1, gap, eta, cuts, y),
                   c(b = "ordered_probit", c1 = "slice", gap = "slice"))
  # an expression with group effects: both the coefficients and the effects
  tau_u <- gamma_node(1, alpha = 1, beta = 1)
  u <- normal_node(rep(0, 3), mu = 0, tau = tau_u)
  e2 <- deterministic_node(~ X %*% b + u[g])
  y2 <- ordered_node(yk, eta = e2, cutpoints = c(-0.4, 0.6), link = "probit",
                     observed = TRUE)
  expect_identical(plan_of(b, tau_u, u, e2, y2)[c("b", "u")],
                   c(b = "ordered_probit", u = "ordered_probit"))

  cases <- list(
    "a logit link" = list(
      eta = quote(linear_node(X, b)), link = "logit",
      why = "link is not probit"),
    "eta not affine" = list(
      eta = quote(deterministic_node(~ exp(X %*% b))),
      why = "not affine in 'b'"),
    "a coefficient that is not normal" = list(
      prior = quote(uniform_node(c(0, 0), lower = -5, upper = 5)),
      eta = quote(linear_node(X, b)), why = "it is not a normal node"),
    "weights that are not whole" = list(
      eta = quote(linear_node(X, b)), weights = rep(0.5, n),
      why = "weights are not whole numbers"))
  for (name in names(cases)) {
    case <- cases[[name]]
    b <- eval(if (is.null(case$prior)) quote(normal_node(c(0, 0), mu = 0, tau = 1))
              else case$prior)
    eta <- eval(case$eta)
    y <- ordered_node(yk, eta = eta, cutpoints = c(-0.5, 0.5),
                      link = if (is.null(case$link)) "probit" else case$link,
                      observed = TRUE, weights = case$weights)
    plan <- without_model_warnings(sweep_plan(b, eta, y))
    row <- plan[plan$node == "b", ]
    expect_false(row$update == "ordered_probit", label = name)
    expect_match(row$why, case$why, fixed = TRUE, label = name)
  }
})

test_that("one coefficient between data cutpoints agrees with quadrature, weighted rows with the expanded ones", {
  x <- c(-1, -0.5, 0, 0.5, 1, 1.5, 2, -2)
  yk <- c(1, 1, 2, 3, 2, 4, 4, 1)
  w <- c(2, 1, 3, 1, 2, 1, 2, 1)
  cuts <- c(-0.8, 0.4, 1.1)
  grid <- seq(-6, 6, by = 1e-3)
  lp <- vapply(grid, function(v) {
    upper <- c(cuts, Inf)[yk] - v * x
    lower <- c(-Inf, cuts)[yk] - v * x
    sum(w * log(pnorm(upper) - pnorm(lower))) + dnorm(v, 0.2, sqrt(1 / 0.4), log = TRUE)
  }, numeric(1))
  p <- exp(lp - max(lp))
  p <- p / sum(p)
  m <- sum(p * grid)
  v <- sum(p * (grid - m)^2)
  rows <- rep(seq_along(x), w)
  forms <- list(weighted = list(x = x, y = yk, w = w),
                expanded = list(x = x[rows], y = yk[rows], w = NULL))
  for (name in names(forms)) {
    f <- forms[[name]]
    X <- matrix(f$x)
    b <- normal_node(array(0, 1), mu = 0.2, tau = 0.4)
    eta <- linear_node(X, b)
    y <- ordered_node(f$y, eta = eta, cutpoints = cuts, link = "probit",
                      observed = TRUE, weights = f$w)
    set.seed(4)
    fit <- run_model(b, eta, y, iterations = 20000, progress = FALSE)
    expect_identical(fit$updaters$update, "ordered_probit")
    expect_moments(as.vector(fit$traces$b), m, v, label = name)
  }
})
