# Benchmark models: each makes its data from a seed and knows how to run
# itself in tessel, JAGS and (for the regressions) Stan on the same data
# and starting values. Every runner returns list(draws = draws x parameters
# matrix with names like "b[1]", seconds = sampling time of the whole run).

bench_linear <- function(n = 1000, p = 5, seed = 1) {
  set.seed(seed)
  X <- cbind(1, matrix(rnorm(n * (p - 1)), n))
  beta <- seq(-1, 1, length.out = p)
  y <- drop(X %*% beta + rnorm(n))
  list(
    name = sprintf("linear regression N = %d, P = %d", n, p),
    params = c(sprintf("b[%d]", seq_len(p)), "tau"),
    tessel = function(sampler, iterations, ...) {
      b <- normal_node(rep(0, p), mu = 0, tau = 1e-4)
      tau <- gamma_node(1, alpha = 0.01, beta = 0.01)
      mu <- linear_node(X, b)
      yy <- normal_node(y, mu = mu, tau = tau, observed = TRUE)
      tessel_run(list(b = b, tau = tau, mu = mu, y = yy), sampler,
                 iterations, c("b", "tau"), ...)
    },
    jags = list(
      code = "model {
        for (i in 1:n) { y[i] ~ dnorm(inprod(X[i, ], b), tau) }
        for (j in 1:p) { b[j] ~ dnorm(0, 1.0E-4) }
        tau ~ dgamma(0.01, 0.01)
      }",
      data = list(y = y, X = X, n = n, p = p),
      inits = list(b = rep(0, p), tau = 1),
      monitor = c("b", "tau")),
    stan = list(
      code = "data { int n; int p; matrix[n, p] X; vector[n] y; }
        parameters { vector[p] b; real<lower=0> tau; }
        model {
          b ~ normal(0, 100);
          tau ~ gamma(0.01, 0.01);
          y ~ normal(X * b, 1 / sqrt(tau));
        }",
      data = list(n = n, p = p, X = X, y = y),
      init = list(b = rep(0, p), tau = 1))
  )
}

bench_logistic <- function(n = 1000, p = 5, seed = 2) {
  set.seed(seed)
  X <- cbind(1, matrix(rnorm(n * (p - 1)), n))
  beta <- seq(-0.5, 0.5, length.out = p)
  y <- rbinom(n, 1, plogis(drop(X %*% beta)))
  list(
    name = sprintf("logistic regression N = %d, P = %d", n, p),
    params = sprintf("b[%d]", seq_len(p)),
    tessel = function(sampler, iterations, ...) {
      b <- normal_node(rep(0, p), mu = 0, tau = 0.01)
      pr <- logistic_node(X, b)
      yy <- bernoulli_node(y, p = pr, observed = TRUE)
      tessel_run(list(b = b, pr = pr, y = yy), sampler, iterations, "b", ...)
    },
    jags = list(
      code = "model {
        for (i in 1:n) { y[i] ~ dbern(ilogit(inprod(X[i, ], b))) }
        for (j in 1:p) { b[j] ~ dnorm(0, 0.01) }
      }",
      data = list(y = y, X = X, n = n, p = p),
      inits = list(b = rep(0, p)),
      monitor = "b"),
    stan = list(
      code = "data { int n; int p; matrix[n, p] X; int<lower=0, upper=1> y[n]; }
        parameters { vector[p] b; }
        model {
          b ~ normal(0, 10);
          y ~ bernoulli_logit(X * b);
        }",
      data = list(n = n, p = p, X = X, y = y),
      init = list(b = rep(0, p)))
  )
}

