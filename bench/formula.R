# One-line models: tessel_glm() beside rstanarm (precompiled, NUTS) and
# brms (compiled per model; its compile time counted), whole runs from the
# call to the result, four chains each, on sleepstudy (correlated random
# intercepts and slopes), cbpp (random-intercept logistic), Insurance
# (Poisson with an offset) and birthwt (logistic). Min effective draws per
# second over the fixed effects (and the residual sd of the gaussian
# model), with the posterior means side by side. Each package runs its
# default priors (tessel's autoscaled ones, see ?tessel_prior; rstanarm's
# and brms's defaults), so the means agree to within the priors' effect.
#   R_LIBS=<lib> Rscript bench/formula.R [--no-brms]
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
  if (!is.null(fit$traces$tau)) beta <- cbind(beta, sigma = 1 / sqrt(fit$traces$tau))
  chain <- rep(1:4, each = iterations)
  list(seconds = seconds, ess = min_ess(split.data.frame(beta, chain)),
       means = colMeans(beta)[seq_along(fit$model$coefficients)],
       first = NA, updates = paste(unique(fit$updaters$update), collapse = " "))
}

# Time to the first result: a short run of one chain.
first_result <- function(m) {
  started <- proc.time()[["elapsed"]]
  invisible(tessel_glm(m$formula, m$data, family = m$family, chains = 1,
                       iterations = 1000, burn = 200, adapt = 200,
                       progress = FALSE))
  proc.time()[["elapsed"]] - started
}

run_rstanarm <- function(m) {
  started <- proc.time()[["elapsed"]]
  grouped <- length(lme4::findbars(m$formula)) > 0
  fit <- suppressWarnings(if (m$family$family == "gaussian" && grouped) {
    rstanarm::stan_lmer(m$formula, data = m$data, chains = 4,
                        iter = 2 * iterations, seed = 1, refresh = 0)
  } else if (grouped) {
    rstanarm::stan_glmer(m$formula, data = m$data, family = m$family,
                         chains = 4, iter = 2 * iterations, seed = 1,
                         refresh = 0)
  } else {
    rstanarm::stan_glm(m$formula, data = m$data, family = m$family,
                       chains = 4, iter = 2 * iterations, seed = 1,
                       refresh = 0)
  })
  seconds <- proc.time()[["elapsed"]] - started
  arr <- as.array(fit)
  keep <- c(names(rstanarm::fixef(fit)), if ("sigma" %in% dimnames(arr)[[3]]) "sigma")
  by_chain <- lapply(seq_len(dim(arr)[2]), function(k) arr[, k, keep, drop = TRUE])
  list(seconds = seconds, ess = min_ess(by_chain), means = rstanarm::fixef(fit))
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
  cat(sprintf("  tessel, call to first result (1 chain, 1000 draws): %.2f s\n",
              first_result(m)))
  peers <- list()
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
