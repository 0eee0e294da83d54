# Side-by-side efficiency of tessel's samplers, JAGS and Stan's NUTS on the
# same models, data and starting values: min and median effective sample
# size per second of the whole run (adaptation and burn-in included, Stan's
# compilation kept apart), and the posterior means of each.
#
#   Rscript bench/compare/run.R [model ...] [--quick]
#
# Models: linear logistic growth growth_expr re_logistic re_logistic_expr
# variance poisson poisson_re intercepts intercepts_1k intercepts_10k
# (default: all). --quick runs a tenth of the draws.
suppressPackageStartupMessages({
  library(tessel)
  library(coda)
})
here <- local({
  args <- commandArgs(trailingOnly = FALSE)
  file <- sub("^--file=", "", args[grep("^--file=", args)])
  if (length(file) == 1) dirname(normalizePath(file)) else "bench/compare"
})
source(file.path(here, "models.R"))

args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
chosen <- setdiff(args, "--quick")
have_jags <- requireNamespace("rjags", quietly = TRUE)
have_stan <- requireNamespace("rstan", quietly = TRUE)
if (have_stan) {
  rstan::rstan_options(auto_write = TRUE)
  # Debian's BH ships no headers (its Boost is the system's), which leaves
  # Stan's compiler flags an empty -I that swallows the next one: name the
  # system's Boost instead.
  if (!nzchar(system.file("include", package = "BH"))) {
    rstan::rstan_options(boost_lib = "/usr/include")
  }
}
scale <- if (quick) 0.1 else 1

# Draws recorded per sampler: the joint walk needs many cheap iterations,
# the others fewer, dearer ones. ESS per second does not depend on the
# count once the run is long enough to estimate it.
plan <- list(
  linear = list(make = function() bench_linear(), joint = 50000, auto = 5000,
                jags = 5000, stan = 1000),
  logistic = list(make = function() bench_logistic(), joint = 50000,
                  auto = 5000, jags = 5000, stan = 1000),
  growth = list(make = function() bench_growth(), joint = 100000,
                auto = 10000, jags = 10000),
  growth_expr = list(make = function() bench_growth_expr(), joint = 100000,
                     auto = 10000, jags = 10000),
  re_logistic = list(make = function() bench_re_logistic(), joint = 100000,
                     auto = 10000, jags = 10000),
  re_logistic_expr = list(make = function() bench_re_logistic_expr(),
                          joint = 100000, auto = 10000, jags = 10000),
  variance = list(make = function() bench_variance(), joint = 100000,
                  auto = 10000, jags = 10000),
  poisson = list(make = function() bench_poisson(), joint = 50000,
                 auto = 5000, jags = 5000, stan = 1000),
  poisson_re = list(make = function() bench_poisson_re(), joint = 100000,
                    auto = 10000, jags = 10000),
  intercepts = list(make = function() bench_random_intercept(100),
                    joint = 20000, auto = 5000, jags = 5000),
  intercepts_1k = list(make = function() bench_random_intercept(1000),
                       joint = 5000, auto = 2000, jags = 2000),
  intercepts_10k = list(make = function() bench_random_intercept(10000),
                        joint = 1000, auto = 1000, jags = 500)
)
if (length(chosen) > 0) {
  unknown <- setdiff(chosen, names(plan))
  if (length(unknown) > 0) stop("unknown model: ", unknown[1])
  plan <- plan[chosen]
}

efficiency <- function(run, params) {
  draws <- run$draws[, params, drop = FALSE]
  ess <- coda::effectiveSize(coda::mcmc(draws))
  list(min = min(ess) / run$seconds, median = median(ess) / run$seconds,
       seconds = run$seconds, ess = ess, mean = colMeans(draws),
       se = apply(draws, 2, sd) / sqrt(pmax(ess, 1)))
}

rows <- list()
for (key in names(plan)) {
  entry <- plan[[key]]
  model <- entry$make()
  cat(sprintf("\n== %s\n", model$name))
  results <- list()
  for (sampler in c("auto", "joint")) {
    set.seed(11)
    run <- tryCatch(model$tessel(sampler, ceiling(entry[[sampler]] * scale)),
                    error = function(e) {
                      cat(sprintf("tessel %s failed: %s\n", sampler,
                                  conditionMessage(e)))
                      NULL
                    })
    if (!is.null(run)) results[[paste0("tessel ", sampler)]] <- run
  }
  if (have_jags) {
    results$JAGS <- jags_run(model$jags, ceiling(entry$jags * scale))
  }
  if (have_stan && !is.null(model$stan) && !is.null(entry$stan)) {
    run <- stan_run(model$stan, ceiling(entry$stan * scale))
    cat(sprintf("(Stan compile %.1f s, not counted)\n", run$compile))
    results[["Stan NUTS"]] <- run
  }
  if (!is.null(model$derive)) {
    results <- lapply(results, function(r) {
      r$draws <- model$derive(r$draws)
      r
    })
  }
  eff <- lapply(results, efficiency, params = model$params)
  table <- data.frame(
    sampler = names(eff),
    seconds = vapply(eff, `[[`, numeric(1), "seconds"),
    min_ess_s = vapply(eff, `[[`, numeric(1), "min"),
    median_ess_s = vapply(eff, `[[`, numeric(1), "median"),
    row.names = NULL)
  if ("JAGS" %in% names(eff)) {
    table$min_vs_jags <- table$min_ess_s / eff$JAGS$min
  }
  if ("Stan NUTS" %in% names(eff)) {
    table$min_vs_stan <- table$min_ess_s / eff[["Stan NUTS"]]$min
  }
  print(format(table, digits = 3), row.names = FALSE)
  means <- sapply(eff, function(e) e$mean)
  cat("posterior means (MCSE in parentheses):\n")
  shown <- sapply(eff, function(e) sprintf("%.4g (%.2g)", e$mean, e$se))
  rownames(shown) <- model$params
  print(noquote(shown))
  if (!is.null(model$rows) && "tessel auto" %in% names(results)) {
    per <- results[["tessel auto"]]$seconds /
      (ceiling(entry$auto * scale) * 1.4) / model$rows * 1e9
    cat(sprintf("tessel auto: %.1f ns per sweep per observation\n", per))
  }
  rows[[key]] <- table
}
invisible(rows)
