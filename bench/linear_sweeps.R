# Conjugate linear regressions by the sweep sampler: the cost of a sweep
# as the rows grow, and the fixed cost of a sweep on a small model.
#   regression: 10^3 and 10^5 rows x 50 coefficients (bench_linear's
#     model: b ~ N(0, 1e4), tau ~ Gamma(0.01, 0.01)), tessel beside
#     MCMCpack's MCMCregress on the same data and priors: min ESS/s of
#     whole runs and us per sweep (from two run lengths, so the set-up of
#     a run is not counted in it);
#   trees: Volume ~ Girth + Height written coefficient by coefficient (31
#     rows, 4 free scalars), beside JAGS with its glm module and Stan.
#   R_LIBS=<lib> Rscript bench/linear_sweeps.R [regression] [trees] [--quick]
suppressPackageStartupMessages({
  library(tessel)
  library(coda)
})
here <- local({
  args <- commandArgs(trailingOnly = FALSE)
  file <- sub("^--file=", "", args[grep("^--file=", args)])
  if (length(file) == 1) dirname(normalizePath(file)) else "bench"
})
source(file.path(here, "compare", "models.R"))
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
parts <- setdiff(args, "--quick")
if (length(parts) == 0) parts <- c("regression", "trees")
scale <- if (quick) 0.2 else 1

min_ess_s <- function(draws, seconds) {
  min(coda::effectiveSize(coda::mcmc(draws))) / seconds
}

# Seconds of one run_model() call, which makes no trace beyond `keep`.
timed_run <- function(nodes, iterations, keep = names(nodes)) {
  started <- proc.time()[["elapsed"]]
  fit <- do.call(run_model, c(nodes, list(iterations = iterations, burn = 0,
                                          adapt = 0, progress = FALSE)))
  list(fit = fit, seconds = proc.time()[["elapsed"]] - started)
}

# Microseconds per sweep: the difference of a long and a short run, so the
# run's fixed set-up (checks, plan, cross-products) is left out. make()
# makes the nodes afresh for each run.
us_per_sweep <- function(make, short, long) {
  timed_run(make(), short)  # first calls warm up
  a <- median(replicate(3, timed_run(make(), short)$seconds))
  b <- median(replicate(3, timed_run(make(), long)$seconds))
  1e6 * (b - a) / (long - short)
}

linear_nodes <- function(X, y) {
  p <- ncol(X)
  b <- normal_node(rep(0, p), mu = 0, tau = 1e-4)
  tau <- gamma_node(1, alpha = 0.01, beta = 0.01)
  mu <- linear_node(X, b)
  yy <- normal_node(y, mu = mu, tau = tau, observed = TRUE)
  list(b = b, tau = tau, mu = mu, y = yy)
}

regression <- function(n, p, iterations) {
  model <- bench_linear(n = n, p = p, seed = 3)
  X <- model$jags$data$X
  y <- model$jags$data$y
  set.seed(11)
  run <- model$tessel("auto", iterations)
  sweep <- us_per_sweep(function() linear_nodes(X, y), 1000, 5 * iterations)
  # the run's fixed cost: a run of one sweep
  setup <- timed_run(linear_nodes(X, y), 1)$seconds
  out <- data.frame(model = model$name, sampler = "tessel auto",
                    seconds = run$seconds,
                    min_ess_s = min_ess_s(run$draws, run$seconds),
                    us_per_sweep = sweep)
  if (requireNamespace("MCMCpack", quietly = TRUE)) {
    warm <- max(100, iterations %/% 5)
    started <- proc.time()[["elapsed"]]
    draws <- MCMCpack::MCMCregress(y ~ X - 1, data = list(y = y, X = X),
                                   burnin = 2 * warm, mcmc = iterations,
                                   b0 = 0, B0 = 1e-4, c0 = 0.02, d0 = 0.02,
                                   seed = 1)
    seconds <- proc.time()[["elapsed"]] - started
    # its draws are the variance: the precision's ESS is the same
    out <- rbind(out, data.frame(
      model = model$name, sampler = "MCMCregress", seconds = seconds,
      min_ess_s = min_ess_s(as.matrix(draws), seconds),
      us_per_sweep = 1e6 * seconds / (iterations + 2 * warm)))
    out$vs_mcmcregress <- out$min_ess_s / out$min_ess_s[2]
  }
  cat(sprintf("(a run of one sweep of the %d-row model: %.3f s)\n", n, setup))
  out
}

