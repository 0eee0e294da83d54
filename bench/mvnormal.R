# Correlated random effects: sleepstudy's Reaction ~ (1 + Days | Subject)
# written as rows of a multivariate normal node under a grouped predictor
# (normal prior on their mean, Wishart on their precision, gamma on the
# residual precision), min effective draws per second of whole runs beside
# JAGS (glm module) and Stan on the same data, priors and starting values;
# then time per sweep per observation of the rows' model at 100 and 1,000
# groups.
#   R_LIBS=<lib> Rscript bench/mvnormal.R [iterations]
library(tessel)
args <- commandArgs(FALSE)
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", args,
                                                       value = TRUE))))
source(file.path(here, "compare", "models.R"))
given <- commandArgs(TRUE)
iterations <- if (length(given) > 0) as.integer(given[1]) else 20000

d <- lme4::sleepstudy
y <- d$Reaction
x <- d$Days
g <- as.integer(d$Subject)
K <- max(g)
R <- diag(c(500, 25))
start_B <- matrix(c(250, 10), K, 2, byrow = TRUE)
params <- c("mu_B[1]", "mu_B[2]", "Omega[1,1]", "Omega[2,1]", "Omega[2,2]",
            "tau_y")

sleep_tessel <- function(iterations) {
  mu_B <- normal_node(c(250, 10), mu = 0, tau = 1e-6)
  Omega <- wishart_node(diag(2) / 100, R = R, df = 3)
  B <- mvnormal_node(start_B, mu = mu_B, tau = Omega)
  eta <- linear_grouped_node(cbind(1, x), B, d$Subject)
  tau_y <- gamma_node(1 / 600, alpha = 1e-3, beta = 1e-3)
  yy <- normal_node(y, mu = eta, tau = tau_y, observed = TRUE)
  run <- tessel_run(list(mu_B = mu_B, Omega = Omega, B = B, eta = eta,
                         tau_y = tau_y, y = yy), "auto", iterations,
                    c("mu_B", "Omega", "tau_y"))
  plan <- sweep_plan(mu_B, Omega, B, eta, tau_y, yy)
  colnames(run$draws) <- c("mu_B[1]", "mu_B[2]", "Omega[1,1]", "Omega[2,1]",
                           "Omega[1,2]", "Omega[2,2]", "tau_y")
  run$plan <- paste(plan$node, plan$update, sep = ": ", collapse = ", ")
  run
}

jags_item <- list(
  code = "model {
    for (i in 1:n) { y[i] ~ dnorm(B[g[i], 1] + B[g[i], 2] * x[i], tau_y) }
    for (k in 1:K) { B[k, 1:2] ~ dmnorm(mu_B, Omega) }
    mu_B[1] ~ dnorm(0, 1.0E-6)
    mu_B[2] ~ dnorm(0, 1.0E-6)
    Omega ~ dwish(R, 3)
    tau_y ~ dgamma(1.0E-3, 1.0E-3)
  }",
  data = list(y = y, x = x, g = g, n = length(y), K = K, R = R),
  inits = list(mu_B = c(250, 10), Omega = diag(2) / 100, B = start_B,
               tau_y = 1 / 600),
  monitor = c("mu_B", "Omega", "tau_y"))

stan_item <- list(
  code = "data { int n; int K; int g[n]; vector[n] x; vector[n] y;
                 matrix[2, 2] S; }
    parameters { vector[2] mu_B; cov_matrix[2] Omega; vector[2] B[K];
                 real<lower=0> tau_y; }
    model {
      vector[n] eta;
      mu_B ~ normal(0, 1000);
      Omega ~ wishart(3, S);
      for (k in 1:K) B[k] ~ multi_normal_prec(mu_B, Omega);
      tau_y ~ gamma(1e-3, 1e-3);
      for (i in 1:n) eta[i] = B[g[i], 1] + B[g[i], 2] * x[i];
      y ~ normal(eta, 1 / sqrt(tau_y));
    }",
  data = list(y = y, x = x, g = g, n = length(y), K = K, S = solve(R)),
  init = list(mu_B = c(250, 10), Omega = diag(2) / 100,
              B = lapply(seq_len(K), function(k) c(250, 10)),
              tau_y = 1 / 600))

