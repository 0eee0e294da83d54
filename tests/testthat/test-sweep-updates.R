# Each update of the sweep sampler: which model gets which update (with the
# near misses that must fall back), and each against an exact posterior or
# JAGS on a model it serves.

# The update each free node of a model gets, by a one-sweep run.
chosen <- function(...) {
  fit <- run_model(..., iterations = 1, burn = 0, adapt = 0)
  stats::setNames(fit$updaters$update, fit$updaters$node)
}

test_that("the update follows the structure, and near misses fall back", {
  y_data <- c(0.3, -1.2, 0.8, 2.1)
  X <- cbind(1, c(-1, 0, 1, 2))
  X2 <- cbind(1, c(3, 1, 4, 1))
  g <- c(1, 1, 2, 2)
  counts <- c(3, 0, 5, 2)
  cases <- list(
    "normal mean" = list(function() {
      m <- normal_node(0, mu = 0, tau = 1)
      y <- normal_node(y_data, mu = m, tau = 2, observed = TRUE)
      chosen(m, y)
    }, c(m = "conjugate_normal")),
    "normal mean, precision depends on it" = list(function() {
      m <- normal_node(0, mu = 0, tau = 1)
      prec <- deterministic_node(function(a) exp(a), m)
      y <- normal_node(y_data, mu = m, tau = prec, observed = TRUE)
      chosen(m, prec, y)
    }, c(m = "slice")),
    "regression coefficients" = list(function() {
      b <- normal_node(c(0, 0), mu = 0, tau = 0.1)
      mu <- linear_node(X, b)
      y <- normal_node(y_data, mu = mu, tau = 1, observed = TRUE)
      chosen(b, mu, y)
    }, c(b = "conjugate_normal")),
    "regression on X that is a node" = list(function() {
      Xn <- normal_node(X, mu = 0, tau = 1, observed = TRUE)
      b <- normal_node(c(0, 0), mu = 0, tau = 0.1)
      mu <- linear_node(Xn, b)
      y <- normal_node(y_data, mu = mu, tau = 1, observed = TRUE)
      chosen(b, mu, y, Xn)
    }, c(b = "block")),
    "group rows" = list(function() {
      B <- normal_node(matrix(0, 2, 2), mu = 0, tau = 0.1)
      eta <- linear_grouped_node(X, B, g)
      y <- normal_node(y_data, mu = eta, tau = 1, observed = TRUE)
      chosen(B, eta, y)
    }, c(B = "conjugate_normal")),
    "group rows under a uniform prior" = list(function() {
      B <- uniform_node(matrix(0, 2, 2), lower = -10, upper = 10)
      eta <- linear_grouped_node(X, B, g)
      y <- normal_node(y_data, mu = eta, tau = 1, observed = TRUE)
      chosen(B, eta, y)
    }, c(B = "elementwise")),
    "coefficients shared by every row under a uniform prior" = list(function() {
      b <- uniform_node(c(0, 0), lower = -10, upper = 10)
      mu <- linear_node(X2, b)
      y <- normal_node(y_data, mu = mu, tau = 1, observed = TRUE)
      chosen(b, mu, y)
    }, c(b = "block")),
    "precision" = list(function() {
      tau <- gamma_node(1, alpha = 1, beta = 1)
      y <- normal_node(y_data, mu = 0.5, tau = tau, observed = TRUE)
      chosen(tau, y)
    }, c(tau = "conjugate_gamma")),
    "precision that is also a mean" = list(function() {
      tau <- gamma_node(1, alpha = 1, beta = 1)
      y <- normal_node(y_data, mu = tau, tau = tau, observed = TRUE)
      chosen(tau, y)
    }, c(tau = "slice")),
    "probability" = list(function() {
      p <- beta_node(0.5, alpha = 1, beta = 1)
      k <- binomial_node(counts, n = 6, p = p, observed = TRUE)
      chosen(p, k)
    }, c(p = "conjugate_beta")),
    "probability through a function" = list(function() {
      p <- beta_node(0.5, alpha = 1, beta = 1)
      q <- deterministic_node(function(a) a^2, p)
      k <- binomial_node(counts, n = 6, p = q, observed = TRUE)
      chosen(p, q, k)
    }, c(p = "slice")),
    "logistic coefficients" = list(function() {
      b <- normal_node(c(0, 0), mu = 0, tau = 0.1)
      p <- logistic_node(X, b)
      k <- binomial_node(counts, n = 6, p = p, observed = TRUE)
      chosen(b, p, k)
    }, c(b = "logistic_mode")),
    "logistic coefficients on X that is a node" = list(function() {
      Xn <- normal_node(X, mu = 0, tau = 1, observed = TRUE)
      b <- normal_node(c(0, 0), mu = 0, tau = 0.1)
      p <- logistic_node(Xn, b)
      k <- binomial_node(counts, n = 6, p = p, observed = TRUE)
      chosen(b, p, k, Xn)
    }, c(b = "block")),
    "free Bernoulli" = list(function() {
      z <- bernoulli_node(c(0, 1), p = 0.3)
      mu <- deterministic_node(function(a) a, z)
      y <- normal_node(c(0.1, 0.9), mu = mu, tau = 1, observed = TRUE)
      chosen(z, mu, y)
    }, c(z = "bernoulli")),
    "scalar without conjugacy" = list(function() {
      s <- uniform_node(1, lower = 0, upper = 10)
      prec <- deterministic_node(function(a) 1 / a^2, s)
      y <- normal_node(y_data, mu = 0, tau = prec, observed = TRUE)
      chosen(s, prec, y)
    }, c(s = "slice"))
  )
  for (name in names(cases)) {
    expect_identical(cases[[name]][[1]](), cases[[name]][[2]], label = name)
  }
})

