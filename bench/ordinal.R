# The housing ordered regressions (MASS::housing, Sat ~ Infl + Type + Cont,
# the counts Freq), logit and probit: min effective draws per second of
# tessel's default sampler, beside JAGS (glm module loaded) and Stan, one
# chain each, side by side in one process, on the same data and (flat, or
# as good as flat) priors. Each peer gets its fastest form of the counts:
# tessel the 72 rows with weights, JAGS the 24 covariate patterns as
# multinomial counts, Stan the 72 rows with weighted log-densities; all
# score the same likelihood as the 1,681 expanded rows. tessel runs twice:
# the nodes written by hand over the uncentred design, and tessel_glm()'s
# cumulative family (centred predictors; timed as the whole call, model
# building included) where the installed version has it. Means are
# printed beside MASS::polr's estimates.
#   R_LIBS=<lib> Rscript bench/ordinal.R [iterations]
library(tessel)
args <- commandArgs(FALSE)
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", args,
                                                       value = TRUE))))
source(file.path(here, "compare", "models.R"))
iterations <- as.integer(c(commandArgs(TRUE), 20000)[1])

bench_link <- function(link) {
  h <- MASS::housing
  X <- model.matrix(~ Infl + Type + Cont, h)[, -1]
  sat <- as.numeric(h$Sat)
  p <- ncol(X)
  pol <- MASS::polr(Sat ~ Infl + Type + Cont, weights = Freq, data = h,
                    method = if (link == "logit") "logistic" else "probit")
  reference <- c(coef(pol), pol$zeta)

  # tessel: vague normal priors on the coefficients, the first cutpoint and
  # the log gap, plus the log-Jacobian of the gap, so the cutpoints' prior is
  # flat
  b <- normal_node(rep(0, p), mu = 0, tau = 1e-4)
  eta <- linear_node(X, b)
  c1 <- normal_node(-0.5, mu = 0, tau = 1e-4)
  gap <- normal_node(0, mu = 0, tau = 1e-4)
  cuts <- ordered_cutpoints(c1, gap)
  jacobian <- logdensity_node(~ gap)
  y <- ordered_node(sat, eta = eta, cutpoints = cuts, observed = TRUE,
                    weights = h$Freq, link = link)
  set.seed(1)
  ours <- tessel_run(list(b = b, c1 = c1, gap = gap, eta = eta, cuts = cuts,
                          jacobian = jacobian, y = y), "auto", iterations,
                     c("b", "cuts"))
  ours$updates <- vapply(c("b", "c1", "gap"), function(v) {
    plan <- sweep_plan(b = b, c1 = c1, gap = gap, eta = eta, cuts = cuts,
                       jacobian = jacobian, y = y)
    plan$update[plan$node == v]
  }, "")

  # tessel_glm(): the whole call, one chain, flat priors
  glm_fit <- NULL
  if (exists("cumulative", envir = asNamespace("tessel"))) {
    set.seed(1)
    warm <- max(100, iterations %/% 5)
    started <- proc.time()[["elapsed"]]
    fit <- tessel_glm(Sat ~ Infl + Type + Cont, h, weights = Freq,
                      family = tessel::cumulative(link),
                      prior = tessel_prior(flat = TRUE), chains = 1,
                      iterations = iterations, burn = warm, adapt = warm,
                      progress = FALSE)
    glm_fit <- list(draws = cbind(fit$traces$beta, fit$traces$cutpoints),
                    seconds = proc.time()[["elapsed"]] - started)
  }

  # JAGS: the 24 covariate patterns, each a multinomial over the three
  # categories; cutpoints the sorted pair of vague normals
  patterns <- h[h$Sat == "Low", c("Infl", "Type", "Cont")]
  counts <- t(sapply(seq_len(nrow(patterns)), function(i) {
    same <- h$Infl == patterns$Infl[i] & h$Type == patterns$Type[i] &
      h$Cont == patterns$Cont[i]
    h$Freq[same][order(h$Sat[same])]
  }))
  Xp <- model.matrix(~ Infl + Type + Cont, patterns)[, -1]
  jags_item <- list(
    code = gsub("F(", if (link == "logit") "ilogit(" else "phi(", fixed = TRUE, "model {
      for (i in 1:n) {
        mu[i] <- inprod(X[i, ], b)
        q[i, 1] <- F(cut[1] - mu[i])
        q[i, 2] <- F(cut[2] - mu[i]) - q[i, 1]
        q[i, 3] <- 1 - F(cut[2] - mu[i])
        y[i, 1:3] ~ dmulti(q[i, 1:3], total[i])
      }
      for (j in 1:p) { b[j] ~ dnorm(0, 1.0E-4) }
      for (k in 1:2) { c0[k] ~ dnorm(0, 1.0E-4) }
      cut[1:2] <- sort(c0)
    }"),
    data = list(y = counts, total = rowSums(counts), X = Xp, n = nrow(Xp),
                p = p),
    inits = list(b = rep(0, p), c0 = c(-0.5, 0.5)),
    monitor = c("b", "cut"))
  theirs <- NULL
  if (requireNamespace("rjags", quietly = TRUE)) {
    rjags::load.module("glm", quiet = TRUE)
    theirs <- jags_run(jags_item, iterations)
  }

  stan_item <- list(
    code = sub("LPMF", if (link == "logit") "ordered_logistic_lpmf" else "ordered_probit_lpmf", fixed = TRUE, "data {
      int<lower=1> N; int<lower=1> P; matrix[N, P] X;
      int<lower=1, upper=3> y[N]; vector[N] w;
    }
    parameters { vector[P] b; ordered[2] cut; }
    model {
      vector[N] eta = X * b;
      b ~ normal(0, 100);
      for (i in 1:N) target += w[i] * LPMF(y[i] | eta[i], cut);
    }"),
    data = list(N = nrow(X), P = p, X = X, y = as.integer(sat), w = h$Freq),
    init = list(b = rep(0, p), cut = c(-0.5, 0.5)))
  stan <- NULL
  if (requireNamespace("rstan", quietly = TRUE)) {
    # Debian's BH keeps Boost's headers in the system's include directory
    if (!dir.exists(rstan::rstan_options("boost_lib")) &&
        dir.exists("/usr/include/boost")) {
      rstan::rstan_options(boost_lib = "/usr/include")
    }
    stan <- suppressWarnings(stan_run(stan_item, iterations))
  }

  min_ess_rate <- function(run) {
    min(coda::effectiveSize(run$draws)) / run$seconds
  }
  report <- function(label, run) {
    if (is.null(run)) return(invisible())
    ess <- coda::effectiveSize(run$draws)
    means <- colMeans(run$draws)
    cat(sprintf("%-7s min ess %6.0f of %d in %6.2f s: min ess/s %8.0f; max |mean - polr| / sd %.3f\n",
                label, min(ess), iterations, run$seconds, min(ess) / run$seconds,
                max(abs(means - reference) / apply(run$draws, 2, sd))))
  }
  cat(sprintf("housing ordered %s, %d draws after warm-up\n", link, iterations))
  report("nodes", ours)
  report("glm", glm_fit)
  report("JAGS", theirs)
  report("Stan", stan)
  for (mine in list(list("nodes", ours), list("glm", glm_fit))) {
    if (is.null(mine[[2]])) next
    if (!is.null(theirs)) {
      cat(sprintf("tessel %s / JAGS (glm module) min ess/s: %.2f\n", mine[[1]],
                  min_ess_rate(mine[[2]]) / min_ess_rate(theirs)))
    }
    if (!is.null(stan)) {
      cat(sprintf("tessel %s / Stan (sampling only) min ess/s: %.2f\n",
                  mine[[1]], min_ess_rate(mine[[2]]) / min_ess_rate(stan)))
    }
  }
  cat(sprintf("tessel nodes updates: %s\n", paste(ours$updates, collapse = ", ")))
}

for (link in c("logit", "probit")) bench_link(link)
