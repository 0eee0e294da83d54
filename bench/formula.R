# One-line models: tessel_glm() beside rstanarm (precompiled, NUTS) and
# brms (compiled per model; its compile time counted), whole runs from the
# call to the result, four chains each, on sleepstudy (correlated random
# intercepts and slopes), cbpp (random-intercept logistic), Insurance
# (Poisson with an offset) and birthwt (logistic). Min effective draws per
# second over the fixed effects (and the residual sd of the gaussian
# model), with the posterior means side by side. Each package runs its
# default priors (tessel's autoscaled ones, see ?tessel_prior; rstanarm's
# and brms's defaults), so the means agree to within the priors' effect.
# Then rstanarm again under tessel's priors, translated (prior,
# prior_intercept; both put the intercept at the centred predictors), with
# the posterior means side by side and each difference over the combined
# Monte Carlo standard error of the two means. The translation is exact for
# the models without group terms or residual sd (Insurance, birthwt);
# sleepstudy and cbpp keep different priors on their variances (tessel:
# gamma on each precision, Wishart on a precision matrix; rstanarm: decov
# on the covariance, exponential on sigma), which neither package can
# express in the other's terms, and sleepstudy's intercept prior is on the
# uncentred intercept in tessel (its effects are centred on it instead).
# rstanarm's own defaults come out as the same numbers on these four
# models, so its two runs draw alike.
#   R_LIBS=<lib> Rscript bench/formula.R [--no-brms] [--matched-only]
suppressMessages(library(tessel))
# rstanarm calls its own functions unqualified
if (requireNamespace("rstanarm", quietly = TRUE)) suppressMessages(library(rstanarm))
args <- commandArgs(TRUE)
if (requireNamespace("rstan", quietly = TRUE) &&
    !nzchar(system.file("include", package = "BH"))) {
  # Debian's BH ships no headers (its Boost is the system's): brms's
  # compiles read the system's Boost
  rstan::rstan_options(boost_lib = "/usr/include")
}
data(sleepstudy, cbpp, package = "lme4")
models <- list(
  sleepstudy = list(formula = Reaction ~ Days + (Days | Subject),
                    data = sleepstudy, family = gaussian()),
  cbpp = list(formula = cbind(incidence, size - incidence) ~ period + (1 | herd),
              data = cbpp, family = binomial()),
  Insurance = list(formula = Claims ~ District + Group + Age + offset(log(Holders)),
                   data = MASS::Insurance, family = poisson()),
  birthwt = list(formula = low ~ age + lwt + smoke + ht + ui,
                 data = MASS::birthwt, family = binomial())
)
iterations <- 2000

min_ess <- function(draws_by_chain) {
  ess <- coda::effectiveSize(coda::as.mcmc.list(lapply(draws_by_chain,
                                                       coda::as.mcmc)))
  min(ess)
}

run_tessel <- function(m) {
  set.seed(1)
  started <- proc.time()[["elapsed"]]
  fit <- tessel_glm(m$formula, m$data, family = m$family,
                    iterations = iterations, burn = 500, adapt = 500,
                    progress = FALSE)
  seconds <- proc.time()[["elapsed"]] - started
  beta <- fit$traces$beta
  # the residual precision of a gaussian model ($ would also match tau_herd)
  tau <- fit$traces[["tau", exact = TRUE]]
  if (!is.null(tau)) beta <- cbind(beta, sigma = 1 / sqrt(tau))
  chain <- rep(1:4, each = iterations)
  P <- length(fit$model$coefficients)
  by_chain <- split.data.frame(beta, chain)
  list(seconds = seconds, ess = min_ess(by_chain),
       means = colMeans(beta)[seq_len(P)],
       mcse = mcse_of(lapply(by_chain, function(b) b[, seq_len(P), drop = FALSE])),
       priors = fit$model$priors, coefficients = fit$model$coefficients,
       first = NA, updates = paste(unique(fit$updaters$update), collapse = " "))
}

# Monte Carlo standard errors of the means, from the chains (each draws x
# parameters).
mcse_of <- function(by_chain) {
  vapply(seq_len(ncol(by_chain[[1]])), function(j) {
    posterior::mcse_mean(sapply(by_chain, function(b) b[, j]))
  }, numeric(1))
}

# Time to the first result: a short run of one chain.
first_result <- function(m) {
  started <- proc.time()[["elapsed"]]
  invisible(tessel_glm(m$formula, m$data, family = m$family, chains = 1,
                       iterations = 1000, burn = 200, adapt = 200,
                       progress = FALSE))
  proc.time()[["elapsed"]] - started
}