test_that("regression coefficients are drawn from their exact Gaussian conditional", {
  # known precision: the posterior is N(Q^-1 r, Q^-1) in closed form
  set.seed(71)
  n <- 200
  X <- cbind(1, rnorm(n, 66, 4), rnorm(n))
  y_data <- as.vector(X %*% c(-20, 0.5, 2) + rnorm(n, 0, 2))
  Q <- 1e-4 * diag(3) + crossprod(X) / 4
  exact_mean <- solve(Q, crossprod(X, y_data) / 4)
  exact_var <- diag(solve(Q))
  for (update in c("conjugate_normal", "block")) {
    b <- normal_node(c(0, 0, 0), mu = 0, tau = 1e-4)
    mu <- linear_node(X, b)
    y <- normal_node(y_data, mu = mu, tau = 0.25, observed = TRUE)
    set.seed(72)
    fit <- run_model(b, mu, y, iterations = 4000, burn = 500, adapt = 2000,
                     updaters = list(b = update))
    expect_identical(fit$updaters$update, update)
    for (k in 1:3) {
      expect_moments(fit$traces$b[, k], exact_mean[k], exact_var[k],
                     label = paste(update, "b", k))
    }
  }
})

test_that("an offset keeps the coefficients' exact draw, fixed or moving", {
  # known precision: with the offset o, b's posterior is that of y - o; with
  # an offset X2 c that moves, (b, c) is jointly Gaussian
  set.seed(73)
  n <- 120
  X <- cbind(1, rnorm(n, 2000, 10))
  X2 <- cbind(rnorm(n), rnorm(n))
  o <- rnorm(n)
  y_data <- as.vector(X %*% c(1, 0.5) + o + rnorm(n, 0, 2))
  exact <- function(design, y, prior) {
    Q <- diag(prior, ncol(design)) + crossprod(design) / 4
    list(mean = solve(Q, crossprod(design, y) / 4), var = diag(solve(Q)))
  }
  cases <- list(
    list(label = "data vector", offset = quote(o), target = exact(X, y_data - o, 1e-4)),
    list(label = "scalar", offset = 1, target = exact(X, y_data - 1, 1e-4)),
    list(label = "moving", offset = quote(eta2),
         target = exact(cbind(X, X2), y_data, c(1e-4, 1e-4, 1, 1))))
  for (case in cases) {
    b <- normal_node(c(0, 0), mu = 0, tau = 1e-4)
    cc <- normal_node(c(0, 0), mu = 0, tau = 1)
    eta2 <- linear_node(X2, cc)
    mu <- eval(bquote(linear_node(X, b, offset = .(case$offset))))
    y <- normal_node(y_data, mu = mu, tau = 0.25, observed = TRUE)
    nodes <- if (case$label == "moving") {
      list(b = b, cc = cc, eta2 = eta2, mu = mu, y = y)
    } else {
      list(b = b, mu = mu, y = y)
    }
    set.seed(74)
    fit <- do.call(run_model, c(nodes, list(iterations = 4000, burn = 500,
                                            adapt = 1000)))
    expect_identical(fit$updaters$update[1], "conjugate_normal",
                     label = case$label)
    for (k in 1:2) {
      expect_moments(fit$traces$b[, k], case$target$mean[k],
                     case$target$var[k], label = paste(case$label, "b", k))
    }
  }
})

