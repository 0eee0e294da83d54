# The rule table: the same updates on both sides, every one documented, the
# first that applies chosen and near misses refused with their reasons.

test_that("the R rules and the library's update table name the same updates", {
  rules <- tessel:::update_rules()
  expect_identical(names(rules), tessel:::native_update_names())
  for (rule in rules) {
    expect_true(is.character(rule$description) && length(rule$description) == 1 &&
                  nzchar(rule$description) && !grepl("\n", rule$description),
                label = rule$name)
    expect_true(is.function(rule$applies), label = rule$name)
  }
})

test_that("the help of run_model and sweep_plan, and the README, name every update", {
  rd <- tools::Rd_db("tessel")
  text <- vapply(rd[c("run_model.Rd", "sweep_plan.Rd")],
                 function(x) paste(as.character(x), collapse = ""), character(1))
  readme <- testthat::test_path("..", "..", "README.md")
  if (file.exists(readme)) {
    text <- c(text, README = paste(readLines(readme), collapse = "\n"))
  }
  for (name in names(tessel:::update_rules())) {
    for (page in names(text)) {
      expect_true(grepl(name, text[[page]], fixed = TRUE),
                  label = paste(page, "names", name))
    }
  }
})

test_that("the first rule that applies wins, and near misses say why not", {
  why_of <- function(plan, node) plan$why[plan$node == node]
  cases <- list(
    # a precision read as a mean is no gamma conditional
    "gamma read as a mean" = list(function() {
      tau <- gamma_node(1, alpha = 1, beta = 1)
      y <- normal_node(c(1, 2), mu = tau, tau = 1, observed = TRUE)
      sweep_plan(tau, y)
    }, "tau", "slice", "conjugate_gamma: its children do not all read it"),
    # a normal mean that also sets the children's precision
    "normal read as mean and precision" = list(function() {
      m <- normal_node(1, mu = 0, tau = 1)
      p <- deterministic_node(function(a) exp(a), m)
      y <- normal_node(c(1, 2), mu = m, tau = p, observed = TRUE)
      sweep_plan(m, p, y)
    }, "m", "slice", "conjugate_normal: its children do not read it"),
    # p through an R function is not read plainly
    "beta through a function" = list(function() {
      p <- beta_node(0.5, alpha = 1, beta = 1)
      q <- deterministic_node(function(a) a^2, p)
      y <- binomial_node(c(3, 4), n = 10, p = q, observed = TRUE)
      sweep_plan(p, q, y)
    }, "p", "slice", "conjugate_beta: its children do not all read it"),
    "a multivariate normal node" = list(function() {
      v <- mvnormal_node(c(0, 0), mu = c(1, -1), tau = diag(2))
      y <- normal_node(c(0.5, 0.2), mu = v, tau = 1, observed = TRUE)
      sweep_plan(v, y)
    }, "v", "block", "elementwise: a log-density it enters (of 'v', a mvnormal node) has no element form")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    plan <- without_model_warnings(case[[1]]())
    expect_identical(plan$update[plan$node == case[[2]]], case[[3]], label = name)
    if (!is.null(case[[4]])) {
      expect_match(why_of(plan, case[[2]]), case[[4]], fixed = TRUE, label = name)
    }
  }
})

test_that("every kind's free node gets an update that applies", {
  tau2 <- diag(2)
  free <- list(
    normal = normal_node(0, mu = 0, tau = 1),
    vector = normal_node(c(0, 0), mu = 0, tau = 1),
    gamma = gamma_node(1, alpha = 2, beta = 1),
    beta = beta_node(0.5, alpha = 2, beta = 2),
    bern = bernoulli_node(c(0, 1), p = 0.3),
    pois = poisson_node(2, lambda = 3),
    cat = categorical_node(1, p = c(0.2, 0.8)),
    dir = dirichlet_node(c(0.3, 0.7), alpha = c(1, 1)),
    mvn = mvnormal_node(c(0, 0), mu = 0, tau = tau2),
    wish = wishart_node(diag(2), R = diag(2), df = 3)
  )
  expected <- c(normal = "conjugate_normal", vector = "conjugate_normal",
                gamma = "slice",
                beta = "conjugate_beta", bern = "bernoulli", pois = "lattice",
                cat = "categorical", dir = "dirichlet_counts", mvn = "block",
                wish = "conjugate_wishart")
  plan <- without_model_warnings(do.call(sweep_plan, free))
  expect_identical(stats::setNames(plan$update, plan$node), expected)
})

