# Coefficients written one by one (~ b1 + b2 * height, heights near 66):
# min effective draws per second over four chains of tessel's default
# sampler, beside JAGS with its glm module on the same model, priors and
# data (posteriordb's earnings, read from ../shared/data beside the
# project; skipped when absent).
#   R_LIBS=<lib> Rscript bench/coefficient_blocks.R
library(tessel)
args <- commandArgs(FALSE)
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", args, value = TRUE))))
path <- file.path(here, "..", "..", "shared", "data", "posteriordb", "earnings.rds")
if (!file.exists(path)) {
  cat("earnings.rds not found beside the project: skipped\n")
  quit(save = "no")
}
data <- readRDS(path)
height <- data$height
iterations <- 5000
b1 <- normal_node(0, mu = 0, tau = 1e-14)
b2 <- normal_node(0, mu = 0, tau = 1e-14)
tau <- gamma_node(1e-9, alpha = 1e-3, beta = 1e-3)
mu <- deterministic_node(~ b1 + b2 * height)
earn <- normal_node(data$earn, mu = mu, tau = tau, observed = TRUE)
set.seed(1)
started <- proc.time()[["elapsed"]]
fit <- run_model(b1, b2, tau, mu, earn, iterations = iterations, burn = 500,
                 adapt = 500, chains = 4)
seconds <- proc.time()[["elapsed"]] - started
s <- summary(fit, nodes = c("b1", "b2"))
cat(sprintf("tessel: %s; min ess %.0f of %d, max rhat %.3f, %.2f s, min ess/s %.0f\n",
            paste(fit$updaters$update, collapse = " "), min(s$ess),
            4 * iterations, max(s$rhat), seconds, min(s$ess) / seconds))
if (requireNamespace("rjags", quietly = TRUE)) {
  rjags::load.module("glm", quiet = TRUE)
  started <- proc.time()[["elapsed"]]
  model <- rjags::jags.model(textConnection("model {
      for (i in 1:n) { earn[i] ~ dnorm(b1 + b2 * height[i], tau) }
      b1 ~ dnorm(0, 1.0E-14)
      b2 ~ dnorm(0, 1.0E-14)
      tau ~ dgamma(1.0E-3, 1.0E-3)
    }"), data = list(earn = data$earn, height = height, n = length(height)),
    n.chains = 4, quiet = TRUE, n.adapt = 500,
    inits = lapply(1:4, function(k) list(.RNG.name = "base::Mersenne-Twister",
                                         .RNG.seed = k)))
  update(model, 500, progress.bar = "none")
  draws <- rjags::coda.samples(model, c("b1", "b2"), iterations,
                               progress.bar = "none")
  seconds <- proc.time()[["elapsed"]] - started
  ess <- coda::effectiveSize(draws)
  cat(sprintf("JAGS (glm module): min ess %.0f, %.2f s, min ess/s %.0f\n",
              min(ess), seconds, min(ess) / seconds))
}
