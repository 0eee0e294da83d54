# Several normal nodes behind one exp() moved as one count-regression
# block: which models get it (and the near misses that keep one update per
# node), its draws against quadrature and JAGS, and one-node updates whose
# draws the block must leave exactly as they were.

block_plan <- function(...) {
  plan <- sweep_plan(...)
  list(update = stats::setNames(plan$update, plan$node),
       block = stats::setNames(grepl("in one block with", plan$why), plan$node))
}

test_that("normal nodes behind one exp() share one update; near misses keep theirs", {
  set.seed(2)
  x <- rnorm(30, 10)
  g <- rep(1:5, 6)
  X <- cbind(1, x)
  y <- rpois(30, exp(-2 + 0.25 * x))
  cases <- list(
    list(name = "intercept and slope", block = c("b0", "b1"), make = function() {
      b0 <- normal_node(0, mu = 0, tau = 0.01)
      b1 <- normal_node(0, mu = 0, tau = 0.01)
      lam <- deterministic_node(~ exp(b0 + b1 * x))
      list(b0 = b0, b1 = b1, lam = lam,
           y = poisson_node(y, lambda = lam, observed = TRUE))
    }),
    list(name = "coefficients and random effects, free precision",
         block = c("b", "u"), make = function() {
      g3 <- rep(1:3, 20)  # 20 rows a group
      X3 <- rbind(X, X)
      b <- normal_node(c(0, 0), mu = 0, tau = 0.01)
      tau_u <- gamma_node(1, alpha = 1, beta = 1)
      u <- normal_node(rep(0, 3), mu = 0, tau = tau_u)
      lam <- deterministic_node(~ exp(X3 %*% b + u[g3]))
      list(b = b, tau_u = tau_u, u = u, lam = lam,
           y = poisson_node(c(y, y), lambda = lam, observed = TRUE))
    }),
    list(name = "too few rows per random effect of a fixed precision",
         block = character(), make = function() {
      b <- normal_node(c(0, 0), mu = 0, tau = 0.01)
      u <- normal_node(rep(0, 5), mu = 0, tau = 2)
      lam <- deterministic_node(~ exp(X %*% b + u[g]))
      list(b = b, u = u, lam = lam,
           y = poisson_node(y, lambda = lam, observed = TRUE))
    }),
    list(name = "few rows per random effect, free precision (elliptical)",
         block = c("b", "u"), make = function() {
      b <- normal_node(c(0, 0), mu = 0, tau = 0.01)
      tau_u <- gamma_node(1, alpha = 1, beta = 1)
      u <- normal_node(rep(0, 5), mu = 0, tau = tau_u)
      lam <- deterministic_node(~ exp(X %*% b + u[g]))
      list(b = b, tau_u = tau_u, u = u, lam = lam,
           y = poisson_node(y, lambda = lam, observed = TRUE))
    }),
    list(name = "negative binomial by mean", block = c("b0", "b1"),
         make = function() {
      b0 <- normal_node(0, mu = 0, tau = 0.01)
      b1 <- normal_node(0, mu = 0, tau = 0.01)
      mu <- deterministic_node(~ exp(b0 + b1 * x))
      list(b0 = b0, b1 = b1, mu = mu,
           y = negbin_node(y, mu = mu, size = 5, observed = TRUE))
    }),
    list(name = "a member read by another child", block = character(),
         make = function() {
      b0 <- normal_node(0, mu = 0, tau = 0.01)
      b1 <- normal_node(0, mu = 0, tau = 0.01)
      lam <- deterministic_node(~ exp(b0 + b1 * x))
      list(b0 = b0, b1 = b1, lam = lam,
           y = poisson_node(y, lambda = lam, observed = TRUE),
           z = normal_node(0.3, mu = b1, tau = 100, observed = TRUE))
    }),
    list(name = "a member that is not normal", block = character(),
         make = function() {
      b0 <- normal_node(0, mu = 0, tau = 0.01)
      b1 <- uniform_node(0, lower = -1, upper = 1)
      lam <- deterministic_node(~ exp(b0 + b1 * x))
      list(b0 = b0, b1 = b1, lam = lam,
           y = poisson_node(y, lambda = lam, observed = TRUE))
    }),
    list(name = "a member pinned to another update", block = character(),
         pin = list(b1 = "slice"), make = function() {
      b0 <- normal_node(0, mu = 0, tau = 0.01)
      b1 <- normal_node(0, mu = 0, tau = 0.01)
      lam <- deterministic_node(~ exp(b0 + b1 * x))
      list(b0 = b0, b1 = b1, lam = lam,
           y = poisson_node(y, lambda = lam, observed = TRUE))
    }),
    list(name = "more elements than a block holds", block = character(),
         make = function() {
      gg <- rep(1:60, length.out = 30)
      b <- normal_node(c(0, 0), mu = 0, tau = 0.01)
      u <- normal_node(rep(0, 60), mu = 0, tau = 1)
      lam <- deterministic_node(~ exp(X %*% b + u[gg]))
      list(b = b, u = u, lam = lam,
           y = poisson_node(y, lambda = lam, observed = TRUE))
    }))
  for (case in cases) {
    args <- case$make()
    if (!is.null(case$pin)) args$updaters <- case$pin
    plan <- do.call(block_plan, args)
    # the members beside the one leading
    in_block <- names(plan$block)[plan$block]
    expect_identical(sort(in_block), sort(case$block[-1]), label = case$name)
    expect_true(all(plan$update[case$block] == "count_regression"),
                info = case$name)
    if (length(case$block) == 0) {
      # the first coefficient keeps its update of one node
      first <- intersect(c("b0", "b"), names(plan$update))
      expect_equal(unname(plan$update[first]), "count_regression",
                   info = case$name)
    }
    if (!is.null(case$pin)) {
      expect_equal(unname(plan$update["b1"]), "slice", info = case$name)
    }
  }
})

