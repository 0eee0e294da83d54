# Expression nodes against R-function nodes computing the same thing, and
# the growth-curve model against JAGS. Run from the package root after
# installing tessel: Rscript bench/bench_expression.R
suppressPackageStartupMessages(library(tessel))

# Seconds per update of a deterministic node alone, through the sampler: a
# run over the node only updates it once per iteration, and recording one
# draw in all keeps its history out of the figure.
per_update <- function(node, fixed, iterations = 2e5) {
  env <- new.env()
  assign("node", node, envir = env)
  assign("fixed", fixed, envir = env)
  run <- function(n) {
    eval(bquote(run_model(node, iterations = .(n), burn = 0, adapt = 0,
                          thin = .(n), progress = FALSE, fixed = fixed)), env)
  }
  run(1000)
  times <- replicate(5, system.time(run(iterations))[["elapsed"]])
  median(times) / iterations
}

set.seed(1)
rows <- 150
rat <- rep(1:30, each = 5)
x <- rep(c(8, 15, 22, 29, 36), 30) - 22
alpha <- normal_node(rnorm(30), mu = 0, tau = 1)
beta <- normal_node(rnorm(30), mu = 0, tau = 1)
as_expression <- deterministic_node(~ alpha[rat] + beta[rat] * x)
as_function <- deterministic_node(function(a, b) a[rat] + b[rat] * x,
                                  alpha, beta)
# The sampler's own cost per iteration, with a node that computes nothing.
zero <- normal_node(0, mu = 0, tau = 1)
as_nothing <- deterministic_node(~ zero)

t_expr <- per_update(as_expression, list(alpha, beta))
t_fun <- per_update(as_function, list(alpha, beta), 2e4)
t_none <- per_update(as_nothing, list(zero))
cat(sprintf("alpha[rat] + beta[rat] * x over %d rows, seconds per update through runModel\n",
            rows))
cat(sprintf("  %-34s %10.3g\n", "expression node", t_expr))
cat(sprintf("  %-34s %10.3g\n", "R-function node", t_fun))
cat(sprintf("  %-34s %10.3g\n", "sampler alone (~ zero)", t_none))
cat(sprintf("  R-function / expression: %.1fx (sampler's cost included), %.1fx (excluded)\n",
            t_fun / t_expr, (t_fun - t_none) / max(t_expr - t_none, 1e-12)))

# The growth-curve model, 30 subjects x 5 ages, with the joint sampler.
growth <- function(expression) {
  set.seed(42)
  y_data <- rnorm(rows, 240 + 6 * x + rnorm(30, 0, 15)[rat], 6)
  alpha_c <- normal_node(240, mu = 0, tau = 1e-6)
  beta_c <- normal_node(5, mu = 0, tau = 1e-6)
  tau_alpha <- gamma_node(0.004, alpha = 0.1, beta = 0.1)
  tau_beta <- gamma_node(1, alpha = 0.1, beta = 0.1)
  tau_y <- gamma_node(0.03, alpha = 0.1, beta = 0.1)
  alpha <- normal_node(rep(240, 30), mu = alpha_c, tau = tau_alpha)
  beta <- normal_node(rep(5, 30), mu = beta_c, tau = tau_beta)
  mu <- if (expression) {
    deterministic_node(~ alpha[rat] + beta[rat] * x)
  } else {
    deterministic_node(function(a, b) a[rat] + b[rat] * x, alpha, beta)
  }
  y <- normal_node(y_data, mu = mu, tau = tau_y, observed = TRUE)
  list(model = list(alpha_c = alpha_c, beta_c = beta_c, tau_alpha = tau_alpha,
                    tau_beta = tau_beta, tau_y = tau_y, alpha = alpha,
                    beta = beta, mu = mu, y = y),
       data = list(y = y_data, rat = rat, x = x, N = rows))
}
params <- c("alpha_c", "beta_c", "tau_alpha", "tau_beta", "tau_y")
min_ess_rate <- function(fit) {
  s <- summary(fit, nodes = c(params, "alpha", "beta"))
  min(s$ess) / fit$settings$seconds
}
set.seed(2)
fit_expr <- run_model(growth(TRUE)$model, iterations = 400000, burn = 50000,
                      adapt = 20000, thin = 100)
set.seed(2)
fit_fun <- run_model(growth(FALSE)$model, iterations = 100000, burn = 12500,
                     adapt = 5000, thin = 25)
