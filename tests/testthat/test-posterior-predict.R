# Replicated data and expected values of runs of nodes, replayed from the
# recorded draws.

quiet_run <- function(...) suppressWarnings(run_model(..., progress = FALSE))

test_that("replicated data of a normal-gamma model follow its Student t predictive", {
  set.seed(11)
  y_data <- rnorm(12, mean = 3, sd = 1.5)
  mu0 <- 1
  k0 <- 0.5
  a0 <- 2
  b0 <- 3
  tau <- gamma_node(1, alpha = a0, beta = b0)
  prior_tau <- deterministic_node(~ k0 * tau)
  m <- normal_node(0, mu = mu0, tau = prior_tau)
  y <- normal_node(y_data, mu = m, tau = tau, observed = TRUE)
  fit <- quiet_run(tau, prior_tau, m, y, iterations = 4000, burn = 500,
                   adapt = 500, chains = 2)
  n <- length(y_data)
  ybar <- mean(y_data)
  kn <- k0 + n
  mun <- (k0 * mu0 + n * ybar) / kn
  an <- a0 + n / 2
  bn <- b0 + sum((y_data - ybar)^2) / 2 + k0 * n * (ybar - mu0)^2 / (2 * kn)
  scale <- sqrt(bn * (kn + 1) / (an * kn))
  df <- 2 * an
  yrep <- posterior_predict(fit)
  expect_identical(dim(yrep), c(8000L, n))
  expect_identical(colnames(yrep), sprintf("y[%d]", seq_len(n)))
  # each element has the same predictive; the first and the last
  for (j in c(1, n)) {
    expect_moments(yrep[, j], mun, scale^2 * df / (df - 2),
                   label = sprintf("y[%d]", j))
  }
  ks <- suppressWarnings(ks.test((yrep[, 1] - mun) / scale, "pt", df = df))
  expect_gt(ks$p.value, 0.01)
  if (requireNamespace("bayesplot", quietly = TRUE)) {
    expect_s3_class(bayesplot::ppc_dens_overlay(y_data, yrep[1:50, ]), "ggplot")
  }
  # the expected values are the posterior mean of m, element by element
  expect_equal(fitted(fit), rep(mean(fit$traces$m), n))
  expect_equal(residuals(fit), y_data - mean(fit$traces$m))
  table <- predict(fit)
  expect_identical(names(table), c("mean", "sd", "2.5%", "97.5%"))
  expect_equal(table$sd[1], sd(fit$traces$m))
  expect_error(predict(fit, newdata = data.frame(x = 1)), "no formula")
  expect_error(posterior_predict(fit, data.frame(x = 1)), "no formula")
})

