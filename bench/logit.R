# Logistic regressions through the Polya-Gamma update: min effective draws
# per second (whole runs, one chain, same data and priors, side by side in
# one process) of tessel beside JAGS with its glm module, Stan (sampling
# only, the compilation timed apart) and MCMCpack's MCMClogit.
# rstanarm's stan_glm (precompiled: the whole call timed) joins the largest
# regression.
#   R_LIBS=<lib> Rscript bench/logit.R [quick | large | handover]
library(tessel)
args <- commandArgs(FALSE)
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", args, value = TRUE))))
source(file.path(here, "compare", "models.R"))
quick <- "quick" %in% commandArgs(TRUE)
large_only <- "large" %in% commandArgs(TRUE)
handover_only <- "handover" %in% commandArgs(TRUE)
has <- function(p) requireNamespace(p, quietly = TRUE)
if (has("rjags")) rjags::load.module("glm", quiet = TRUE)
if (has("rstan")) {
  rstan::rstan_options(auto_write = TRUE)
  # Debian's BH ships no headers: name the system's Boost instead.
  if (!nzchar(system.file("include", package = "BH"))) {
    rstan::rstan_options(boost_lib = "/usr/include")
  }
}

min_ess_rate <- function(run) {
  if (is.null(run)) return(NA_real_)
  min(coda::effectiveSize(run$draws)) / run$seconds
}

stan_logit <- "data { int n; int p; matrix[n, p] X; int<lower=0> y[n];
    int<lower=0> trials[n]; }
  parameters { vector[p] b; }
  model { b ~ normal(0, 10); y ~ binomial_logit(trials, X * b); }"
stan_cbpp <- "data { int n; int p; int H; matrix[n, p] X; int<lower=0> y[n];
    int<lower=0> trials[n]; int<lower=1, upper=H> herd[n]; }
  parameters { vector[p] b; vector[H] u; real<lower=0> tau; }
  model { b ~ normal(0, 10); tau ~ gamma(1, 1); u ~ normal(0, 1 / sqrt(tau));
    y ~ binomial_logit(trials, X * b + u[herd]); }"
compiled <- list()
stan_sample <- function(code, data, init, iterations) {
  if (!has("rstan")) return(NULL)
  if (is.null(compiled[[code]])) {
    compiled[[code]] <<- rstan::stan_model(model_code = code)
  }
  started <- proc.time()[["elapsed"]]
  fit <- rstan::sampling(compiled[[code]], data = data, chains = 1,
                         iter = 2 * iterations, warmup = iterations,
                         init = list(init), seed = 1, refresh = 0,
                         pars = "b")
  seconds <- proc.time()[["elapsed"]] - started
  draws <- as.matrix(fit)
  list(draws = draws[, grep("^b\\[", colnames(draws)), drop = FALSE],
       seconds = seconds)
}

jags_logit <- "model {
  for (i in 1:n) { y[i] ~ dbin(ilogit(inprod(X[i, ], b)), trials[i]) }
  for (j in 1:p) { b[j] ~ dnorm(0, 0.01) }
}"
jags_cbpp <- "model {
  for (i in 1:n) { y[i] ~ dbin(ilogit(inprod(X[i, ], b) + u[herd[i]]), trials[i]) }
  for (j in 1:p) { b[j] ~ dnorm(0, 0.01) }
  for (h in 1:H) { u[h] ~ dnorm(0, tau) }
  tau ~ dgamma(1, 1)
}"