# priors: NULL for rstanarm's defaults, else the prior arguments to pass.
run_rstanarm <- function(m, priors = NULL) {
  started <- proc.time()[["elapsed"]]
  grouped <- length(lme4::findbars(m$formula)) > 0
  common <- c(list(m$formula, data = m$data, chains = 4,
                   iter = 2 * iterations, seed = 1, refresh = 0), priors)
  fit <- suppressWarnings(if (m$family$family == "gaussian" && grouped) {
    do.call(rstanarm::stan_lmer, common)
  } else if (grouped) {
    do.call(rstanarm::stan_glmer, c(common, list(family = m$family)))
  } else {
    do.call(rstanarm::stan_glm, c(common, list(family = m$family)))
  })
  seconds <- proc.time()[["elapsed"]] - started
  arr <- as.array(fit)
  fixed <- names(rstanarm::fixef(fit))
  keep <- c(fixed, if ("sigma" %in% dimnames(arr)[[3]]) "sigma")
  by_chain <- lapply(seq_len(dim(arr)[2]), function(k) arr[, k, keep, drop = TRUE])
  list(seconds = seconds, ess = min_ess(by_chain), means = rstanarm::fixef(fit),
       mcse = mcse_of(lapply(seq_len(dim(arr)[2]), function(k) {
         matrix(arr[, k, fixed], ncol = length(fixed))
       })))
}

# tessel's priors on the intercept and the coefficients in rstanarm's
# terms: normal, on the scales tessel used, no further autoscaling.
matched_priors <- function(t) {
  p <- t$priors
  intercept <- t$coefficients == "(Intercept)"
  list(prior = rstanarm::normal(p$mean[!intercept], p$sd[!intercept],
                                autoscale = FALSE),
       prior_intercept = rstanarm::normal(p$mean[intercept], p$sd[intercept],
                                          autoscale = FALSE))
}

run_brms <- function(m) {
  started <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(suppressMessages(brms::brm(
    m$formula, data = m$data, family = m$family, chains = 4,
    iter = 2 * iterations, seed = 1, refresh = 0, silent = 2)))
  seconds <- proc.time()[["elapsed"]] - started
  arr <- as.array(fit)
  keep <- grep("^b_|^sigma$", dimnames(arr)[[3]], value = TRUE)
  by_chain <- lapply(seq_len(dim(arr)[2]), function(k) arr[, k, keep, drop = TRUE])
  list(seconds = seconds, ess = min_ess(by_chain),
       means = colMeans(matrix(arr[, , grep("^b_", keep, value = TRUE)],
                               ncol = length(grep("^b_", keep)))))
}

matched_only <- "--matched-only" %in% args
fmt <- function(r) sprintf("%8.2f s  min ess %6.0f  ess/s %8.1f", r$seconds,
                           r$ess, r$ess / r$seconds)
for (name in names(models)) {
  m <- models[[name]]
  # brms reads a binomial's trials from the response's own syntax
  if (name == "cbpp") {
    brms_formula <- incidence | trials(size) ~ period + (1 | herd)
  } else {
    brms_formula <- m$formula
  }
  cat(sprintf("\n%s: %s\n", name, paste(deparse(m$formula), collapse = " ")))
  t <- run_tessel(m)
  cat(sprintf("  tessel    %s  [%s]\n", fmt(t), t$updates))
  if (!matched_only) {
    cat(sprintf("  tessel, call to first result (1 chain, 1000 draws): %.2f s\n",
                first_result(m)))
  }
  peers <- list()
  if (requireNamespace("rstanarm", quietly = TRUE)) {
    same <- run_rstanarm(m, matched_priors(t))
    cat(sprintf("  rstanarm, tessel's priors  %s  tessel/rstanarm %.1fx\n",
                fmt(same),
                (t$ess / t$seconds) / (same$ess / same$seconds)))
    combined <- sqrt(t$mcse^2 + same$mcse^2)
    print(data.frame(tessel = signif(t$means, 5),
                     rstanarm = signif(unname(same$means), 5),
                     difference = signif(t$means - unname(same$means), 3),
                     mcse = signif(combined, 3),
                     z = round((t$means - unname(same$means)) / combined, 2),
                     row.names = t$coefficients))
  }
  if (matched_only) next
  if (requireNamespace("rstanarm", quietly = TRUE)) {
    peers$rstanarm <- run_rstanarm(m)
    cat(sprintf("  rstanarm  %s  tessel/rstanarm %.1fx\n", fmt(peers$rstanarm),
                (t$ess / t$seconds) / (peers$rstanarm$ess / peers$rstanarm$seconds)))
  }
  if (!("--no-brms" %in% args) && requireNamespace("brms", quietly = TRUE)) {
    mb <- m
    mb$formula <- brms_formula
    peers$brms <- run_brms(mb)
    cat(sprintf("  brms      %s  tessel/brms %.1fx (compile included)\n",
                fmt(peers$brms),
                (t$ess / t$seconds) / (peers$brms$ess / peers$brms$seconds)))
  }
  means <- rbind(tessel = t$means)
  for (peer in names(peers)) means <- rbind(means, unname(peers[[peer]]$means))
  rownames(means) <- c("tessel", names(peers))
  print(signif(means, 4))
}