test_that("each kind replicates from its own distribution", {
  set.seed(12)
  # parameters given as data: the replicated data are draws of the kind
  # itself, whose moments are known
  P <- matrix(c(0.2, 0.5, 0.3), 4, 3, byrow = TRUE)
  cases <- list(
    list(node = normal_node(c(0, 0), mu = 2, tau = 4, observed = TRUE),
         mean = 2, var = 1 / 4),
    list(node = normal_node(c(0.5, 0.5), mu = 0, tau = 1, lower = 0,
                            observed = TRUE),
         mean = sqrt(2 / pi), var = 1 - 2 / pi),
    list(node = student_t_node(c(0, 0), mu = 1, tau = 4, df = 6,
                               observed = TRUE),
         mean = 1, var = 0.25 * 6 / 4),
    list(node = lognormal_node(c(1, 1), mu = 0.2, tau = 16, observed = TRUE),
         mean = exp(0.2 + 1 / 32), var = (exp(1 / 16) - 1) * exp(0.4 + 1 / 16)),
    list(node = gamma_node(c(1, 1), alpha = 3, beta = 2, observed = TRUE),
         mean = 1.5, var = 0.75),
    list(node = beta_node(c(0.5, 0.5), alpha = 2, beta = 5, observed = TRUE),
         mean = 2 / 7, var = 10 / (49 * 8)),
    list(node = exponential_node(c(1, 1), rate = 0.5, observed = TRUE),
         mean = 2, var = 4),
    list(node = uniform_node(c(1, 1), lower = 0, upper = 3, observed = TRUE),
         mean = 1.5, var = 0.75),
    list(node = binomial_node(c(1, 2), n = 10, p = 0.3, observed = TRUE),
         mean = 3, var = 2.1),
    list(node = bernoulli_node(c(0, 1), p = 0.3, observed = TRUE),
         mean = 0.3, var = 0.21),
    list(node = poisson_node(c(1, 2), lambda = 4, observed = TRUE),
         mean = 4, var = 4),
    list(node = negbin_node(c(1, 2), p = 0.4, r = 3, observed = TRUE),
         mean = 3 * 0.6 / 0.4, var = 3 * 0.6 / 0.16),
    list(node = negbin_node(c(1, 2), mu = 5, size = 2, observed = TRUE),
         mean = 5, var = 5 + 25 / 2),
    list(node = categorical_node(c(1, 2, 3, 1), p = P, observed = TRUE),
         mean = 2.1, var = 0.2 + 2 + 2.7 - 2.1^2),
    list(node = ordered_node(c(1, 2, 3), eta = 0.5, cutpoints = c(-1, 1),
                             link = "probit", observed = TRUE),
         mean = 1 + pnorm(0.5 + 1) + pnorm(0.5 - 1),
         var = NA)
  )
  z <- normal_node(0, mu = 0, tau = 1)
  for (case in cases) {
    data <- case$node
    fit <- quiet_run(z, data, iterations = 4000, burn = 0, adapt = 0)
    yrep <- posterior_predict(fit)
    label <- tessel:::node_kind(data)
    expect_identical(dim(yrep), c(4000L, length(data)), label = label)
    if (is.na(case$var)) {
      expect_within_mcse(yrep[, 1], case$mean, label = label)
    } else {
      expect_moments(yrep[, 1], case$mean, case$var, label = label)
    }
  }
  # multivariate normal rows, each from its mean and the precision
  Sigma <- matrix(c(1, 0.6, 0.6, 2), 2)
  rows <- mvnormal_node(matrix(0, 3, 2), mu = c(1, -1), tau = solve(Sigma),
                        observed = TRUE)
  fit <- quiet_run(z, rows, iterations = 4000, burn = 0, adapt = 0)
  yrep <- posterior_predict(fit)
  expect_identical(dim(yrep), c(4000L, 6L))
  expect_within_mcse(yrep[, 2], 1, label = "row 2, column 1")
  expect_within_mcse(yrep[, 5], -1, label = "row 2, column 2")
  expect_within_mcse((yrep[, 2] - 1) * (yrep[, 5] + 1), 0.6,
                     label = "covariance")
  expect_equal(unname(fitted(fit)), rep(c(1, -1), each = 3))
  # a kind with no replication here is refused by name
  w <- wishart_node(diag(2), R = diag(2), df = 3, observed = TRUE)
  fit <- quiet_run(z, w, iterations = 10, burn = 0, adapt = 0)
  expect_error(posterior_predict(fit), "a Wishart node, which has no replicated data")
  fit <- quiet_run(z, ordinal = cases[[15]]$node, iterations = 10, burn = 0, adapt = 0)
  expect_error(fitted(fit), "an ordered categorical node, which has no mean")
})