trees_data <- function() {
  d <- datasets::trees
  list(y = d$Volume, girth = d$Girth, height = d$Height, n = nrow(d))
}

trees_tessel <- function() {
  d <- trees_data()
  girth <- d$girth
  height <- d$height
  b0 <- normal_node(0, mu = 0, tau = 1e-6)
  b1 <- normal_node(0, mu = 0, tau = 1e-6)
  b2 <- normal_node(0, mu = 0, tau = 1e-6)
  tau <- gamma_node(1, alpha = 0.01, beta = 0.01)
  mu <- deterministic_node(~ b0 + b1 * girth + b2 * height)
  y <- normal_node(d$y, mu = mu, tau = tau, observed = TRUE)
  list(b0 = b0, b1 = b1, b2 = b2, tau = tau, mu = mu, y = y)
}

trees <- function(iterations) {
  nodes <- trees_tessel()
  keep <- c("b0", "b1", "b2", "tau")
  set.seed(11)
  warm <- max(100, iterations %/% 5)
  started <- proc.time()[["elapsed"]]
  fit <- do.call(run_model, c(nodes, list(iterations = iterations, burn = warm,
                                          adapt = warm, progress = FALSE)))
  seconds <- proc.time()[["elapsed"]] - started
  draws <- sapply(keep, function(k) as.numeric(fit$traces[[k]]))
  sweep <- us_per_sweep(trees_tessel, 20000 * scale, 200000 * scale)
  cat("plan:", paste(fit$updaters$node, fit$updaters$update, collapse = ", "),
      "\n")
  out <- data.frame(model = "trees", sampler = "tessel auto",
                    seconds = seconds, min_ess_s = min_ess_s(draws, seconds),
                    us_per_sweep = sweep)
  d <- trees_data()
  if (requireNamespace("rjags", quietly = TRUE)) {
    rjags::load.module("glm", quiet = TRUE)
    item <- list(code = "model {
        for (i in 1:n) { y[i] ~ dnorm(b0 + b1 * girth[i] + b2 * height[i], tau) }
        b0 ~ dnorm(0, 1.0E-6)
        b1 ~ dnorm(0, 1.0E-6)
        b2 ~ dnorm(0, 1.0E-6)
        tau ~ dgamma(0.01, 0.01)
      }", data = d, inits = list(b0 = 0, b1 = 0, b2 = 0, tau = 1),
      monitor = keep)
    run <- jags_run(item, iterations)
    out <- rbind(out, data.frame(
      model = "trees", sampler = "JAGS (glm)", seconds = run$seconds,
      min_ess_s = min_ess_s(run$draws[, keep], run$seconds),
      us_per_sweep = 1e6 * run$seconds / (iterations + 2 * warm)))
  }
  if (requireNamespace("rstan", quietly = TRUE)) {
    rstan::rstan_options(auto_write = TRUE)
    if (!nzchar(system.file("include", package = "BH"))) {
      rstan::rstan_options(boost_lib = "/usr/include")
    }
    item <- list(code = "data { int n; vector[n] y; vector[n] girth; vector[n] height; }
        parameters { real b0; real b1; real b2; real<lower=0> tau; }
        model {
          b0 ~ normal(0, 1000); b1 ~ normal(0, 1000); b2 ~ normal(0, 1000);
          tau ~ gamma(0.01, 0.01);
          y ~ normal(b0 + b1 * girth + b2 * height, 1 / sqrt(tau));
        }", data = d, init = list(b0 = 0, b1 = 0, b2 = 0, tau = 1))
    run <- stan_run(item, max(1000, iterations %/% 10))
    out <- rbind(out, data.frame(
      model = "trees", sampler = "Stan NUTS", seconds = run$seconds,
      min_ess_s = min_ess_s(run$draws[, keep], run$seconds),
      us_per_sweep = NA_real_))
  }
  out$vs_tessel <- out$min_ess_s[1] / out$min_ess_s
  out
}

if ("regression" %in% parts) {
  rows <- Sys.getenv("LINEAR_ROWS", "1000 100000")
  for (n in as.numeric(strsplit(rows, " ")[[1]])) {
    print(format(regression(n, 50, ceiling(5000 * scale)), digits = 3),
          row.names = FALSE)
  }
}
if ("trees" %in% parts) {
  print(format(trees(ceiling(20000 * scale)), digits = 3), row.names = FALSE)
}
