# The precision of a linear regression's data, drawn from the regression's
# kept statistics, and the predictor it then leaves alone: the plan's
# choices, near misses, the posterior on badly scaled data, and the
# predictor's value wherever R can see it.

# y ~ N(X %*% b (+ offset), 1 / tau) with an intercept near 10^6 and
# residuals of sd 0.01: y'y is 10^16 times the residual sum of squares.
# form: "linear" (linear_node), "offset" (with a fixed offset) or
# "expression" (~ X %*% b).
regression_nodes <- function(n = 60, form = "linear") {
  set.seed(31)
  X <- cbind(1, 100 + rnorm(n), rnorm(n))
  off <- if (form == "offset") rnorm(n) else 0
  y <- drop(X %*% c(1e6, 3, -2)) + off + 0.01 * rnorm(n)
  b <- normal_node(c(1e6, 3, -2), mu = 0, tau = 1e-12)
  tau <- gamma_node(1e4, alpha = 0.01, beta = 0.01)
  mu <- switch(form,
               linear = linear_node(X, b),
               offset = linear_node(X, b, offset = off),
               expression = deterministic_node(~ X %*% b))
  yy <- normal_node(y, mu = mu, tau = tau, observed = TRUE)
  list(nodes = list(b = b, tau = tau, mu = mu, y = yy), X = X, y = y,
       offset = off)
}

plan_items <- function(nodes, updaters = NULL) {
  graph <- tessel:::model_graph(nodes)
  det <- which(vapply(nodes, tessel:::is_deterministic, logical(1)))
  order <- tessel:::deterministic_order(nodes, det, names(nodes), "test",
                                        graph)
  items <- tessel:::plan_updates(nodes, names(nodes), order, updaters, "test",
                                 graph)
  stats::setNames(items, vapply(items, `[[`, character(1), "name"))
}

test_that("a regression's precision is drawn from kept statistics and its predictor is deferred, near misses not", {
  for (form in c("linear", "offset", "expression")) {
    m <- regression_nodes(form = form)
    items <- plan_items(m$nodes)
    expect_identical(items$b$form, "linear", label = form)
    expect_identical(items$tau$form, "linear", label = form)
    expect_equal(items$tau$predictor, 3, label = form)
    expect_identical(items$tau$offset, if (form == "offset") "fixed")
    # an expression carries its X
    expect_identical(items$b$design, if (form == "expression") m$X)
    expect_equal(unname(items$b$deferred), 3, label = form)
    expect_length(items$b$descendants, 0)
  }
  # an expression that is not X %*% b alone keeps the affine draw
  X <- m$X
  b <- m$nodes$b
  mu <- deterministic_node(~ X %*% b + 1)
  tau <- m$nodes$tau
  near <- list(b = b, tau = tau, mu = mu,
               y = normal_node(m$y, mu = mu, tau = tau, observed = TRUE))
  items <- plan_items(near)
  expect_identical(items$b$form, "affine")
  expect_null(items$tau$form)
  m <- regression_nodes()
  # a non-exact update of the precision scores the data: it reads the
  # predictor, which is then refreshed by the coefficients' update
  items <- plan_items(m$nodes, list(tau = "slice"))
  expect_null(items$b$deferred)
  expect_equal(unname(items$b$descendants), 3)
  # a precision shared with another child, or a second reader of the
  # predictor
  tau <- m$nodes$tau
  shared <- c(m$nodes, list(z = normal_node(0.5, mu = 0, tau = tau,
                                            observed = TRUE)))
  items <- plan_items(shared)
  expect_null(items$tau$form)
  expect_null(items$b$deferred)
  mu <- m$nodes$mu
  read <- m$nodes
  read$w <- normal_node(rep(0, 60), mu = mu, tau = 1)
  items <- plan_items(read)
  expect_identical(items$tau$form, "linear")
  expect_null(items$b$deferred)
})

test_that("the kept-statistics draw has the exact posterior of the precision on badly scaled data", {
  # With a flat prior on b, tau | y ~ Gamma(a + (n - p) / 2, b + RSS / 2);
  # RSS at the least-squares fit, in extended precision from the QR.
  m <- regression_nodes()
  fit <- lm.fit(m$X, m$y)
  rss <- sum(fit$residuals^2)
  set.seed(5)
  run <- do.call(run_model, c(m$nodes, list(iterations = 4000, burn = 200,
                                            adapt = 200, progress = FALSE)))
  expect_identical(run$updaters$update, c("conjugate_normal", "conjugate_gamma"))
  moments <- gamma_moments(0.01 + (60 - 3) / 2, 0.01 + rss / 2)
  expect_moments(as.numeric(run$traces$tau), moments$mean, moments$var,
                 label = "tau")
})

test_that("a deferred predictor holds X %*% b when R sees it: after runs, in traces, in log_lik", {
  for (form in c("linear", "offset", "expression")) {
    m <- regression_nodes(form = form)
    # the run rebinds the model's own variables to the nodes it moved
    env <- attr(m$nodes$y, "env", exact = TRUE)
    model <- function() list(b = env$b, tau = env$tau, mu = env$mu, y = env$yy)
    label <- form
    set.seed(7)
    # not recorded: right at the end of the run
    run <- do.call(run_model, c(model(), list(iterations = 50, burn = 10,
                                              adapt = 0, progress = FALSE)))
    expect_equal(as.numeric(env$mu),
                 drop(m$X %*% as.numeric(env$b)) + m$offset,
                 tolerance = 1e-14, label = label)
    # recorded, thinned: every kept draw of mu is X %*% the kept b
    run <- do.call(run_model, c(model(), list(iterations = 30, burn = 5,
                                              adapt = 0, thin = 3,
                                              progress = FALSE,
                                              monitor = c("b", "tau", "mu"),
                                              log_lik = TRUE)))
    b <- run$traces$b
    # an expression's value is a 60 x 1 matrix
    expect_identical(dim(run$traces$mu)[1:2], c(10L, 60L))
    mu <- matrix(run$traces$mu, nrow = 10)
    expect_equal(unname(mu), sweep(b %*% t(m$X), 2, m$offset, `+`),
                 tolerance = 1e-14, label = label)
    ll <- run$log_lik[, 1, ]
    expected <- t(sapply(seq_len(10), function(k) {
      dnorm(m$y, mu[k, ], 1 / sqrt(run$traces$tau[k]), log = TRUE)
    }))
    expect_equal(unname(ll), expected, tolerance = 1e-10, label = label)
    expect_equal(as.numeric(env$mu), as.numeric(mu[10, ]),
                 tolerance = 1e-14, label = label)
  }
})