min_ess <- function(draws) {
  min(coda::effectiveSize(coda::mcmc(draws[, params, drop = FALSE])))
}

set.seed(1)
runs <- list(tessel = sleep_tessel(iterations))
if (requireNamespace("rjags", quietly = TRUE)) {
  rjags::load.module("glm", quiet = TRUE)
  runs$jags <- jags_run(jags_item, iterations)
}
if (requireNamespace("rstan", quietly = TRUE)) {
  rstan::rstan_options(auto_write = TRUE)
  # Debian's BH ships no headers: name the system's Boost.
  if (!nzchar(system.file("include", package = "BH"))) {
    rstan::rstan_options(boost_lib = "/usr/include")
  }
  stan <- stan_run(stan_item, iterations)
  colnames(stan$draws) <- sub("^Omega\\[(\\d),(\\d)\\]$", "Omega[\\1,\\2]",
                              colnames(stan$draws))
  runs$stan <- stan
}
cat(sprintf("sleepstudy (%d subjects, %d rows), %d draws each; tessel plan: %s\n",
            K, length(y), iterations, runs$tessel$plan))
rate <- c()
for (name in names(runs)) {
  r <- runs[[name]]
  e <- min_ess(r$draws)
  rate[name] <- e / r$seconds
  cat(sprintf("  %-7s min ess %7.0f  %6.2f s  min ess/s %8.0f\n", name, e,
              r$seconds, rate[name]))
}
for (peer in setdiff(names(runs), "tessel")) {
  cat(sprintf("  tessel / %s min ess/s: %.1fx\n", peer,
              rate[["tessel"]] / rate[[peer]]))
}
if (!is.null(runs$jags)) {
  a <- runs$tessel$draws[, params]
  b <- runs$jags$draws[, params]
  mcse <- function(m) apply(m, 2, sd) / sqrt(coda::effectiveSize(coda::mcmc(m)))
  z <- (colMeans(a) - colMeans(b)) / sqrt(mcse(a)^2 + mcse(b)^2)
  cat("  tessel vs JAGS means, in combined MC standard errors:\n")
  print(round(rbind(tessel = colMeans(a), jags = colMeans(b), z = z), 4))
}

# Rows of a G x 2 model, 10 observations a group: the cost of a sweep per
# observation should not grow with G.
per_obs <- function(groups, per = 10, sweeps = 2000, seed = 9) {
  set.seed(seed)
  gg <- rep(seq_len(groups), each = per)
  xx <- rnorm(groups * per)
  b <- cbind(rnorm(groups, 1, 1), rnorm(groups, -1, 0.5))
  yv <- b[gg, 1] + b[gg, 2] * xx + rnorm(groups * per)
  m <- normal_node(c(0, 0), mu = 0, tau = 1e-4)
  W <- wishart_node(diag(2), R = diag(2), df = 3)
  Bn <- mvnormal_node(matrix(0, groups, 2), mu = m, tau = W)
  e <- linear_grouped_node(cbind(1, xx), Bn, gg)
  t <- gamma_node(1, alpha = 1e-3, beta = 1e-3)
  obs <- normal_node(yv, mu = e, tau = t, observed = TRUE)
  started <- proc.time()[["elapsed"]]
  run_model(m, W, Bn, e, t, obs, iterations = sweeps, burn = 0, adapt = 0,
            progress = FALSE, monitor = "m")
  seconds <- proc.time()[["elapsed"]] - started
  1e6 * seconds / sweeps / (groups * per)
}
small <- per_obs(100, sweeps = 20000)
large <- per_obs(1000, sweeps = 2000)
cat(sprintf("rows of G x 2, 10 obs a group: %.3f us a sweep per observation at 100 groups, %.3f at 1,000 (ratio %.2f)\n",
            small, large, large / small))