# Posterior means and sds of (b0, b1) on a grid, and the chain's means
# within 4 MCSE of them (the grid's own error is far smaller), its sds
# within 10%.
expect_quadrature <- function(draws, y, x, tau0, g1, g2, label) {
  lp <- outer(g1, g2, function(a, b) {
    vapply(seq_along(a), function(k) {
      eta <- a[k] + b[k] * x
      sum(y * eta - exp(eta))
    }, numeric(1)) - 0.5 * tau0 * (a^2 + b^2)
  })
  w <- exp(lp - max(lp))
  w <- w / sum(w)
  m <- c(sum(w * g1), sum(t(w) * g2))
  s <- sqrt(c(sum(w * (g1 - m[1])^2), sum(t(w) * (g2 - m[2])^2)))
  ess <- coda::effectiveSize(coda::mcmc(draws))
  mcse <- apply(draws, 2, sd) / sqrt(ess)
  z <- (colMeans(draws) - m) / mcse
  expect_true(all(abs(z) < 4),
              info = paste(label, "z:", paste(round(z, 2), collapse = " ")))
  ratio <- apply(draws, 2, sd) / s
  expect_true(all(abs(ratio - 1) < 0.1),
              info = paste(label, "sd ratio:", paste(round(ratio, 3), collapse = " ")))
}

test_that("an intercept and a slope behind exp() match quadrature", {
  set.seed(13)
  x <- rnorm(150, 10, 1)  # uncentred: the two nearly collinear
  y <- rpois(150, exp(-2 + 0.25 * x))
  # a category of zero counts under a vague prior: a tail the fit cannot
  # cover, moved by the block's slice sampler
  xb <- rep(0:1, each = 10)
  yb <- c(rpois(10, 3), rep(0, 10))
  cases <- list(
    list(name = "uncentred covariate", x = x, y = y,
         g1 = seq(-4.5, 0.5, length.out = 301),
         g2 = seq(0, 0.5, length.out = 301)),
    list(name = "zero counts in a category", x = xb, y = yb,
         g1 = seq(0, 2.5, length.out = 301),
         g2 = seq(-45, 3, length.out = 481)))
  for (case in cases) {
    xx <- case$x
    set.seed(4)
    b0 <- normal_node(0, mu = 0, tau = 0.01)
    b1 <- normal_node(0, mu = 0, tau = 0.01)
    lam <- deterministic_node(~ exp(b0 + b1 * xx))
    yy <- poisson_node(case$y, lambda = lam, observed = TRUE)
    fit <- run_model(b0 = b0, b1 = b1, lam = lam, y = yy, iterations = 20000,
                     burn = 1000, adapt = 1000, progress = FALSE)
    expect_equal(fit$updaters$update, rep("count_regression", 2))
    draws <- cbind(as.numeric(fit$traces$b0), as.numeric(fit$traces$b1))
    expect_quadrature(draws, case$y, xx, 0.01, case$g1, case$g2, case$name)
  }
})

