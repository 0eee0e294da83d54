# The sweep sampler through expression nodes, side by side with JAGS on the
# same models, data and starting values: min and median effective sample
# size per second of the whole run (adaptation and burn-in included), the
# updates chosen, and the posterior means with their combined Monte Carlo
# standard errors.
#
#   Rscript bench/sweep_expressions.R [--quick]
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
quick <- "--quick" %in% commandArgs(trailingOnly = TRUE)
draws <- if (quick) 2000 else 20000

# Growth curves as users write them: alpha and beta vectors, scalar
# hyper-parameters, the mean one expression.
growth_expression <- function() {
  item <- bench_growth()
  y <- item$jags$data$y
  x <- item$jags$data$x
  rat <- item$jags$data$g
  subjects <- item$jags$data$K
  item$name <- "growth curves, mean ~ alpha[rat] + beta[rat] * x"
  item$tessel <- function(sampler, iterations, ...) {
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
                    tau_alpha = tau_alpha, tau_beta = tau_beta, tau_c = tau_c,
                    alpha = alpha, beta = beta, mu = mu, y = yy),
               sampler, iterations, item$params, ...)
  }
  item
}

# Random-effects logistic with the linear predictor one expression.
re_logistic_expression <- function() {
  item <- bench_re_logistic()
  X <- item$jags$data$X
  r <- item$jags$data$r
  trials <- item$jags$data$n
  groups <- item$jags$data$K
  item$name <- "random-effects logistic, p ~ plogis(X %*% a + e)"
  item$tessel <- function(sampler, iterations, ...) {
    a <- normal_node(rep(0, 4), mu = 0, tau = 1e-6)
    tau <- gamma_node(1, alpha = 0.001, beta = 0.001)
    e <- normal_node(rep(0, groups), mu = 0, tau = tau)
    p <- deterministic_node(~ plogis(X %*% a + e))
    rr <- binomial_node(r, n = trials, p = p, observed = TRUE)
    tessel_run(list(a = a, tau = tau, e = e, p = p, r = rr), sampler,
               iterations, c("a", "tau"), ...)
  }
  item
}

efficiency <- function(run) {
  ess <- effectiveSize(as.mcmc(run$draws))
  list(min = min(ess) / run$seconds, median = median(ess) / run$seconds,
       mean = colMeans(run$draws), mcse = apply(run$draws, 2, sd) / sqrt(ess))
}

report <- function(item) {
  set.seed(1)
  auto <- item$tessel("auto", draws)
  jags <- jags_run(item$jags, draws)
  a <- efficiency(auto)
  j <- efficiency(jags)
  keep <- intersect(names(a$mean), names(j$mean))
  z <- (a$mean[keep] - j$mean[keep]) / sqrt(a$mcse[keep]^2 + j$mcse[keep]^2)
  cat(sprintf("\n%s (%d draws)\n", item$name, draws))
  cat(sprintf("  %-6s min ESS/s %9.0f  median ESS/s %9.0f  (%.2f s)\n",
              c("auto", "JAGS"), c(a$min, j$min), c(a$median, j$median),
              c(auto$seconds, jags$seconds)), sep = "")
  cat(sprintf("  auto / JAGS min ESS/s: %.2f\n", a$min / j$min))
  print(data.frame(auto = a$mean[keep], jags = j$mean[keep],
                   z = round(z, 2)), digits = 4)
  cat(sprintf("  max |z| (combined MCSE): %.2f\n", max(abs(z))))
}

# Where a run's time goes: a fixed part (planning the updates in R,
# building the model, returning the traces) and a part per sweep, from a
# short and a long run.
sweep_cost <- function(item) {
  seconds <- function(n) item$tessel("auto", n)$seconds
  sweeps <- function(n) n + 2 * max(100, n %/% 5)
  short <- min(vapply(1:3, function(i) seconds(100), numeric(1)))
  long <- seconds(draws)
  per <- (long - short) / (sweeps(draws) - sweeps(100))
  cat(sprintf("  auto: %.1f ms fixed, %.2f us per sweep\n",
              1e3 * (short - per * sweeps(100)), 1e6 * per))
}

growth <- growth_expression()
report(growth)
sweep_cost(growth)
report(re_logistic_expression())