# Growth curves: each subject's intercept and slope are a row of b, with
# normal priors whose means and precisions are hyper-parameter nodes, passed
# through R-function nodes (the way the model is written without expression
# nodes).
bench_growth <- function(subjects = 30, ages = c(8, 15, 22, 29, 36),
                         seed = 3) {
  set.seed(seed)
  a <- rnorm(subjects, 240, 14)
  s <- rnorm(subjects, 6, 0.5)
  group <- rep(seq_len(subjects), each = length(ages))
  x <- rep(ages, subjects) - mean(ages)
  y <- a[group] + s[group] * x + rnorm(length(x), 0, 6)
  list(
    name = sprintf("growth curves (%d subjects x %d ages)", subjects,
                   length(ages)),
    params = c("alpha_c", "beta_c", "tau_alpha", "tau_beta", "tau_c"),
    tessel = function(sampler, iterations, ...) {
      alpha_c <- normal_node(0, mu = 0, tau = 1e-6)
      beta_c <- normal_node(0, mu = 0, tau = 1e-6)
      tau_alpha <- gamma_node(1, alpha = 0.001, beta = 0.001)
      tau_beta <- gamma_node(1, alpha = 0.001, beta = 0.001)
      tau_c <- gamma_node(1, alpha = 0.001, beta = 0.001)
      m <- deterministic_node(
        function(ac, bc) cbind(rep(ac, subjects), rep(bc, subjects)),
        alpha_c, beta_c)
      prec <- deterministic_node(
        function(ta, tb) cbind(rep(ta, subjects), rep(tb, subjects)),
        tau_alpha, tau_beta)
      b <- normal_node(matrix(0, subjects, 2), mu = m, tau = prec)
      eta <- linear_grouped_node(cbind(1, x), b, group)
      yy <- normal_node(y, mu = eta, tau = tau_c, observed = TRUE)
      tessel_run(list(alpha_c = alpha_c, beta_c = beta_c,
                      tau_alpha = tau_alpha, tau_beta = tau_beta,
                      tau_c = tau_c, m = m, prec = prec, b = b, eta = eta,
                      y = yy), sampler, iterations,
                 c("alpha_c", "beta_c", "tau_alpha", "tau_beta", "tau_c"),
                 ...)
    },
    jags = list(
      code = "model {
        for (i in 1:n) { y[i] ~ dnorm(alpha[g[i]] + beta[g[i]] * x[i], tau_c) }
        for (k in 1:K) {
          alpha[k] ~ dnorm(alpha_c, tau_alpha)
          beta[k] ~ dnorm(beta_c, tau_beta)
        }
        alpha_c ~ dnorm(0, 1.0E-6)
        beta_c ~ dnorm(0, 1.0E-6)
        tau_alpha ~ dgamma(0.001, 0.001)
        tau_beta ~ dgamma(0.001, 0.001)
        tau_c ~ dgamma(0.001, 0.001)
      }",
      data = list(y = y, x = x, g = group, n = length(y), K = subjects),
      inits = list(alpha = rep(0, subjects), beta = rep(0, subjects),
                   alpha_c = 0, beta_c = 0, tau_alpha = 1, tau_beta = 1,
                   tau_c = 1),
      monitor = c("alpha_c", "beta_c", "tau_alpha", "tau_beta", "tau_c"))
  )
}

# The growth curves as users write them: intercept and slope vectors with
# scalar hyper-parameters, the mean one expression node.
bench_growth_expr <- function(subjects = 30, ages = c(8, 15, 22, 29, 36),
                              seed = 3) {
  base <- bench_growth(subjects, ages, seed)
  set.seed(seed)
  a <- rnorm(subjects, 240, 14)
  s <- rnorm(subjects, 6, 0.5)
  rat <- rep(seq_len(subjects), each = length(ages))
  x <- rep(ages, subjects) - mean(ages)
  y <- a[rat] + s[rat] * x + rnorm(length(x), 0, 6)
  base$name <- sprintf("growth curves, expression node (%d subjects x %d ages)",
                       subjects, length(ages))
  base$tessel <- function(sampler, iterations, ...) {
    alpha_c <- normal_node(0, mu = 0, tau = 1e-6)
    beta_c <- normal_node(0, mu = 0, tau = 1e-6)
    tau_alpha <- gamma_node(1, alpha = 0.001, beta = 0.001)
    tau_beta <- gamma_node(1, alpha = 0.001, beta = 0.001)
    tau_c <- gamma_node(1, alpha = 0.001, beta = 0.001)
    alpha <- normal_node(rep(0, subjects), mu = alpha_c, tau = tau_alpha)
    beta <- normal_node(rep(0, subjects), mu = beta_c, tau = tau_beta)
    mu <- deterministic_node(~ alpha[rat] + beta[rat] * x)
    yy <- normal_node(y, mu = mu, tau = tau_c, observed = TRUE)
    tessel_run(list(alpha_c = alpha_c, beta_c = beta_c,
                    tau_alpha = tau_alpha, tau_beta = tau_beta,
                    tau_c = tau_c, alpha = alpha, beta = beta, mu = mu,
                    y = yy), sampler, iterations,
               c("alpha_c", "beta_c", "tau_alpha", "tau_beta", "tau_c"), ...)
  }
  base
}