rates <- c(expression = min_ess_rate(fit_expr),
           `R function` = min_ess_rate(fit_fun))
if (requireNamespace("rjags", quietly = TRUE)) {
  jags <- rjags::jags.model(textConnection("model {
      for (i in 1:N) { y[i] ~ dnorm(alpha[rat[i]] + beta[rat[i]] * x[i], tau_y) }
      for (s in 1:30) {
        alpha[s] ~ dnorm(alpha_c, tau_alpha)
        beta[s] ~ dnorm(beta_c, tau_beta)
      }
      alpha_c ~ dnorm(0, 1.0E-6)
      beta_c ~ dnorm(0, 1.0E-6)
      tau_alpha ~ dgamma(0.1, 0.1)
      tau_beta ~ dgamma(0.1, 0.1)
      tau_y ~ dgamma(0.1, 0.1)
    }"), data = growth(TRUE)$data, quiet = TRUE,
    inits = list(.RNG.name = "base::Mersenne-Twister", .RNG.seed = 2))
  update(jags, 1000, progress.bar = "none")
  seconds <- system.time(draws <- rjags::coda.samples(
    jags, c(params, "alpha", "beta"), 20000, progress.bar = "none"))[["elapsed"]]
  rates["JAGS"] <- min(coda::effectiveSize(draws)) / seconds
}
cat("\ngrowth-curve model (30 x 5), min ESS per second over all parameters\n")
for (name in names(rates)) cat(sprintf("  %-12s %10.0f\n", name, rates[[name]]))

# A random-effects logistic model, 10 groups x 4 covariate values of 20
# trials, its linear predictor an expression.
set.seed(21)
G <- 10
g <- rep(seq_len(G), each = 4)
xg <- rep(c(-1.5, -0.5, 0.5, 1.5), G)
trials <- 20
k <- rbinom(length(g), trials, plogis(-0.5 + rnorm(G, 0, 0.8)[g] + 1.2 * xg))
b0 <- normal_node(0, mu = 0, tau = 0.01)
b1 <- normal_node(0, mu = 0, tau = 0.01)
s_u <- uniform_node(1, lower = 0, upper = 10)
tau_u <- deterministic_node(~ 1 / s_u^2)
u <- normal_node(rep(0, G), mu = 0, tau = tau_u)
p <- deterministic_node(~ plogis(b0 + u[g] + b1 * xg))
y <- binomial_node(k, n = trials, p = p, observed = TRUE)
re_rate <- function(fast_log) {
  set.seed(5)
  fit <- run_model(b0, b1, s_u, u, tau_u, p, y, iterations = 800000,
                   burn = 20000, adapt = 10000, thin = 100,
                   fast_log = fast_log)
  min(summary(fit, nodes = c("b0", "b1", "s_u", "u"))$ess) /
    fit$settings$seconds
}
# The binomial's exact logarithms (the default) cost more than the
# expression; the table logarithm shows the difference.
re_rates <- c(expression = re_rate(FALSE),
              `expression, fast_log` = re_rate(TRUE))
if (requireNamespace("rjags", quietly = TRUE)) {
  jags <- rjags::jags.model(textConnection("model {
      for (i in 1:N) { k[i] ~ dbin(ilogit(b0 + u[g[i]] + b1 * x[i]), trials) }
      for (j in 1:G) { u[j] ~ dnorm(0, tau_u) }
      tau_u <- 1 / s_u^2
      s_u ~ dunif(0, 10)
      b0 ~ dnorm(0, 0.01)
      b1 ~ dnorm(0, 0.01)
    }"), quiet = TRUE,
    data = list(k = k, g = g, x = xg, trials = trials, N = length(k), G = G),
    inits = list(.RNG.name = "base::Mersenne-Twister", .RNG.seed = 5))
  update(jags, 1000, progress.bar = "none")
  seconds <- system.time(draws <- rjags::coda.samples(
    jags, c("b0", "b1", "s_u", "u"), 20000, progress.bar = "none"))[["elapsed"]]
  re_rates["JAGS"] <- min(coda::effectiveSize(draws)) / seconds
}
cat("\nrandom-effects logistic model, min ESS per second over all parameters\n")
for (name in names(re_rates)) {
  cat(sprintf("  %-22s %10.0f\n", name, re_rates[[name]]))
}
