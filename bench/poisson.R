# Poisson models side by side: tessel's sweep ("auto"), its joint walk and
# JAGS on the same data and starting values; min and median ESS per second
# of whole runs, posterior means with their MCSE, and for the flat-prior
# regression glm(family = poisson) too.
#
#   R_LIBS=<lib> Rscript bench/poisson.R [regression] [effects] [--quick]
suppressPackageStartupMessages({
  library(tessel)
  library(coda)
})
source(file.path("bench", "compare", "models.R"))

bench_poisson_regression <- function(n = 1000, p = 5, seed = 21) {
  set.seed(seed)
  X <- cbind(1, matrix(rnorm(n * (p - 1), sd = 0.5), n))
  beta <- c(0.5, seq(-0.4, 0.4, length.out = p - 1))
  y <- rpois(n, exp(drop(X %*% beta)))
  list(
    name = sprintf("Poisson regression N = %d, P = %d", n, p),
    params = sprintf("b[%d]", seq_len(p)),
    glm = stats::glm(y ~ X - 1, family = poisson),
    tessel = function(sampler, iterations, ...) {
      b <- normal_node(rep(0, p), mu = 0, tau = 1e-6)
      lam <- log_linear_node(X, b)
      yy <- poisson_node(y, lambda = lam, observed = TRUE)
      tessel_run(list(b = b, lam = lam, y = yy), sampler, iterations, "b",
                 ...)
    },
    jags = list(
      code = "model {
        for (i in 1:n) { y[i] ~ dpois(exp(inprod(X[i, ], b))) }
        for (j in 1:p) { b[j] ~ dnorm(0, 1.0E-6) }
      }",
      data = list(y = y, X = X, n = n, p = p),
      inits = list(b = rep(0, p)),
      monitor = "b")
  )
}

# 50 groups x 10: log-rate X b + u[group], u ~ N(0, 1 / tau_u).
bench_poisson_effects <- function(groups = 50, each = 10, p = 3, seed = 22) {
  set.seed(seed)
  n <- groups * each
  g <- rep(seq_len(groups), each = each)
  X <- cbind(1, matrix(rnorm(n * (p - 1), sd = 0.5), n))
  Z <- outer(g, seq_len(groups), "==") * 1
  u_true <- rnorm(groups, 0, 0.5)
  y <- rpois(n, exp(drop(X %*% c(0.3, 0.4, -0.3)) + u_true[g]))
  list(
    name = sprintf("Poisson random effects, %d groups x %d", groups, each),
    params = c(sprintf("b[%d]", seq_len(p)), "tau_u", "u[1]", "u[2]"),
    tessel = function(sampler, iterations, ...) {
      b <- normal_node(rep(0, p), mu = 0, tau = 1e-4)
      tau_u <- gamma_node(1, alpha = 1, beta = 0.1)
      u <- normal_node(rep(0, groups), mu = 0, tau = tau_u)
      xb <- linear_node(X, b)
      lam <- log_linear_node(Z, u, offset = xb)
      yy <- poisson_node(y, lambda = lam, observed = TRUE)
      run <- tessel_run(list(b = b, tau_u = tau_u, u = u, xb = xb,
                             lam = lam, y = yy), sampler, iterations,
                        c("b", "tau_u", "u"), ...)
      if (!is.null(run)) run$draws <- run$draws[, 1:(p + 3), drop = FALSE]
      run
    },
    jags = list(
      code = "model {
        for (i in 1:n) {
          y[i] ~ dpois(exp(inprod(X[i, ], b) + u[g[i]]))
        }
        for (k in 1:K) { u[k] ~ dnorm(0, tau_u) }
        for (j in 1:p) { b[j] ~ dnorm(0, 1.0E-4) }
        tau_u ~ dgamma(1, 0.1)
      }",
      data = list(y = y, X = X, g = g, n = n, p = p, K = groups),
      inits = list(b = rep(0, p), u = rep(0, groups), tau_u = 1),
      monitor = c("b", "tau_u", "u[1:2]"))
  )
}

args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
scale <- if (quick) 0.1 else 1
plan <- list(
  regression = list(make = bench_poisson_regression, auto = 5000,
                    joint = 50000, jags = 5000),
  effects = list(make = bench_poisson_effects, auto = 10000, joint = 100000,
                 jags = 10000)
)
chosen <- setdiff(args, "--quick")
if (length(chosen) > 0) plan <- plan[chosen]

for (key in names(plan)) {
  entry <- plan[[key]]
  model <- entry$make()
  cat(sprintf("\n== %s\n", model$name))
  results <- list()
  for (sampler in c("auto", "joint")) {
    set.seed(11)
    results[[paste("tessel", sampler)]] <-
      model$tessel(sampler, ceiling(entry[[sampler]] * scale))
  }
  results$JAGS <- jags_run(model$jags, ceiling(entry$jags * scale))
  eff <- lapply(results, function(run) {
    d <- run$draws[, model$params, drop = FALSE]
    ess <- coda::effectiveSize(coda::mcmc(d))
    list(min = min(ess) / run$seconds, median = median(ess) / run$seconds,
         seconds = run$seconds, mean = colMeans(d),
         se = apply(d, 2, sd) / sqrt(pmax(ess, 1)))
  })
  table <- data.frame(
    sampler = names(eff),
    seconds = vapply(eff, `[[`, numeric(1), "seconds"),
    min_ess_s = vapply(eff, `[[`, numeric(1), "min"),
    median_ess_s = vapply(eff, `[[`, numeric(1), "median"),
    row.names = NULL)
  table$min_vs_jags <- table$min_ess_s / eff$JAGS$min
  print(format(table, digits = 3), row.names = FALSE)
  shown <- sapply(eff, function(e) sprintf("%.4g (%.2g)", e$mean, e$se))
  rownames(shown) <- model$params
  if (!is.null(model$glm)) {
    shown <- cbind(shown, glm = sprintf("%.4g (%.2g)", coef(model$glm),
                                        sqrt(diag(vcov(model$glm)))))
  }
  cat("posterior means (MCSE; for glm, the standard error):\n")
  print(noquote(shown))
  z <- function(a, b) {
    (eff[[a]]$mean - eff[[b]]$mean) / sqrt(eff[[a]]$se^2 + eff[[b]]$se^2)
  }
  cat(sprintf("max |auto - JAGS| in combined MCSE: %.2f\n",
              max(abs(z("tessel auto", "JAGS")))))
  if (!is.null(model$glm)) {
    # flat prior: the posterior mean is near the MLE, up to skewness
    d <- (eff[["tessel auto"]]$mean - coef(model$glm)) /
      eff[["tessel auto"]]$se
    cat(sprintf("max |auto - glm| in auto's MCSE: %.2f\n", max(abs(d))))
  }
  ups <- results[["tessel auto"]]$updaters
}