test_that("several observed nodes give one matrix each, through computed parameters", {
  set.seed(13)
  n <- 15L
  x <- rnorm(n)
  X <- cbind(1, x)
  b <- normal_node(c(0, 0), mu = 0, tau = 0.01)
  p <- logistic_node(X, b)
  hits <- bernoulli_node(rbinom(n, 1, plogis(0.3 + x)), p = p, observed = TRUE)
  a <- normal_node(0, mu = 0, tau = 0.01)
  lambda <- deterministic_node(~ exp(a + 0.5 * x[1:6]))
  counts <- poisson_node(rpois(6, 2), lambda = lambda, observed = TRUE)
  scale <- gamma_node(1, alpha = 1, beta = 1)
  sizes <- deterministic_node(function(s) rep(s, 4), scale)
  waits <- gamma_node(rgamma(4, 2, 1), alpha = sizes, beta = 1, observed = TRUE)
  fit <- quiet_run(b, p, hits, a, lambda, counts, scale, sizes, waits,
                   iterations = 500, burn = 200, adapt = 200, chains = 2)
  # the predictors are replayed, not recorded
  expect_false(any(c("p", "lambda", "sizes") %in% names(fit$traces)))
  yrep <- posterior_predict(fit)
  expect_named(yrep, c("hits", "counts", "waits"))
  expect_identical(lapply(yrep, dim),
                   list(hits = c(1000L, n), counts = c(1000L, 6L),
                        waits = c(1000L, 4L)))
  expect_true(all(yrep$hits %in% c(0, 1)))
  expect_true(all(yrep$counts >= 0 & yrep$counts == round(yrep$counts)))
  expect_identical(dim(posterior_predict(fit, nodes = "counts")), c(1000L, 6L))
  # the replayed parameters are those of each draw
  eta <- fit$traces$b %*% t(X)
  expect_equal(fitted(fit, nodes = "hits"), unname(colMeans(plogis(eta))))
  expect_equal(fitted(fit, nodes = "counts"),
               unname(colMeans(exp(outer(fit$traces$a, 0.5 * x[1:6], "+")))))
  expect_equal(fitted(fit, nodes = "waits"), rep(mean(fit$traces$scale), 4))
  expect_error(posterior_predict(fit, nodes = "b"),
               "'b' is not an observed node of the run")
})

test_that("a run that did not record what the data read is refused, naming it", {
  set.seed(14)
  x <- rnorm(10)
  b <- normal_node(c(0, 0), mu = 0, tau = 0.01)
  tau <- gamma_node(1, alpha = 1, beta = 1)
  mu <- linear_node(cbind(1, x), b)
  y <- normal_node(rnorm(10), mu = mu, tau = tau, observed = TRUE)
  fit <- quiet_run(b, tau, mu, y, iterations = 100, burn = 50, adapt = 0,
                   monitor = "tau")
  expect_error(posterior_predict(fit),
               "did not record 'b'.*monitor = c\\(\"tau\", \"b\"\\)")
  expect_error(fitted(fit), "did not record 'b'")
  # the predictor itself recorded is enough
  fit <- quiet_run(b, tau, mu, y, iterations = 100, burn = 50, adapt = 0,
                   monitor = c("tau", "mu"))
  expect_identical(dim(posterior_predict(fit)), c(100L, 10L))
})

test_that("a formula fit and the same nodes run by hand replicate alike", {
  skip_if_not_installed("lme4")
  data(sleepstudy, package = "lme4")
  set.seed(15)
  fit <- suppressWarnings(tessel_glm(Reaction ~ Days + (Days | Subject),
                                     sleepstudy, iterations = 1000, burn = 300,
                                     adapt = 300, chains = 2, progress = FALSE))
  # the same draws through the nodes: the same expected values, and
  # replicated data of the same distribution
  by_nodes <- tessel:::posterior_predict.tessel_run(fit)
  by_formula <- posterior_predict(fit)
  expect_identical(dim(by_nodes), dim(by_formula))
  expect_equal(tessel:::fitted.tessel_run(fit), fitted(fit))
  se <- sqrt((apply(by_nodes, 2, var) + apply(by_formula, 2, var)) /
               nrow(by_nodes))
  z <- (colMeans(by_nodes) - colMeans(by_formula)) / se
  expect_lt(max(abs(z)), 4.5)
  # the formula's nodes run again by hand: the same predictive
  hand <- suppressWarnings(do.call(run_model, c(fit$model$nodes, list(
    iterations = 1000, burn = 300, adapt = 300, chains = 2,
    progress = FALSE))))
  again <- posterior_predict(hand)
  rows <- c(1, 50, 180)
  mcse <- function(draws) {
    apply(draws, 2, sd) / sqrt(coda::effectiveSize(draws))
  }
  bound <- 4 * sqrt(mcse(again[, rows])^2 + mcse(by_formula[, rows])^2)
  expect_true(all(abs(colMeans(again[, rows]) - colMeans(by_formula[, rows])) <
                    bound))
  sds <- cbind(apply(again[, rows], 2, sd), apply(by_formula[, rows], 2, sd))
  expect_true(all(abs(sds[, 1] / sds[, 2] - 1) < 0.1))
})
