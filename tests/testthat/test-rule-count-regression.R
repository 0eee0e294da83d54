# The count-regression update through the real entry points: which models
# get it, its posteriors against glm() and MASS::glm.nb() on real data under
# flat-ish priors, and near misses that keep their old updates.

plan_of <- function(...) {
  plan <- sweep_plan(...)
  stats::setNames(plan$update, plan$node)
}

# The exact posterior means of a regression's coefficients under a normal
# prior, by self-normalised importance sampling from a t around the glm()
# fit (its estimate and covariance): the posterior mean is not the
# estimate, and with a few hundred rows they differ by several MCSE of a
# long chain. loglik(B) gives the log-likelihood of each row of B.
posterior_reference <- function(fit, loglik, tau0, draws = 40000, seed = 5) {
  set.seed(seed)
  m <- coef(fit)
  L <- t(chol(vcov(fit) * 1.5))
  df <- 6
  p <- length(m)
  z <- matrix(rnorm(draws * p), draws, p)
  w <- sqrt(df / rchisq(draws, df))
  B <- sweep((z %*% t(L)) * w, 2, m, "+")
  u <- (B - rep(m, each = draws)) %*% t(solve(L))
  log_q <- -0.5 * (df + p) * log1p(rowSums(u^2) / df)
  log_w <- drop(loglik(B)) - 0.5 * tau0 * rowSums(B^2) - log_q
  w <- exp(log_w - max(log_w))
  w <- w / sum(w)
  mean <- colSums(B * w)
  # delta-method standard error of a self-normalised estimate
  se <- sqrt(colSums(w^2 * (B - rep(mean, each = draws))^2))
  list(mean = mean, se = se, sd = sqrt(colSums(w * (B - rep(mean, each = draws))^2)))
}

# Posterior means within 4 combined MC standard errors of the reference's,
# and sds within 10% of its.
expect_posterior <- function(draws, ref, label) {
  draws <- as.matrix(draws)
  ess <- coda::effectiveSize(coda::mcmc(draws))
  mcse <- apply(draws, 2, sd) / sqrt(ess)
  z <- (colMeans(draws) - ref$mean) / sqrt(mcse^2 + ref$se^2)
  expect_true(all(abs(z) < 4), info = paste(label, "z:",
                                             paste(round(z, 2), collapse = " ")))
  ratio <- apply(draws, 2, sd) / ref$sd
  expect_true(all(abs(ratio - 1) < 0.1),
              info = paste(label, "sd ratio:",
                           paste(round(ratio, 3), collapse = " ")))
}

test_that("count regressions through log_linear_node() and exp() get the update", {
  skip_if_not_installed("MASS")
  data(Insurance, package = "MASS", envir = environment())
  X <- model.matrix(~ District + Group + Age, data = Insurance)
  claims <- Insurance$Claims
  off <- log(Insurance$Holders)
  x <- seq(-1, 1, length.out = 30)
  counts <- c(rep(0:3, 6), 5, 1, 2, 0, 4, 6)
  cases <- list(
    "log_linear_node with offset" = function() {
      b <- normal_node(rep(0, ncol(X)), mu = 0, tau = 1e-4)
      lam <- log_linear_node(X, b, offset = off)
      list(b = b, lam = lam,
           y = poisson_node(claims, lambda = lam, observed = TRUE))
    },
    "exp(X %*% b)" = function() {
      b <- normal_node(rep(0, ncol(X)), mu = 0, tau = 1e-4)
      lam <- deterministic_node(~ exp(X %*% b))
      list(b = b, lam = lam,
           y = poisson_node(claims, lambda = lam, observed = TRUE))
    },
    "exp(b0 + b1 * x)" = function() {
      b0 <- normal_node(0, mu = 0, tau = 1e-2)
      b1 <- normal_node(0, mu = 0, tau = 1e-2)
      lam <- deterministic_node(~ exp(b0 + b1 * x))
      list(b0 = b0, b1 = b1, lam = lam,
           y = poisson_node(counts, lambda = lam, observed = TRUE))
    },
    "negative binomial by mean and free size" = function() {
      b <- normal_node(rep(0, ncol(X)), mu = 0, tau = 1e-4)
      size <- gamma_node(1, alpha = 1, beta = 1)
      mu <- log_linear_node(X, b, offset = off)
      list(b = b, size = size, mu = mu,
           y = negbin_node(claims, mu = mu, size = size, observed = TRUE))
    },
    "negative binomial through exp() with an offset expression" = function() {
      b <- normal_node(rep(0, ncol(X)), mu = 0, tau = 1e-4)
      mu <- deterministic_node(~ exp(X %*% b + off))
      list(b = b, mu = mu,
           y = negbin_node(claims, mu = mu, size = 20, observed = TRUE))
    })
  for (name in names(cases)) {
    nodes <- cases[[name]]()
    plan <- do.call(plan_of, nodes)
    coefficients <- intersect(names(plan), c("b", "b0", "b1"))
    expect_true(all(plan[coefficients] == "count_regression"), info = name)
    fit <- do.call(run_model, c(nodes, list(iterations = 400, burn = 100,
                                            adapt = 100)))
    # a block's members beside its leader report no rate of their own
    rates <- fit$updaters$acceptance[fit$updaters$update == "count_regression"]
    expect_true(any(!is.na(rates)) && all(rates[!is.na(rates)] > 0.3),
                info = name)
  }
})

