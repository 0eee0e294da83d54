# Count regressions side by side: tessel's default sweep, JAGS with its glm
# module, Stan's NUTS and MCMCpack's MCMCpoisson, on the same data and
# priors; min ESS per second of whole runs (adaptation and burn-in
# included, Stan's compilation kept apart), with the posterior means.
#
#   R_LIBS=<lib> Rscript bench/counts.R [insurance] [big] [small] [quine] [--quick]
#
# insurance: MASS::Insurance, Claims with offset log(Holders), 10
#   coefficients (64 rows); big: simulated, 10,000 rows x 10; small:
#   simulated, 1,000 rows x 5 (also against MCMCpoisson); quine: negative
#   binomial with free size on MASS::quine.
suppressPackageStartupMessages({
  library(tessel)
  library(coda)
})
source(file.path("bench", "compare", "models.R"))

have <- function(pkg) requireNamespace(pkg, quietly = TRUE)
if (have("rjags")) rjags::load.module("glm", quiet = TRUE)
if (have("rstan")) {
  rstan::rstan_options(auto_write = TRUE)
  if (!nzchar(system.file("include", package = "BH"))) {
    rstan::rstan_options(boost_lib = "/usr/include")
  }
}

# A Poisson regression with log rate X b + offset and b ~ N(0, 1 / tau0).
poisson_model <- function(name, X, y, offset, tau0) {
  n <- nrow(X)
  p <- ncol(X)
  list(
    name = name, X = X, y = y, offset = offset, tau0 = tau0,
    params = sprintf("b[%d]", seq_len(p)),
    tessel = function(iterations) {
      b <- normal_node(rep(0, p), mu = 0, tau = tau0)
      lam <- log_linear_node(X, b, offset = offset)
      yy <- poisson_node(y, lambda = lam, observed = TRUE)
      tessel_run(list(b = b, lam = lam, y = yy), "auto", iterations, "b")
    },
    # the log link written as JAGS's glm module recognises it (without an
    # offset term where there is none)
    jags = list(
      code = sprintf("model {
        for (i in 1:n) {
          log(mu[i]) <- inprod(X[i, ], b)%s
          y[i] ~ dpois(mu[i])
        }
        for (j in 1:p) { b[j] ~ dnorm(0, tau0) }
      }", if (any(offset != 0)) " + off[i]" else ""),
      data = c(list(y = y, X = X, n = n, p = p, tau0 = tau0),
               if (any(offset != 0)) list(off = offset)),
      inits = list(b = rep(0, p)),
      monitor = "b"),
    stan = list(
      code = "data { int n; int p; matrix[n, p] X; vector[n] off;
                     int<lower=0> y[n]; real sd0; }
        parameters { vector[p] b; }
        model {
          b ~ normal(0, sd0);
          y ~ poisson_log(X * b + off);
        }",
      data = list(n = n, p = p, X = X, off = offset, y = y,
                  sd0 = 1 / sqrt(tau0)),
      init = list(b = rep(0, p)))
  )
}

insurance_model <- function() {
  data(Insurance, package = "MASS", envir = environment())
  X <- model.matrix(~ District + Group + Age, data = Insurance)
  poisson_model("Insurance, Poisson with offset log(Holders) (64 x 10)", X,
                Insurance$Claims, log(Insurance$Holders), 1e-4)
}

simulated_model <- function(n, p, seed) {
  set.seed(seed)
  X <- cbind(1, matrix(rnorm(n * (p - 1), sd = 0.5), n))
  beta <- c(0.5, seq(-0.4, 0.4, length.out = p - 1))
  y <- rpois(n, exp(drop(X %*% beta)))
  m <- poisson_model(sprintf("simulated Poisson regression, %d x %d", n, p),
                     X, y, rep(0, n), 1e-4)
  m
}