test_that("a logistic predictor's offset keeps the Polya-Gamma draw", {
  # the posterior of two coefficients by quadrature on a grid
  set.seed(75)
  n <- 150
  X <- cbind(1, rnorm(n))
  o <- rnorm(n)
  y_data <- rbinom(n, 1, plogis(X %*% c(-0.5, 1) + o))
  grid_moments <- function(offset) {
    g1 <- seq(-2.5, 1.5, length.out = 241)
    g2 <- seq(-0.5, 2.5, length.out = 241)
    lp <- outer(g1, g2, Vectorize(function(a, b) {
      eta <- a + b * X[, 2] + offset
      sum(y_data * eta - log1p(exp(eta))) - 0.005 * (a^2 + b^2)
    }))
    w <- exp(lp - max(lp))
    w <- w / sum(w)
    m <- c(sum(w * g1), sum(t(w) * g2))
    list(mean = m, var = c(sum(w * (g1 - m[1])^2), sum(t(w) * (g2 - m[2])^2)))
  }
  for (case in list(list(offset = quote(o), value = o),
                    list(offset = 0.5, value = rep(0.5, n)))) {
    target <- grid_moments(case$value)
    b <- normal_node(c(0, 0), mu = 0, tau = 0.01)
    p <- eval(bquote(logistic_node(X, b, offset = .(case$offset))))
    y <- bernoulli_node(y_data, p = p, observed = TRUE)
    set.seed(76)
    fit <- run_model(b = b, p = p, y = y, iterations = 4000, burn = 500,
                     adapt = 500, updaters = list(b = "polya_gamma"))
    expect_identical(fit$updaters$update, "polya_gamma")
    for (k in 1:2) {
      expect_moments(fit$traces$b[, k], target$mean[k], target$var[k],
                     label = paste(deparse(case$offset), "b", k))
    }
  }
})

test_that("random intercepts of 2,000 groups (20,000 rows) are drawn exactly", {
  set.seed(73)
  G <- 2000
  group <- rep(seq_len(G), each = 10)
  y_data <- rnorm(G, 0, 1)[group] + rnorm(G * 10, 0, 0.5)
  a <- normal_node(matrix(0, G, 1), mu = 0, tau = 1)
  eta <- linear_grouped_node(matrix(1, G * 10, 1), a, group)
  y <- normal_node(y_data, mu = eta, tau = 4, observed = TRUE)
  set.seed(74)
  fit <- run_model(a, eta, y, iterations = 100, burn = 0, adapt = 0)
  expect_identical(fit$updaters$update, "conjugate_normal")
  post_prec <- 1 + 10 * 4
  exact <- 4 * tapply(y_data, group, sum) / post_prec
  draws <- fit$traces$a[, , 1]
  # exact draws are independent: the group means' z-scores are N(0, 1)
  z <- (colMeans(draws) - exact) / sqrt(1 / post_prec / 100)
  expect_lt(abs(sum(z^2) - G), 4 * sqrt(2 * G))
  expect_lt(abs(mean(apply(draws, 2, var)) * post_prec - 1), 4 * sqrt(2 / 99 / G))
})

