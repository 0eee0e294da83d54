# cbpp through tessel_glm(): the fixed effects and herd effects as one
# mode-fitted logistic block (asked for by name: with the herds' precision
# free it is not the default) against the Polya-Gamma block (the default),
# with rstanarm beside them: whole
# runs, four chains of 2000 draws each, min ESS/s over the fixed effects.
#   R_LIBS=build/lib Rscript bench/logistic_block.R [repeats]
suppressMessages(library(tessel))
if (requireNamespace("rstanarm", quietly = TRUE)) suppressMessages(library(rstanarm))
data(cbpp, package = "lme4")
args <- commandArgs(TRUE)
repeats <- if (length(args) >= 1) as.integer(args[1]) else 2
formula <- cbind(incidence, size - incidence) ~ period + (1 | herd)
iterations <- 2000

min_ess <- function(beta, chain) {
  min(coda::effectiveSize(coda::as.mcmc.list(
    lapply(split.data.frame(beta, chain), coda::as.mcmc))))
}

run_tessel <- function(block) {
  asked <- if (block) list(b = "logistic_block", u_herd = "logistic_block")
  set.seed(1)
  started <- proc.time()[["elapsed"]]
  fit <- tessel_glm(formula, cbpp, family = binomial(), iterations = iterations,
                    burn = 500, adapt = 500, progress = FALSE,
                    updaters = asked)
  seconds <- proc.time()[["elapsed"]] - started
  ess <- min_ess(fit$traces$beta, rep(1:4, each = iterations))
  c(seconds = seconds, ess = ess, ess_s = ess / seconds)
}

run_rstanarm <- function() {
  started <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(rstanarm::stan_glmer(formula, data = cbpp,
    family = binomial(), chains = 4, iter = 2 * iterations, seed = 1,
    refresh = 0))
  seconds <- proc.time()[["elapsed"]] - started
  arr <- as.array(fit)
  fixed <- dimnames(arr)[[3]][1:4]
  ess <- min(coda::effectiveSize(coda::as.mcmc.list(lapply(1:4, function(k)
    coda::as.mcmc(arr[, k, fixed])))))
  c(seconds = seconds, ess = ess, ess_s = ess / seconds)
}

invisible(run_tessel(TRUE))  # load and first-call costs out of the figures
rows <- list()
for (r in seq_len(repeats)) {
  block <- run_tessel(TRUE)
  pg <- run_tessel(FALSE)
  stan <- if (requireNamespace("rstanarm", quietly = TRUE)) run_rstanarm() else NA
  rows[[r]] <- rbind(logistic_block = block, polya_gamma = pg, rstanarm = stan)
  cat(sprintf("\nrepeat %d\n", r))
  print(round(rows[[r]], 2))
  cat(sprintf("logistic_block / polya_gamma %.2fx, / rstanarm %.2fx\n",
              block[["ess_s"]] / pg[["ess_s"]], block[["ess_s"]] / stan[["ess_s"]]))
}