# One regression: tessel by plogis(X %*% b) (and plogis(X %*% b + u[herd])
# with herd effects), JAGS, Stan and MCMCpack where they apply.
compare <- function(name, X, y, trials, herd = NULL, iterations = 4000,
                    peers = c("jags", "stan", "mcmcpack")) {
  n <- nrow(X)
  p <- ncol(X)
  rates <- c()
  b <- normal_node(rep(0, p), mu = 0, tau = 0.01)
  nodes <- list(b = b)
  if (is.null(herd)) {
    pr <- deterministic_node(~ plogis(X %*% b))
  } else {
    tau <- gamma_node(1, alpha = 1, beta = 1)
    u <- normal_node(rep(0, nlevels(herd)), mu = 0, tau = tau)
    pr <- deterministic_node(~ plogis(X %*% b + u[herd]))
    nodes <- c(nodes, list(tau = tau, u = u))
  }
  yy <- binomial_node(y, n = trials, p = pr, observed = TRUE)
  set.seed(1)
  run <- tessel_run(c(nodes, list(pr = pr, y = yy)), "auto", iterations,
                    "b")
  rates["tessel"] <- min_ess_rate(run)
  data <- list(y = y, trials = trials, X = X, n = n, p = p)
  if ("jags" %in% peers && has("rjags")) {
    code <- jags_logit
    inits <- list(b = rep(0, p))
    if (!is.null(herd)) {
      code <- jags_cbpp
      data$herd <- as.integer(herd)
      data$H <- nlevels(herd)
    }
    rates["jags glm"] <- min_ess_rate(jags_run(
      list(code = code, data = data, inits = inits, monitor = "b"),
      iterations))
  }
  if ("stan" %in% peers) {
    sd <- list(n = n, p = p, X = X, y = y, trials = trials)
    init <- list(b = rep(0, p))
    code <- stan_logit
    if (!is.null(herd)) {
      code <- stan_cbpp
      sd$H <- nlevels(herd)
      sd$herd <- as.integer(herd)
      init$u <- rep(0, nlevels(herd))
      init$tau <- 1
    }
    rates["stan"] <- min_ess_rate(stan_sample(code, sd, init, iterations))
  }
  if ("mcmcpack" %in% peers && has("MCMCpack") && all(trials == 1)) {
    started <- proc.time()[["elapsed"]]
    fit <- MCMCpack::MCMClogit(y ~ X - 1, data = data.frame(y = y),
                               burnin = iterations %/% 5, mcmc = iterations,
                               b0 = 0, B0 = 0.01, seed = 1)
    rates["MCMClogit"] <- min_ess_rate(
      list(draws = as.matrix(fit), seconds = proc.time()[["elapsed"]] - started))
  }
  if ("rstanarm" %in% peers && has("rstanarm") && all(trials == 1)) {
    started <- proc.time()[["elapsed"]]
    fit <- rstanarm::stan_glm(y ~ X - 1, family = stats::binomial(),
                              data = data.frame(y = y),
                              prior = rstanarm::normal(0, 10, autoscale = FALSE),
                              chains = 1, iter = 2 * iterations, seed = 1,
                              refresh = 0)
    rates["rstanarm"] <- min_ess_rate(
      list(draws = as.matrix(fit), seconds = proc.time()[["elapsed"]] - started))
  }
  cat(sprintf("%s\n  min ess/s: %s\n  tessel / peer: %s\n", name,
              paste(sprintf("%s %.0f", names(rates), rates), collapse = ", "),
              paste(sprintf("%s %.2f", names(rates)[-1],
                            rates[["tessel"]] / rates[-1]), collapse = ", ")))
}

