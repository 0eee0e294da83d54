# Missing responses: airquality's Ozone ~ Solar.R + Wind + Temp (predictors
# standardised; the 7 rows without Solar.R dropped, so 35 of the 146 Ozone
# values are missing), normal priors on the coefficients and a gamma prior
# on the precision. tessel's default sampler (exact coefficient and
# precision draws, the missing values drawn every sweep) beside JAGS with
# its glm module, which imputes the missing values itself: min effective
# draws per second over b and tau, whole runs of four chains in this
# process, and the posterior means of both (coefficients, precision and
# imputed values) compared in combined Monte Carlo standard errors. The
# complete-case model (the 111 rows with Ozone) shows what imputing costs.
#   R_LIBS=<lib> Rscript bench/missing.R
library(tessel)
aq <- airquality[!is.na(airquality$Solar.R), ]
X <- cbind(1, scale(aq$Solar.R), scale(aq$Wind), scale(aq$Temp))
ozone <- aq$Ozone
gone <- which(is.na(ozone))
iterations <- as.integer(Sys.getenv("TESSEL_BENCH_ITERATIONS", "20000"))
warm <- 1000
chains <- 4

tessel_fit <- function(y, X) {
  b <- normal_node(rep(0, 4), mu = 0, tau = 1e-4)
  tau <- gamma_node(0.01, alpha = 0.01, beta = 0.01)
  mu <- linear_node(X, b)
  oz <- normal_node(y, mu = mu, tau = tau, observed = TRUE)
  started <- proc.time()[["elapsed"]]
  fit <- run_model(b, tau, mu, oz, iterations = iterations, burn = warm,
                   adapt = warm, chains = chains, progress = FALSE,
                   monitor = c("b", "tau", if (anyNA(y)) "oz"))
  list(fit = fit, seconds = proc.time()[["elapsed"]] - started)
}

set.seed(1)
run <- tessel_fit(ozone, X)
s <- summary(run$fit)
params <- c(sprintf("b[%d]", 1:4), "tau")
t_ess <- min(s[params, "ess"])
cat(sprintf("tessel: %s; %d imputed; min ess %.0f of %d, max rhat %.3f, %.2f s, min ess/s %.0f\n",
            paste(run$fit$updaters$update, collapse = " "), length(gone),
            t_ess, chains * iterations, max(s$rhat), run$seconds,
            t_ess / run$seconds))
set.seed(2)
cc <- tessel_fit(ozone[-gone], X[-gone, ])
cc_s <- summary(cc$fit)
cat(sprintf("tessel complete cases (%d rows): min ess %.0f, %.2f s (%.2f us a sweep; with imputation %.2f us)\n",
            nrow(X) - length(gone), min(cc_s[params, "ess"]), cc$seconds,
            1e6 * cc$seconds / (chains * (iterations + 2 * warm)),
            1e6 * run$seconds / (chains * (iterations + 2 * warm))))

if (requireNamespace("rjags", quietly = TRUE)) {
  rjags::load.module("glm", quiet = TRUE)
  started <- proc.time()[["elapsed"]]
  model <- rjags::jags.model(textConnection("model {
      for (i in 1:n) { oz[i] ~ dnorm(inprod(X[i, ], b), tau) }
      for (j in 1:4) { b[j] ~ dnorm(0, 1.0E-4) }
      tau ~ dgamma(0.01, 0.01)
    }"), data = list(oz = ozone, X = X, n = nrow(X)),
    n.chains = chains, quiet = TRUE, n.adapt = warm,
    inits = lapply(seq_len(chains), function(k) {
      list(b = rep(0, 4), tau = 0.01, .RNG.name = "base::Mersenne-Twister",
           .RNG.seed = k)
    }))
  update(model, warm, progress.bar = "none")
  draws <- rjags::coda.samples(model, c("b", "tau", "oz"), iterations,
                               progress.bar = "none")
  seconds <- proc.time()[["elapsed"]] - started
  j_params <- c(params, sprintf("oz[%d]", gone))
  j <- as.matrix(draws)[, j_params]
  j_ess <- coda::effectiveSize(draws)[j_params]
  j_mcse <- apply(j, 2, sd) / sqrt(j_ess)
  cat(sprintf("JAGS (glm module): min ess %.0f, %.2f s, min ess/s %.0f\n",
              min(j_ess[params]), seconds, min(j_ess[params]) / seconds))
  cat(sprintf("tessel / JAGS min ess/s: %.2f\n",
              (t_ess / run$seconds) / (min(j_ess[params]) / seconds)))
  rows <- j_params
  gap <- (s[rows, "mean"] - colMeans(j)) / sqrt(s[rows, "mcse"]^2 + j_mcse^2)
  cat(sprintf("means, in combined MCSE: b and tau %s; imputed: largest |gap| %.2f of %d\n",
              paste(sprintf("%.2f", gap[params]), collapse = " "),
              max(abs(gap[-seq_along(params)])), length(gone)))
}
