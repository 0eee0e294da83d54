# Two-component normal mixtures written as users write them (~ mu_k[z],
# ~ tau_k[z], a Dirichlet on the weights): min effective draws per second
# of the components' means, precisions and weights, whole runs, one
# process, same data and priors.
#  * the faithful eruptions (272 points) beside JAGS with its glm module,
#    which also draws every indicator; means compared within 4 combined MC
#    standard errors;
#  * 1,000 simulated points beside Stan, which sums the indicators out.
#   R_LIBS=<lib> Rscript bench/mixture.R [iterations]
library(tessel)
args <- commandArgs(FALSE)
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", args,
                                                           value = TRUE))))
source(file.path(here, "compare", "models.R"))
extra <- commandArgs(TRUE)
iterations <- if (length(extra) > 0) as.integer(extra[1]) else 10000L
params <- c("mu_k[1]", "mu_k[2]", "tau_k[1]", "tau_k[2]", "w[1]", "w[2]")

mixture_tessel <- function(y_data, start_z, start_mu) {
  w <- dirichlet_node(c(0.5, 0.5), alpha = c(1, 1))
  mu_k <- normal_node(start_mu, mu = 3, tau = 0.1)
  tau_k <- gamma_node(c(1, 1), alpha = 1, beta = 1)
  z <- categorical_node(start_z, p = w)
  m_z <- deterministic_node(~ mu_k[z])
  t_z <- deterministic_node(~ tau_k[z])
  y <- normal_node(y_data, mu = m_z, tau = t_z, observed = TRUE)
  set.seed(1)
  run <- tessel_run(list(w = w, mu_k = mu_k, tau_k = tau_k, z = z, m_z = m_z,
                         t_z = t_z, y = y), "auto", iterations,
                    c("mu_k", "tau_k", "w"))
  run
}

jags_item <- function(y_data, start_z, start_mu) {
  list(code = "model {
      for (i in 1:N) { z[i] ~ dcat(w); y[i] ~ dnorm(mu[z[i]], tau[z[i]]) }
      w ~ ddirch(c(1, 1))
      for (k in 1:2) { mu[k] ~ dnorm(3, 0.1); tau[k] ~ dgamma(1, 1) }
    }",
    data = list(y = y_data, N = length(y_data)),
    inits = list(mu = start_mu, tau = c(1, 1), z = start_z),
    monitor = c("mu", "tau", "w"))
}

stan_item <- function(y_data, start_mu) {
  list(code = "data { int N; vector[N] y; }
      parameters { simplex[2] w; vector[2] mu; vector<lower=0>[2] tau; }
      model {
        mu ~ normal(3, 1 / sqrt(0.1));
        tau ~ gamma(1, 1);
        for (i in 1:N)
          target += log_mix(w[1], normal_lpdf(y[i] | mu[1], 1 / sqrt(tau[1])),
                            normal_lpdf(y[i] | mu[2], 1 / sqrt(tau[2])));
      }",
    data = list(N = length(y_data), y = y_data),
    init = list(w = c(0.5, 0.5), mu = start_mu, tau = c(1, 1)))
}

# The peers' names for the same parameters.
as_ours <- function(draws) {
  colnames(draws) <- sub("^tau\\[", "tau_k[", sub("^mu\\[", "mu_k[",
                                                   colnames(draws)))
  draws[, params, drop = FALSE]
}

report <- function(label, run) {
  ess <- coda::effectiveSize(coda::mcmc(run$draws))
  cat(sprintf("  %-22s min ess %6.0f of %d  %7.2f s  min ess/s %8.1f\n",
              label, min(ess), nrow(run$draws), run$seconds,
              min(ess) / run$seconds))
  list(ess = ess, rate = min(ess) / run$seconds,
       mean = colMeans(run$draws),
       mcse = apply(run$draws, 2, sd) / sqrt(ess))
}

agreement <- function(a, b) {
  z <- abs(a$mean - b$mean) / sqrt(a$mcse^2 + b$mcse^2)
  cat(sprintf("  largest gap in means: %.2f combined MC standard errors (%s)\n",
              max(z), names(z)[which.max(z)]))
}

cat("faithful eruptions, two components (272 points)\n")
y_f <- datasets::faithful$eruptions
z_f <- ifelse(y_f < 3, 1, 2)
ours <- report("tessel", mixture_tessel(y_f, z_f, c(2, 4)))
if (requireNamespace("rjags", quietly = TRUE)) {
  rjags::load.module("glm", quiet = TRUE)
  run <- jags_run(jags_item(y_f, z_f, c(2, 4)), iterations)
  run$draws <- as_ours(run$draws)
  theirs <- report("JAGS (glm module)", run)
  cat(sprintf("  tessel / JAGS: %.2f\n", ours$rate / theirs$rate))
  agreement(ours, theirs)
}

cat("simulated, two components (1,000 points)\n")
set.seed(20)
y_s <- c(rnorm(300, 0, 1), rnorm(700, 4, 0.7))
z_s <- ifelse(y_s < 2, 1, 2)
ours <- report("tessel", mixture_tessel(y_s, z_s, c(1, 3)))
if (requireNamespace("rstan", quietly = TRUE)) {
  # Debian's BH ships no headers: Stan is pointed at the system's Boost.
  if (!nzchar(system.file("include", package = "BH"))) {
    rstan::rstan_options(boost_lib = "/usr/include")
  }
  run <- suppressWarnings(stan_run(stan_item(y_s, c(1, 3)), iterations))
  run$draws <- as_ours(run$draws)
  theirs <- report("Stan (summed out)", run)
  cat(sprintf("  tessel / Stan: %.2f\n", ours$rate / theirs$rate))
  agreement(ours, theirs)
}