if (has("lme4") && !large_only && !handover_only) {
  cbpp <- lme4::cbpp
  compare("cbpp, plogis(X %*% b + u[herd])", model.matrix(~ period, cbpp),
          cbpp$incidence, cbpp$size, herd = cbpp$herd,
          peers = c("jags", "stan"))
}
# Binomial counts of many trials (cbpp's herds: up to 34 a row), without
# the herd effects: the update fitted at the mode against Polya-Gamma, one
# latent draw per row but of a shape that grows with the trials.
versus_exact <- function(name, X, y, trials, iterations = 4000) {
  rates <- c()
  for (update in c("logistic_mode", "polya_gamma")) {
    b <- normal_node(rep(0, ncol(X)), mu = 0, tau = 0.01)
    pr <- deterministic_node(~ plogis(X %*% b))
    yy <- binomial_node(y, n = trials, p = pr, observed = TRUE)
    set.seed(1)
    started <- proc.time()[["elapsed"]]
    fit <- run_model(b, pr, yy, iterations = iterations, burn = 1000,
                     adapt = 1000, updaters = list(b = update))
    rates[update] <- min(coda::effectiveSize(fit$traces$b)) /
      (proc.time()[["elapsed"]] - started)
  }
  cat(sprintf("%s\n  min ess/s: %s\n  logistic_mode / polya_gamma: %.2f\n",
              name, paste(sprintf("%s %.0f", names(rates), rates),
                          collapse = ", "),
              rates[["logistic_mode"]] / rates[["polya_gamma"]]))
}
if (has("lme4") && !large_only && !handover_only) {
  cbpp <- lme4::cbpp
  X <- model.matrix(~ period, cbpp)
  compare("cbpp, plogis(X %*% b) (no herd effects)", X, cbpp$incidence,
          cbpp$size, peers = c("jags", "stan"))
  versus_exact("cbpp, plogis(X %*% b), the two updates", X, cbpp$incidence,
               cbpp$size)
  big <- rep(seq_len(nrow(cbpp)), 20)
  versus_exact("cbpp rows 20 times (1,120 rows), the two updates", X[big, ],
               cbpp$incidence[big], cbpp$size[big])
}
logistic <- function(n, p, effects, seed) {
  set.seed(seed)
  X <- cbind(1, matrix(rnorm(n * (p - 1)), n))
  y <- rbinom(n, 1, plogis(drop(X %*% effects)))
  list(X = X, y = y)
}
if (!large_only && !handover_only) {
  d <- bench_logistic(1000, 5)$jags$data
  compare("logistic N = 1000, P = 5 (the bench's data)", d$X, d$y,
          rep(1, 1000))
  d <- logistic(1000, 5, seq(-1.5, 1.5, length.out = 5), 3)
  compare("logistic N = 1000, P = 5, larger effects", d$X, d$y, rep(1, 1000))
}
if (!quick && !handover_only) {
  d <- logistic(10000, 20, seq(-0.5, 0.5, length.out = 20), 4)
  compare("logistic N = 10^4, P = 20", d$X, d$y, rep(1, 10000),
          iterations = 2000, peers = c("stan", "rstanarm", "mcmcpack"))
}

# The hand-over: where the fit at the mode is accepted less often (few
# events per coefficient), its draws are worth less, and below some
# acceptance the Polya-Gamma update's min ESS/s is the larger. Both run
# without adaptation (so logistic_mode never hands over), side by side on
# the same data, for a ladder of small Bernoulli regressions.
#   R_LIBS=<lib> Rscript bench/logit.R handover
hand_over <- function(n, p, scale, seed, iterations = 20000) {
  set.seed(seed)
  X <- cbind(1, matrix(rnorm(n * (p - 1)), n))
  y <- rbinom(n, 1, plogis(drop(X %*% rep(scale, p))))
  out <- c(events = min(sum(y), n - sum(y)) / p)
  for (update in c("logistic_mode", "polya_gamma")) {
    b <- normal_node(rep(0, p), mu = 0, tau = 0.01)
    pr <- logistic_node(X, b)
    yy <- bernoulli_node(y, p = pr, observed = TRUE)
    set.seed(1)
    started <- proc.time()[["elapsed"]]
    fit <- run_model(b, pr, yy, iterations = iterations, burn = 1000,
                     adapt = 0, updaters = list(b = update))
    seconds <- proc.time()[["elapsed"]] - started
    out[update] <- min(coda::effectiveSize(fit$traces$b)) / seconds
    if (update == "logistic_mode") out["acceptance"] <- fit$updaters$acceptance
  }
  out
}
if ("handover" %in% commandArgs(TRUE)) {
  cases <- expand.grid(n = c(15, 25, 40, 60, 100, 200), p = c(2, 5),
                       scale = c(0.5, 1.5))
  rows <- lapply(seq_len(nrow(cases)), function(k) {
    c(unlist(cases[k, ]), hand_over(cases$n[k], cases$p[k], cases$scale[k],
                                    seed = 10 + k))
  })
  table <- as.data.frame(do.call(rbind, rows))
  table$ratio <- table$logistic_mode / table$polya_gamma
  print(table[order(table$acceptance), ], digits = 3, row.names = FALSE)
}