# The random-effects logistic model with its linear predictor written as
# one expression.
bench_re_logistic_expr <- function(groups = 21, seed = 4) {
  base <- bench_re_logistic(groups, seed)
  X <- base$jags$data$X
  r <- base$jags$data$r
  trials <- base$jags$data$n
  base$name <- sprintf("random-effects logistic, expression node (%d groups)",
                       groups)
  base$tessel <- function(sampler, iterations, ...) {
    a <- normal_node(rep(0, 4), mu = 0, tau = 1e-6)
    tau <- gamma_node(1, alpha = 0.001, beta = 0.001)
    e <- normal_node(rep(0, groups), mu = 0, tau = tau)
    pr <- deterministic_node(~ plogis(X %*% a + e))
    rr <- binomial_node(r, n = trials, p = pr, observed = TRUE)
    tessel_run(list(a = a, tau = tau, e = e, pr = pr, r = rr), sampler,
               iterations, c("a", "tau"), ...)
  }
  base
}

# Poisson regression with normal priors on the coefficients.
bench_poisson <- function(n = 1000, p = 5, seed = 7) {
  set.seed(seed)
  X <- cbind(1, matrix(rnorm(n * (p - 1), sd = 0.5), n))
  beta <- seq(0.5, -0.3, length.out = p)
  y <- rpois(n, exp(drop(X %*% beta)))
  list(
    name = sprintf("Poisson regression N = %d, P = %d", n, p),
    params = sprintf("b[%d]", seq_len(p)),
    tessel = function(sampler, iterations, ...) {
      b <- normal_node(rep(0, p), mu = 0, tau = 0.01)
      lambda <- log_linear_node(X, b)
      yy <- poisson_node(y, lambda = lambda, observed = TRUE)
      tessel_run(list(b = b, lambda = lambda, y = yy), sampler, iterations,
                 "b", ...)
    },
    jags = list(
      code = "model {
        for (i in 1:n) { y[i] ~ dpois(exp(inprod(X[i, ], b))) }
        for (j in 1:p) { b[j] ~ dnorm(0, 0.01) }
      }",
      data = list(y = y, X = X, n = n, p = p),
      inits = list(b = rep(0, p)),
      monitor = "b"),
    stan = list(
      code = "data { int n; int p; matrix[n, p] X; int<lower=0> y[n]; }
        parameters { vector[p] b; }
        model {
          b ~ normal(0, 10);
          y ~ poisson_log(X * b);
        }",
      data = list(n = n, p = p, X = X, y = y),
      init = list(b = rep(0, p)))
  )
}

# Poisson counts with a random intercept per group.
bench_poisson_re <- function(groups = 50, per = 10, seed = 8) {
  set.seed(seed)
  g <- rep(seq_len(groups), each = per)
  x <- rnorm(groups * per)
  u <- rnorm(groups, 0, 0.5)
  y <- rpois(groups * per, exp(0.3 + 0.4 * x + u[g]))
  X <- cbind(1, x)
  list(
    name = sprintf("Poisson random intercepts (%d groups x %d)", groups, per),
    params = c("b[1]", "b[2]", "tau_u"),
    tessel = function(sampler, iterations, ...) {
      b <- normal_node(c(0, 0), mu = 0, tau = 0.01)
      tau_u <- gamma_node(1, alpha = 0.01, beta = 0.01)
      u <- normal_node(rep(0, groups), mu = 0, tau = tau_u)
      lambda <- deterministic_node(~ exp(X %*% b + u[g]))
      yy <- poisson_node(y, lambda = lambda, observed = TRUE)
      tessel_run(list(b = b, tau_u = tau_u, u = u, lambda = lambda, y = yy),
                 sampler, iterations, c("b", "tau_u"), ...)
    },
    jags = list(
      code = "model {
        for (i in 1:n) { y[i] ~ dpois(exp(b[1] + b[2] * x[i] + u[g[i]])) }
        for (k in 1:K) { u[k] ~ dnorm(0, tau_u) }
        b[1] ~ dnorm(0, 0.01)
        b[2] ~ dnorm(0, 0.01)
        tau_u ~ dgamma(0.01, 0.01)
      }",
      data = list(y = y, x = x, g = g, n = length(y), K = groups),
      inits = list(b = c(0, 0), tau_u = 1, u = rep(0, groups)),
      monitor = c("b", "tau_u"))
  )
}