test_that("an uncentred logistic regression agrees with JAGS", {
  skip_if_not_installed("rjags")
  set.seed(75)
  n <- 400
  x <- rnorm(n, 66, 4)
  y_data <- rbinom(n, 1, plogis(-33 + 0.5 * x))
  X <- cbind(1, x)
  b <- normal_node(c(0, 0), mu = 0, tau = 1e-4)
  p <- logistic_node(X, b)
  y <- bernoulli_node(y_data, p = p, observed = TRUE)
  set.seed(76)
  fit <- run_model(b, p, y, iterations = 4000, burn = 500, adapt = 500,
                   updaters = list(b = "polya_gamma"))
  expect_identical(fit$updaters$update, "polya_gamma")
  model <- "model {
    for (i in 1:n) { y[i] ~ dbern(ilogit(b[1] + b[2] * x[i])) }
    for (j in 1:2) { b[j] ~ dnorm(0, 1.0E-4) }
  }"
  jags <- rjags::jags.model(textConnection(model),
                            data = list(y = y_data, x = x, n = n),
                            inits = list(b = c(0, 0),
                                         .RNG.name = "base::Mersenne-Twister",
                                         .RNG.seed = 3),
                            quiet = TRUE)
  update(jags, 2000, progress.bar = "none")
  theirs <- rjags::coda.samples(jags, "b", 10000, progress.bar = "none")[[1]]
  for (k in 1:2) {
    ours <- fit$traces$b[, k]
    se <- sqrt(var(ours) / coda::effectiveSize(ours) +
                 var(theirs[, k]) / coda::effectiveSize(theirs[, k]))
    expect_lt(abs(mean(ours) - mean(theirs[, k])), 4 * se,
              label = paste("b", k, mean(ours), mean(theirs[, k])))
  }
  # the latent-variable draws mix where a walk on uncentred data would not
  expect_gt(min(coda::effectiveSize(fit$traces$b)), 400)
})

test_that("random-effects logistic agrees with JAGS, by Polya-Gamma and element-wise", {
  skip_if_not_installed("rjags")
  set.seed(77)
  G <- 12
  trials <- sample(20:60, G, replace = TRUE)
  counts <- rbinom(G, trials, plogis(rnorm(G, -0.5, 0.6)))
  model <- "model {
    for (i in 1:G) {
      r[i] ~ dbin(ilogit(b[i]), n[i])
      b[i] ~ dnorm(mu, tau)
    }
    mu ~ dnorm(0, 1.0E-2)
    tau ~ dgamma(1, 1)
    log_tau <- log(tau)
  }"
  jags <- rjags::jags.model(textConnection(model),
                            data = list(r = counts, n = trials, G = G),
                            inits = list(.RNG.name = "base::Mersenne-Twister",
                                         .RNG.seed = 4),
                            quiet = TRUE)
  update(jags, 2000, progress.bar = "none")
  theirs <- as.matrix(rjags::coda.samples(jags, c("b", "mu", "log_tau"), 20000,
                                          progress.bar = "none")[[1]])
  for (update in c("polya_gamma", "elementwise")) {
    mu <- normal_node(0, mu = 0, tau = 1e-2)
    tau <- gamma_node(1, alpha = 1, beta = 1)
    b <- normal_node(rep(0, G), mu = mu, tau = tau)
    p <- logistic_node(diag(G), b)
    r <- binomial_node(counts, n = trials, p = p, observed = TRUE)
    set.seed(78)
    fit <- run_model(mu, tau, b, p, r, iterations = 6000, burn = 500,
                     adapt = 1000, updaters = list(b = update))
    expect_identical(fit$updaters$update,
                     c("conjugate_normal", "conjugate_gamma", update))
    ours <- cbind(fit$traces$b, fit$traces$mu, log(fit$traces$tau))
    colnames(ours) <- c(sprintf("b[%d]", 1:G), "mu", "log_tau")
    for (name in c("b[1]", "b[7]", "mu", "log_tau")) {
      se <- sqrt(var(ours[, name]) / coda::effectiveSize(ours[, name]) +
                   var(theirs[, name]) / coda::effectiveSize(theirs[, name]))
      expect_lt(abs(mean(ours[, name]) - mean(theirs[, name])), 4 * se,
                label = paste(update, name, mean(ours[, name]),
                              mean(theirs[, name])))
    }
  }
})