test_that("Poisson coefficients match glm() on MASS::Insurance, with and without an offset", {
  skip_if_not_installed("MASS")
  data(Insurance, package = "MASS", envir = environment())
  X <- model.matrix(~ District + Group + Age, data = Insurance)
  claims <- Insurance$Claims
  off <- log(Insurance$Holders)
  tau0 <- 1e-4
  poisson_loglik <- function(offset) function(B) {
    eta <- B %*% t(X) + rep(offset, each = nrow(B))
    rowSums(rep(claims, each = nrow(B)) * eta - exp(eta))
  }
  set.seed(21)
  b <- normal_node(rep(0, ncol(X)), mu = 0, tau = tau0)
  lam <- log_linear_node(X, b, offset = off)
  y <- poisson_node(claims, lambda = lam, observed = TRUE)
  fit <- run_model(b, lam, y, iterations = 8000, burn = 500, adapt = 500,
                   monitor = "b")
  expect_equal(fit$updaters$update, "count_regression")
  ref <- stats::glm(claims ~ X - 1 + offset(off), family = poisson)
  expect_posterior(fit$traces$b,
                   posterior_reference(ref, poisson_loglik(off), tau0),
                   "Insurance with offset")
  # the same data through an expression, without the offset
  b <- normal_node(rep(0, ncol(X)), mu = 0, tau = tau0)
  lam <- deterministic_node(~ exp(X %*% b))
  y <- poisson_node(claims, lambda = lam, observed = TRUE)
  fit <- run_model(b, lam, y, iterations = 8000, burn = 500, adapt = 500,
                   monitor = "b")
  ref <- stats::glm(claims ~ X - 1, family = poisson)
  expect_posterior(fit$traces$b,
                   posterior_reference(ref, poisson_loglik(0), tau0),
                   "Insurance through exp()")
})