test_that("random intercepts with a free precision match JAGS", {
  skip_if_not_installed("rjags")
  # 20 rows a group, and 4 (elliptical steps whatever the rows)
  for (per in c(20, 4)) {
    set.seed(8)
    groups <- 6
    g <- rep(seq_len(groups), each = per)
    x <- rnorm(length(g), 2)
    y <- rpois(length(g), exp(0.3 + 0.4 * x + rnorm(groups, 0, 0.5)[g]))
    X <- cbind(1, x)
    b <- normal_node(c(0, 0), mu = 0, tau = 0.01)
    tau_u <- gamma_node(1, alpha = 1, beta = 1)
    u <- normal_node(rep(0, groups), mu = 0, tau = tau_u)
    lam <- deterministic_node(~ exp(X %*% b + u[g]))
    yy <- poisson_node(y, lambda = lam, observed = TRUE)
    set.seed(6)
    fit <- run_model(b = b, tau_u = tau_u, u = u, lam = lam, y = yy,
                     iterations = 20000, burn = 1000, adapt = 1000,
                     progress = FALSE)
    expect_equal(fit$updaters$update[fit$updaters$node %in% c("b", "u")],
                 rep("count_regression", 2))
    mine <- cbind(matrix(as.numeric(fit$traces$b), ncol = 2),
                  log(as.numeric(fit$traces$tau_u)),
                  matrix(as.numeric(fit$traces$u), ncol = groups)[, 1:2])
    rjags::load.module("glm", quiet = TRUE)
    model <- rjags::jags.model(textConnection("model {
        for (i in 1:n) { y[i] ~ dpois(exp(b[1] + b[2] * x[i] + u[g[i]])) }
        for (k in 1:K) { u[k] ~ dnorm(0, tau_u) }
        b[1] ~ dnorm(0, 0.01)
        b[2] ~ dnorm(0, 0.01)
        tau_u ~ dgamma(1, 1)
      }"), data = list(y = y, x = x, g = g, n = length(y), K = groups),
      inits = list(.RNG.name = "base::Mersenne-Twister", .RNG.seed = 3),
      n.chains = 1, quiet = TRUE)
    update(model, 2000, progress.bar = "none")
    ref <- as.matrix(rjags::coda.samples(model, c("b", "tau_u", "u"),
                                         n.iter = 60000,
                                         progress.bar = "none")[[1]])
    ref <- cbind(ref[, c("b[1]", "b[2]")], log(ref[, "tau_u"]),
                 ref[, c("u[1]", "u[2]")])
    mcse <- function(d) apply(d, 2, sd) / sqrt(coda::effectiveSize(coda::mcmc(d)))
    z <- (colMeans(mine) - colMeans(ref)) / sqrt(mcse(mine)^2 + mcse(ref)^2)
    expect_true(all(abs(z) < 4),
                info = paste(per, ":", paste(round(z, 2), collapse = " ")))
  }
})