# Random-effects logistic regression of binomial counts: four coefficients
# and one effect per group.
bench_re_logistic <- function(groups = 21, seed = 4) {
  set.seed(seed)
  x1 <- rbinom(groups, 1, 0.5)
  x2 <- rbinom(groups, 1, 0.5)
  X <- cbind(1, x1, x2, x1 * x2)
  trials <- sample(20:60, groups, replace = TRUE)
  eff <- rnorm(groups, 0, 0.4)
  r <- rbinom(groups, trials, plogis(drop(X %*% c(-0.5, 0.1, 1.3, -0.8)) + eff))
  list(
    name = sprintf("random-effects logistic (%d groups, binomial counts)",
                   groups),
    params = c(sprintf("a[%d]", 1:4), "tau"),
    tessel = function(sampler, iterations, ...) {
      a <- normal_node(rep(0, 4), mu = 0, tau = 1e-6)
      tau <- gamma_node(1, alpha = 0.001, beta = 0.001)
      e <- normal_node(rep(0, groups), mu = 0, tau = tau)
      eta <- linear_node(X, a)
      pr <- deterministic_node(function(eta, e) 1 / (1 + exp(-(eta + e))),
                               eta, e)
      rr <- binomial_node(r, n = trials, p = pr, observed = TRUE)
      tessel_run(list(a = a, tau = tau, e = e, eta = eta, pr = pr, r = rr),
                 sampler, iterations, c("a", "tau"), ...)
    },
    jags = list(
      code = "model {
        for (i in 1:K) {
          r[i] ~ dbin(p[i], n[i])
          logit(p[i]) <- inprod(X[i, ], a) + e[i]
          e[i] ~ dnorm(0, tau)
        }
        for (j in 1:4) { a[j] ~ dnorm(0, 1.0E-6) }
        tau ~ dgamma(0.001, 0.001)
      }",
      data = list(r = r, n = trials, X = X, K = groups),
      inits = list(a = rep(0, 4), tau = 1, e = rep(0, groups)),
      monitor = c("a", "tau"))
  )
}

# Variance components: six batches of five, with a between-batch variance
# whose posterior reaches down to zero. The precisions' posteriors have
# tails too heavy for their means to settle, so the variances are compared.
bench_variance <- function(batches = 6, per = 5, seed = 5) {
  set.seed(seed)
  m <- rnorm(batches, 1500, 25)
  g <- rep(seq_len(batches), each = per)
  y <- m[g] + rnorm(batches * per, 0, 55)
  list(
    name = sprintf("variance components (%d batches x %d)", batches, per),
    params = c("theta", "var_b", "var_w"),
    derive = function(d) {
      d <- d[, c("theta", "tau_b", "tau_w"), drop = FALSE]
      d[, 2:3] <- 1 / d[, 2:3]
      colnames(d) <- c("theta", "var_b", "var_w")
      d
    },
    tessel = function(sampler, iterations, ...) {
      theta <- normal_node(mean(y), mu = 0, tau = 1e-10)
      tau_b <- gamma_node(1e-3, alpha = 0.001, beta = 0.001)
      tau_w <- gamma_node(1e-3, alpha = 0.001, beta = 0.001)
      mu <- normal_node(rep(mean(y), batches), mu = theta, tau = tau_b)
      mrow <- deterministic_node(~ mu[g])
      yy <- normal_node(y, mu = mrow, tau = tau_w, observed = TRUE)
      tessel_run(list(theta = theta, tau_b = tau_b, tau_w = tau_w, mu = mu,
                      mrow = mrow, y = yy), sampler, iterations,
                 c("theta", "tau_b", "tau_w"), ...)
    },
    jags = list(
      code = "model {
        for (i in 1:n) { y[i] ~ dnorm(mu[g[i]], tau_w) }
        for (k in 1:K) { mu[k] ~ dnorm(theta, tau_b) }
        theta ~ dnorm(0, 1.0E-10)
        tau_b ~ dgamma(0.001, 0.001)
        tau_w ~ dgamma(0.001, 0.001)
      }",
      data = list(y = y, g = g, n = length(y), K = batches),
      inits = list(theta = mean(y), tau_b = 1e-3, tau_w = 1e-3,
                   mu = rep(mean(y), batches)),
      monitor = c("theta", "tau_b", "tau_w"))
  )
}