test_that("growth curves with hyper-parameters behind R functions agree with JAGS from a poor start", {
  skip_if_not_installed("rjags")
  set.seed(79)
  S <- 30
  ages <- c(8, 15, 22, 29, 36)
  subject <- rep(seq_len(S), each = 5)
  age <- rep(ages, S)
  y_data <- rnorm(S, 240, 15)[subject] + rnorm(S, 6, 0.5)[subject] * age +
    rnorm(S * 5, 0, 6)
  X <- cbind(1, age)
  # started far from the posterior: the walks must travel before they learn
  beta_c <- normal_node(c(0, 0), mu = 0, tau = 1e-6)
  tau_c <- gamma_node(c(1, 1), alpha = 0.001, beta = 0.001)
  B_mean <- deterministic_node(function(m) matrix(m, S, 2, byrow = TRUE), beta_c)
  B_tau <- deterministic_node(function(t) matrix(t, S, 2, byrow = TRUE), tau_c)
  B <- normal_node(matrix(0, S, 2), mu = B_mean, tau = B_tau)
  eta <- linear_grouped_node(X, B, subject)
  tau_y <- gamma_node(1, alpha = 0.001, beta = 0.001)
  y <- normal_node(y_data, mu = eta, tau = tau_y, observed = TRUE)
  set.seed(80)
  fit <- run_model(beta_c, tau_c, B_mean, B_tau, B, eta, tau_y, y,
                   iterations = 5000, burn = 500, adapt = 1000)
  expect_identical(fit$updaters$update,
                   c("block", "block", "conjugate_normal", "conjugate_gamma"))
  ours <- cbind(fit$traces$beta_c, log(fit$traces$tau_c), log(fit$traces$tau_y))
  model <- "model {
    for (i in 1:N) { y[i] ~ dnorm(B[subject[i], 1] + B[subject[i], 2] * age[i], tau_y) }
    for (s in 1:S) { for (k in 1:2) { B[s, k] ~ dnorm(beta_c[k], tau_c[k]) } }
    for (k in 1:2) {
      beta_c[k] ~ dnorm(0, 1.0E-6)
      tau_c[k] ~ dgamma(0.001, 0.001)
      log_tau_c[k] <- log(tau_c[k])
    }
    tau_y ~ dgamma(0.001, 0.001)
    log_tau_y <- log(tau_y)
  }"
  jags <- rjags::jags.model(textConnection(model),
                            data = list(y = y_data, subject = subject, age = age,
                                        N = S * 5, S = S),
                            inits = list(beta_c = c(240, 6), tau_c = c(0.01, 4),
                                         tau_y = 0.03,
                                         .RNG.name = "base::Mersenne-Twister",
                                         .RNG.seed = 5),
                            quiet = TRUE)
  update(jags, 1000, progress.bar = "none")
  theirs <- as.matrix(rjags::coda.samples(
    jags, c("beta_c", "log_tau_c", "log_tau_y"), 5000,
    progress.bar = "none")[[1]])
  for (k in seq_len(ncol(ours))) {
    se <- sqrt(var(ours[, k]) / coda::effectiveSize(ours[, k]) +
                 var(theirs[, k]) / coda::effectiveSize(theirs[, k]))
    expect_lt(abs(mean(ours[, k]) - mean(theirs[, k])), 4 * se,
              label = paste(colnames(theirs)[k], mean(ours[, k]),
                            mean(theirs[, k])))
  }
  expect_gt(min(coda::effectiveSize(ours)), 100)
})