quine_model <- function() {
  data(quine, package = "MASS", envir = environment())
  X <- model.matrix(~ Eth + Sex + Age + Lrn, data = quine)
  y <- quine$Days
  n <- nrow(X)
  p <- ncol(X)
  list(
    name = "quine, negative binomial with free size (146 x 7)",
    params = c(sprintf("b[%d]", seq_len(p)), "phi"),
    tessel = function(iterations) {
      b <- normal_node(rep(0, p), mu = 0, tau = 1e-4)
      phi <- gamma_node(1, alpha = 0.01, beta = 0.01)
      mu <- log_linear_node(X, b)
      yy <- negbin_node(y, mu = mu, size = phi, observed = TRUE)
      tessel_run(list(b = b, phi = phi, mu = mu, y = yy), "auto",
                 iterations, c("b", "phi"))
    },
    jags = list(
      code = "model {
        for (i in 1:n) {
          log(mu[i]) <- inprod(X[i, ], b)
          p[i] <- phi / (phi + mu[i])
          y[i] ~ dnegbin(p[i], phi)
        }
        for (j in 1:P) { b[j] ~ dnorm(0, 1.0E-4) }
        phi ~ dgamma(0.01, 0.01)
      }",
      data = list(y = y, X = X, n = n, P = p),
      inits = list(b = rep(0, p), phi = 1),
      monitor = c("b", "phi")),
    stan = list(
      code = "data { int n; int p; matrix[n, p] X; int<lower=0> y[n]; }
        parameters { vector[p] b; real<lower=0> phi; }
        model {
          b ~ normal(0, 100);
          phi ~ gamma(0.01, 0.01);
          y ~ neg_binomial_2_log(X * b, phi);
        }",
      data = list(n = n, p = p, X = X, y = y),
      init = list(b = rep(0, p), phi = 1))
  )
}

# MCMCpoisson with the same prior (b0 mean, B0 precision) and its default
# tuning; burn-in a fifth of the draws, as for the others.
mcmcpoisson_run <- function(model, iterations) {
  X <- model$X
  off <- model$offset
  y <- model$y
  started <- proc.time()[["elapsed"]]
  fit <- if (all(off == 0)) {
    MCMCpack::MCMCpoisson(y ~ X - 1, burnin = iterations %/% 5,
                          mcmc = iterations, b0 = 0, B0 = model$tau0,
                          verbose = 0, seed = 1)
  } else {
    MCMCpack::MCMCpoisson(y ~ X - 1 + offset(off), burnin = iterations %/% 5,
                          mcmc = iterations, b0 = 0, B0 = model$tau0,
                          verbose = 0, seed = 1)
  }
  seconds <- proc.time()[["elapsed"]] - started
  draws <- as.matrix(fit)
  colnames(draws) <- model$params
  list(draws = draws, seconds = seconds)
}

efficiency <- function(run, params) {
  draws <- run$draws[, params, drop = FALSE]
  ess <- coda::effectiveSize(coda::mcmc(draws))
  list(min = min(ess) / run$seconds, seconds = run$seconds,
       min_ess = min(ess), mean = colMeans(draws),
       se = apply(draws, 2, sd) / sqrt(pmax(ess, 1)))
}

args <- commandArgs(trailingOnly = TRUE)
scale <- if ("--quick" %in% args) 0.1 else 1
plan <- list(
  insurance = list(make = insurance_model, tessel = 20000, jags = 5000,
                   stan = 2000),
  big = list(make = function() simulated_model(10000, 10, 31), tessel = 5000,
             jags = 1000, stan = 1000),
  small = list(make = function() simulated_model(1000, 5, 32),
               tessel = 20000, jags = 5000, stan = 2000, mcmcpack = 20000),
  quine = list(make = quine_model, tessel = 10000, jags = 5000, stan = 2000)
)
chosen <- setdiff(args, "--quick")
if (length(chosen) > 0) plan <- plan[intersect(chosen, names(plan))]

for (key in names(plan)) {
  entry <- plan[[key]]
  model <- entry$make()
  cat(sprintf("\n== %s\n", model$name))
  results <- list()
  set.seed(11)
  results$tessel <- model$tessel(ceiling(entry$tessel * scale))
  if (have("rjags")) {
    results[["JAGS (glm)"]] <- jags_run(model$jags,
                                        ceiling(entry$jags * scale))
  }
  if (have("rstan")) {
    run <- stan_run(model$stan, ceiling(entry$stan * scale))
    cat(sprintf("(Stan compile %.1f s, not counted)\n", run$compile))
    results[["Stan NUTS"]] <- run
  }
  if (!is.null(entry$mcmcpack) && have("MCMCpack")) {
    results$MCMCpoisson <- mcmcpoisson_run(model,
                                           ceiling(entry$mcmcpack * scale))
  }
  eff <- lapply(results, efficiency, params = model$params)
  mine <- eff$tessel$min
  table <- data.frame(
    sampler = names(eff),
    seconds = vapply(eff, `[[`, numeric(1), "seconds"),
    min_ess = vapply(eff, `[[`, numeric(1), "min_ess"),
    min_ess_s = vapply(eff, `[[`, numeric(1), "min"),
    tessel_vs = mine / vapply(eff, `[[`, numeric(1), "min"),
    row.names = NULL)
  print(format(table, digits = 3), row.names = FALSE)
  cat("posterior means (MCSE in parentheses):\n")
  shown <- sapply(eff, function(e) sprintf("%.4g (%.2g)", e$mean, e$se))
  rownames(shown) <- model$params
  print(noquote(shown))
}