# Random intercepts: groups x 10 observations. The intercepts are a
# one-column matrix node read through a grouped predictor, so the model
# needs no R-function node.
bench_random_intercept <- function(groups = 100, per = 10, seed = 6) {
  set.seed(seed)
  g <- rep(seq_len(groups), each = per)
  a <- rnorm(groups, 1, 0.5)
  y <- a[g] + rnorm(groups * per)
  list(
    name = sprintf("random intercepts (%d groups x %d)", groups, per),
    params = c("mu_a", "tau_a", "tau"),
    rows = groups * per,
    tessel = function(sampler, iterations, ...) {
      mu_a <- normal_node(0, mu = 0, tau = 1e-4)
      tau_a <- gamma_node(1, alpha = 0.01, beta = 0.01)
      tau <- gamma_node(1, alpha = 0.01, beta = 0.01)
      A <- normal_node(matrix(0, groups, 1), mu = mu_a, tau = tau_a)
      eta <- linear_grouped_node(matrix(1, groups * per, 1), A, g)
      yy <- normal_node(y, mu = eta, tau = tau, observed = TRUE)
      tessel_run(list(mu_a = mu_a, tau_a = tau_a, tau = tau, A = A,
                      eta = eta, y = yy), sampler, iterations,
                 c("mu_a", "tau_a", "tau"), ...)
    },
    jags = list(
      code = "model {
        for (i in 1:n) { y[i] ~ dnorm(a[g[i]], tau) }
        for (k in 1:K) { a[k] ~ dnorm(mu_a, tau_a) }
        mu_a ~ dnorm(0, 1.0E-4)
        tau_a ~ dgamma(0.01, 0.01)
        tau ~ dgamma(0.01, 0.01)
      }",
      data = list(y = y, g = g, n = length(y), K = groups),
      inits = list(mu_a = 0, tau_a = 1, tau = 1, a = rep(0, groups)),
      monitor = c("mu_a", "tau_a", "tau"))
  )
}

# Runs a tessel model with the given sampler. Iterations are the recorded
# draws; adaptation and burn-in are a fifth of them each, as for the peers.
tessel_run <- function(nodes, sampler, iterations, keep, thin = 1) {
  warm <- max(100, iterations %/% 5)
  args <- c(nodes, list(iterations = iterations * thin, burn = warm,
                        adapt = warm, thin = thin, progress = FALSE))
  if ("sampler" %in% names(formals(run_model))) args$sampler <- sampler
  else if (sampler != "joint") return(NULL)
  started <- proc.time()[["elapsed"]]
  fit <- do.call(run_model, args)
  seconds <- proc.time()[["elapsed"]] - started
  draws <- do.call(cbind, lapply(keep, function(name) {
    trace <- fit$traces[[name]]
    m <- matrix(as.numeric(trace), nrow = NROW(trace))
    colnames(m) <- if (is.null(dim(trace))) name else
      sprintf("%s[%d]", name, seq_len(ncol(m)))
    m
  }))
  list(draws = draws, seconds = seconds)
}

jags_run <- function(item, iterations) {
  warm <- max(100, iterations %/% 5)
  inits <- c(item$inits, list(.RNG.name = "base::Mersenne-Twister",
                              .RNG.seed = 1))
  started <- proc.time()[["elapsed"]]
  model <- rjags::jags.model(textConnection(item$code), data = item$data,
                             inits = inits, n.chains = 1, n.adapt = warm,
                             quiet = TRUE)
  update(model, warm, progress.bar = "none")
  samples <- rjags::coda.samples(model, item$monitor, n.iter = iterations,
                                 progress.bar = "none")
  seconds <- proc.time()[["elapsed"]] - started
  list(draws = as.matrix(samples[[1]]), seconds = seconds)
}

stan_run <- function(item, iterations) {
  compile_started <- proc.time()[["elapsed"]]
  model <- rstan::stan_model(model_code = item$code)
  compile <- proc.time()[["elapsed"]] - compile_started
  started <- proc.time()[["elapsed"]]
  fit <- rstan::sampling(model, data = item$data, chains = 1,
                         iter = 2 * iterations, warmup = iterations,
                         init = list(item$init), seed = 1, refresh = 0)
  seconds <- proc.time()[["elapsed"]] - started
  draws <- as.matrix(fit)
  draws <- draws[, colnames(draws) != "lp__", drop = FALSE]
  list(draws = draws, seconds = seconds, compile = compile)
}