test_that("one-node count regressions draw exactly as before", {
  # the traces were recorded before several nodes could share the update
  source_cases <- function() {
    set.seed(3)
    n <- 40
    X <- cbind(1, rnorm(n), rbinom(n, 1, 0.5))
    off <- log(runif(n, 1, 3))
    y <- rpois(n, exp(drop(X %*% c(0.2, 0.3, -0.4)) + off))
    g <- rep(1:60, length.out = n * 2)
    X2 <- cbind(1, rnorm(2 * n))
    y2 <- rpois(2 * n, exp(0.3 + 0.2 * X2[, 2] + rnorm(60, 0, 0.5)[g]))
    xs <- rnorm(n, 3)
    ys <- rpois(n, exp(0.5 + 0.1 * xs))
    list(
      "exp(X %*% b)" = function() {
        b <- normal_node(rep(0, 3), mu = 0, tau = 0.01)
        lam <- deterministic_node(~ exp(X %*% b))
        list(b = b, lam = lam, y = poisson_node(y, lambda = lam, observed = TRUE))
      },
      "log_linear_node, offset, negbin free size" = function() {
        b <- normal_node(rep(0, 3), mu = 0, tau = 0.01)
        size <- gamma_node(1, alpha = 1, beta = 1)
        mu <- log_linear_node(X, b, offset = off)
        list(b = b, size = size, mu = mu,
             y = negbin_node(y, mu = mu, size = size, observed = TRUE))
      },
      "exp(b0 + 0.1 * xs), one scalar" = function() {
        b0 <- normal_node(0, mu = 0, tau = 0.01)
        lam <- deterministic_node(~ exp(b0 + 0.1 * xs))
        list(b0 = b0, lam = lam, y = poisson_node(ys, lambda = lam, observed = TRUE))
      },
      "exp(X2 %*% b + u[g]), 60 groups" = function() {
        b <- normal_node(c(0, 0), mu = 0, tau = 0.01)
        tau_u <- gamma_node(1, alpha = 1, beta = 1)
        u <- normal_node(rep(0, 60), mu = 0, tau = tau_u)
        lam <- deterministic_node(~ exp(X2 %*% b + u[g]))
        list(b = b, tau_u = tau_u, u = u, lam = lam,
             y = poisson_node(y2, lambda = lam, observed = TRUE))
      })
  }
  before <- readRDS(testthat::test_path("fixtures", "count-regression-streams.rds"))
  cases <- source_cases()
  for (name in names(before)) {
    nodes <- cases[[name]]()
    set.seed(11)
    fit <- do.call(run_model, c(nodes, list(iterations = 60, burn = 100,
                                            adapt = 100, progress = FALSE)))
    keep <- intersect(names(fit$traces), c("b", "b0", "size", "tau_u"))
    expect_identical(fit$updaters$update, before[[name]]$updates, label = name)
    expect_identical(fit$traces[keep], before[[name]]$traces, label = name)
  }
})

test_that("normal nodes behind one plogis() share the mode-fitted block where their effects have trials enough", {
  set.seed(4)
  herd <- rep(1:4, each = 3)
  x <- rnorm(12)
  X <- cbind(1, x)
  trials <- rep(c(10, 2), each = 6)
  counts <- rbinom(12, trials, 0.3)
  make <- function(n, free = FALSE) {
    b <- normal_node(c(0, 0), mu = 0, tau = 0.01)
    tau <- gamma_node(1, alpha = 1, beta = 1)
    u <- if (free) normal_node(rep(0, 4), mu = 0, tau = tau) else
      normal_node(rep(0, 4), mu = 0, tau = 2)
    p <- deterministic_node(~ plogis(X %*% b + u[herd]))
    list(b = b, tau = tau, u = u, p = p,
         y = binomial_node(counts, n = n, p = p, observed = TRUE))
  }
  # 30 trials a herd: one block; 6 a herd (herds 3 and 4): Polya-Gamma
  plan <- do.call(block_plan, make(trials * 0 + 10))
  expect_equal(unname(plan$update[c("b", "u")]), rep("logistic_block", 2))
  expect_true(plan$block[["u"]])
  plan <- do.call(block_plan, make(trials))
  expect_equal(unname(plan$update[c("b", "u")]), rep("polya_gamma", 2))
  # a free precision of the effects: the block (by elliptical steps),
  # whatever the trials a herd
  for (n in list(trials * 0 + 10, trials)) {
    plan <- do.call(block_plan, make(n, free = TRUE))
    expect_equal(unname(plan$update[c("b", "u")]), rep("logistic_block", 2))
  }
  # one node alone keeps the update of one node
  b <- normal_node(c(0, 0), mu = 0, tau = 0.01)
  p <- deterministic_node(~ plogis(X %*% b))
  plan <- block_plan(b = b, p = p,
                     y = binomial_node(counts, n = 10, p = p, observed = TRUE))
  expect_false(plan$update[["b"]] == "logistic_block")
})