test_that("negative binomial coefficients match MASS::glm.nb() on MASS::quine", {
  skip_if_not_installed("MASS")
  data(quine, package = "MASS", envir = environment())
  X <- model.matrix(~ Eth + Sex + Age + Lrn, data = quine)
  days <- quine$Days
  ref <- MASS::glm.nb(Days ~ Eth + Sex + Age + Lrn, data = quine)
  size <- ref$theta
  tau0 <- 1e-4
  negbin_loglik <- function(B) {
    mu <- exp(B %*% t(X))
    d <- stats::dnbinom(rep(days, each = nrow(B)), mu = mu, size = size,
                        log = TRUE)
    rowSums(matrix(d, nrow(B)))
  }
  set.seed(22)
  # size held at glm.nb's estimate
  b <- normal_node(rep(0, ncol(X)), mu = 0, tau = tau0)
  mu <- log_linear_node(X, b)
  y <- negbin_node(days, mu = mu, size = size, observed = TRUE)
  fit <- run_model(b, mu, y, iterations = 8000, burn = 500, adapt = 500,
                   monitor = "b")
  expect_equal(fit$updaters$update, "count_regression")
  expect_posterior(fit$traces$b, posterior_reference(ref, negbin_loglik, tau0),
                   "quine, size fixed")
  # size free: the coefficients still near glm.nb's, the size's posterior
  # around its estimate
  b <- normal_node(rep(0, ncol(X)), mu = 0, tau = tau0)
  phi <- gamma_node(1, alpha = 0.01, beta = 0.01)
  mu <- log_linear_node(X, b)
  y <- negbin_node(days, mu = mu, size = phi, observed = TRUE)
  fit <- run_model(b, phi, mu, y, iterations = 4000, burn = 500, adapt = 500,
                   monitor = c("b", "phi"))
  expect_equal(fit$updaters$update, c("count_regression", "slice"))
  expect_true(all(abs(colMeans(fit$traces$b) - coef(ref)) <
                    0.5 * sqrt(diag(vcov(ref)))))
  expect_lt(abs(mean(fit$traces$phi) - size), 2 * ref$SE.theta)
})

test_that("near misses keep their old updates", {
  set.seed(3)
  X <- cbind(1, rnorm(40))
  y <- rpois(40, exp(X %*% c(0.5, 0.3)))
  cases <- list(
    # the coefficients read by two count nodes
    list(name = "two children", want = "block_independence", make = function() {
      b <- normal_node(c(0, 0), mu = 0, tau = 0.01)
      lam <- log_linear_node(X, b)
      list(b = b, lam = lam,
           y1 = poisson_node(y, lambda = lam, observed = TRUE),
           y2 = poisson_node(y, lambda = lam, observed = TRUE))
    }),
    # X is a node, not data
    list(name = "X a node", want = "block", make = function() {
      Xn <- normal_node(X, mu = 0, tau = 1, observed = TRUE)
      b <- normal_node(c(0, 0), mu = 0, tau = 0.01)
      lam <- log_linear_node(Xn, b)
      list(Xn = Xn, b = b, lam = lam,
           y = poisson_node(y, lambda = lam, observed = TRUE))
    }),
    # the link is not exp() of an affine expression
    list(name = "exp() of a square", want = "slice", make = function() {
      b <- normal_node(0.1, mu = 0, tau = 0.01)
      lam <- deterministic_node(~ exp(b^2 * X[, 2]))
      list(b = b, lam = lam,
           y = poisson_node(y, lambda = lam, observed = TRUE))
    }),
    list(name = "exp() plus a constant", want = "block_independence", make = function() {
      b <- normal_node(c(0, 0), mu = 0, tau = 0.01)
      lam <- deterministic_node(~ exp(X %*% b) + 1)
      list(b = b, lam = lam,
           y = poisson_node(y, lambda = lam, observed = TRUE))
    }),
    # the counts are not data
    list(name = "free counts", want = "block_independence", quiet = TRUE,
         make = function() {
      b <- normal_node(c(0, 0), mu = 0, tau = 0.01)
      lam <- log_linear_node(X, b)
      list(b = b, lam = lam, y = poisson_node(y, lambda = lam))
    }),
    # the coefficients are not normal
    list(name = "Student t coefficients", want = "block", make = function() {
      b <- student_t_node(c(0, 0), mu = 0, tau = 0.01, df = 3)
      lam <- log_linear_node(X, b)
      list(b = b, lam = lam,
           y = poisson_node(y, lambda = lam, observed = TRUE))
    }))
  for (case in cases) {
    plan <- if (isTRUE(case$quiet)) {
      suppressWarnings(do.call(plan_of, case$make()))
    } else {
      do.call(plan_of, case$make())
    }
    expect_equal(unname(plan["b"]), case$want, info = case$name)
  }
  # asked for by name where it does not apply: an error saying why
  expect_error(do.call(sweep_plan, c(cases[[1]]$make(),
                                     list(updaters = list(b = "count_regression")))),
               "one observed Poisson or negative binomial")
})
