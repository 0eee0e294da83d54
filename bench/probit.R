# Probit regressions, ~ pnorm(X %*% b): min effective draws per second of
# tessel's default sampler beside JAGS with its glm module and Stan
# (sampling time only), whole runs of one chain each, same data, priors and
# draws, side by side in one process. birthwt (MASS, 189 rows, 11
# coefficients, the usual predictors) and a simulated 2,000 x 6 regression.
#   R_LIBS=<lib> Rscript bench/probit.R [iterations]
library(tessel)
args <- commandArgs(FALSE)
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", args,
                                                          value = TRUE))))
source(file.path(here, "compare", "models.R"))
iterations <- as.integer(commandArgs(TRUE)[1])
if (is.na(iterations)) iterations <- 10000L

probit_item <- function(name, X, y) {
  n <- nrow(X)
  p <- ncol(X)
  list(
    name = name,
    tessel = function(iterations) {
      b <- normal_node(rep(0, p), mu = 0, tau = 0.01)
      pr <- deterministic_node(~ pnorm(X %*% b))
      yy <- bernoulli_node(y, p = pr, observed = TRUE)
      tessel_run(list(b = b, pr = pr, y = yy), "auto", iterations, "b")
    },
    jags = list(
      code = "model {
        for (i in 1:n) { y[i] ~ dbern(phi(inprod(X[i, ], b))) }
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
          y ~ bernoulli(Phi(X * b));
        }",
      data = list(n = n, p = p, X = X, y = y),
      init = list(b = rep(0, p))))
}

bw <- MASS::birthwt
bw$race <- factor(bw$race)
X_bw <- model.matrix(~ age + lwt + race + smoke + ptl + ht + ui + ftv,
                     data = bw)
set.seed(11)
X_sim <- cbind(1, matrix(rnorm(2000 * 5), 2000))
y_sim <- rbinom(2000, 1, pnorm(drop(X_sim %*% c(-0.3, 0.5, -0.5, 0.25, 0, 1))))
items <- list(probit_item("birthwt probit (189 x 11)", X_bw, bw$low),
              probit_item("simulated probit (2000 x 6)", X_sim, y_sim))

min_ess <- function(run) min(coda::effectiveSize(run$draws))
have_jags <- requireNamespace("rjags", quietly = TRUE)
have_stan <- requireNamespace("rstan", quietly = TRUE)
if (have_jags) rjags::load.module("glm", quiet = TRUE)
if (have_stan) {
  rstan::rstan_options(auto_write = TRUE)
  # Debian's BH ships no headers: name the system's Boost (as compare/run.R)
  if (!nzchar(system.file("include", package = "BH"))) {
    rstan::rstan_options(boost_lib = "/usr/include")
  }
}
for (item in items) {
  set.seed(1)
  ours <- item$tessel(iterations)
  rate <- min_ess(ours) / ours$seconds
  cat(sprintf("%s\n  tessel: min ess %.0f of %d, %.2f s, min ess/s %.0f\n",
              item$name, min_ess(ours), iterations, ours$seconds, rate))
  if (have_jags) {
    jags <- jags_run(item$jags, iterations)
    jr <- min_ess(jags) / jags$seconds
    cat(sprintf("  JAGS (glm module): min ess %.0f, %.2f s, min ess/s %.0f; tessel / JAGS %.2f\n",
                min_ess(jags), jags$seconds, jr, rate / jr))
  }
  if (have_stan) {
    stan <- suppressWarnings(stan_run(item$stan, iterations))
    sr <- min_ess(stan) / stan$seconds
    cat(sprintf("  Stan: min ess %.0f, %.2f s sampling, min ess/s %.0f; tessel / Stan %.2f\n",
                min_ess(stan), stan$seconds, sr, rate / sr))
  }
}