test_that("free multivariate normal nodes run under the default sampler and match their Gaussian posteriors", {
  S <- matrix(c(1, 0.6, 0.6, 2), 2)
  T0 <- solve(S)
  m0 <- c(1, -1)
  check <- function(draws, mean, cov, label) {
    for (k in seq_along(mean)) {
      expect_moments(draws[, k], mean[k], cov[k, k], label = paste(label, k))
    }
    # the correlation too: the cross moment about the exact mean
    expect_within_mcse((draws[, 1] - mean[1]) * (draws[, 2] - mean[2]),
                       cov[1, 2], label = paste(label, "cross"))
  }

  # alone: its prior
  v <- mvnormal_node(c(0, 0), mu = m0, tau = T0)
  set.seed(21)
  fit <- without_model_warnings(
    run_model(v, iterations = 20000, burn = 1000, adapt = 1000))
  expect_identical(fit$updaters$update, "block")
  check(fit$traces$v, m0, S, "alone")

  # with a normal child reading it as its mean
  y_data <- c(2.5, 0.3)
  ty <- 2
  v <- mvnormal_node(c(0, 0), mu = m0, tau = T0)
  y <- normal_node(y_data, mu = v, tau = ty, observed = TRUE)
  set.seed(22)
  fit <- run_model(v, y, iterations = 20000, burn = 1000, adapt = 1000)
  P <- T0 + ty * diag(2)
  check(fit$traces$v, solve(P, T0 %*% m0 + ty * y_data), solve(P), "child")

  # as the rows of a grouped predictor's coefficients
  set.seed(23)
  X <- cbind(1, seq(-1, 1, length.out = 8))
  group <- rep(1:2, each = 4)
  z_data <- rnorm(8, X[, 1] + 0.5 * X[, 2])
  tz <- 1.5
  b <- mvnormal_node(matrix(0, 2, 2), mu = m0, tau = T0)
  mu <- linear_grouped_node(X, b, group)
  z <- normal_node(z_data, mu = mu, tau = tz, observed = TRUE)
  fit <- run_model(b, mu, z, iterations = 40000, burn = 2000, adapt = 2000)
  expect_identical(fit$updaters$update, "conjugate_mvnormal")
  draws <- fit$traces$b
  for (g in 1:2) {
    rows <- group == g
    P <- T0 + tz * crossprod(X[rows, ])
    mean <- solve(P, T0 %*% m0 + tz * crossprod(X[rows, ], z_data[rows]))
    check(draws[, g, ], mean, solve(P), paste("group", g))
  }
})

test_that("a multivariate normal coefficient vector behind a linear predictor is drawn from its Gaussian", {
  set.seed(51)
  X <- cbind(1, rnorm(15))
  y_data <- drop(X %*% c(0.5, -1)) + rnorm(15, sd = 0.8)
  T0 <- solve(matrix(c(1, 0.7, 0.7, 1.5), 2))
  m0 <- c(0, 1)
  ty <- 1.5
  b <- mvnormal_node(c(0, 0), mu = m0, tau = T0)
  mu <- linear_node(X, b)
  y <- normal_node(y_data, mu = mu, tau = ty, observed = TRUE)
  set.seed(52)
  fit <- run_model(b, mu, y, iterations = 10000, burn = 100, adapt = 0)
  expect_identical(fit$updaters$update, "conjugate_normal")
  P <- T0 + ty * crossprod(X)
  mean <- solve(P, T0 %*% m0 + ty * crossprod(X, y_data))
  cov <- solve(P)
  for (k in 1:2) {
    expect_moments(fit$traces$b[, k], mean[k], cov[k, k],
                   label = paste("coefficient", k))
  }
  expect_within_mcse((fit$traces$b[, 1] - mean[1]) * (fit$traces$b[, 2] - mean[2]),
                     cov[1, 2], label = "cross moment")
})

test_that("a computed node that only reports a parameter keeps its exact update", {
  # beta reads b but no density reads beta: b's draws stay exact, and beta
  # is recomputed after each
  set.seed(9)
  x <- rnorm(40)
  g <- rep(1:4, 10)
  to_user <- matrix(c(1, 0, -2, 1), 2)
  X <- cbind(1, x)
  b <- normal_node(c(0, 0), mu = 0, tau = 1e-4)
  u <- normal_node(numeric(4), mu = 0, tau = 1)
  tau <- gamma_node(1, alpha = 1, beta = 1)
  beta <- deterministic_node(~ c(to_user %*% b))
  forms <- list(linear = quote(linear_node(X, b)),
                affine = quote(deterministic_node(~ X %*% b + u[g])))
  for (form in names(forms)) {
    eta <- eval(forms[[form]])
    y <- normal_node(2 + x + rnorm(40), mu = eta, tau = tau, observed = TRUE)
    fit <- run_model(b, u, tau, eta, y, beta, iterations = 100, burn = 10,
                     adapt = 100, monitor = c("b", "beta"))
    expect_identical(fit$updaters$update[fit$updaters$node == "b"],
                     "conjugate_normal", label = form)
    expect_equal(fit$traces$beta, fit$traces$b %*% t(to_user), label = form)
  }
})
