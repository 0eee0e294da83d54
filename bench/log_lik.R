# The pointwise log-likelihood's replay: seconds and nanoseconds per value
# for regressions of 10^4 and 10^5 rows (normal through a linear
# predictor, Poisson through a log-linear one, both recomputed at every
# draw), beside R's vectorised density over the same draws (median of 3).
#
#   R_LIBS=<lib> Rscript bench/log_lik.R
suppressPackageStartupMessages(library(tessel))

bench_log_lik <- function(kind, n, iterations = 200, seed = 5) {
  set.seed(seed)
  x <- runif(n, -1, 1)
  X <- cbind(1, x)
  b <- normal_node(c(0.5, 0.2), mu = 0, tau = 0.01)
  if (kind == "normal") {
    tau <- gamma_node(1, alpha = 1, beta = 1)
    mu <- linear_node(X, b)
    y <- normal_node(0.5 + 0.2 * x + rnorm(n), mu = mu, tau = tau,
                     observed = TRUE)
    nodes <- list(b = b, tau = tau, mu = mu, y = y)
  } else {
    eta <- log_linear_node(X, b)
    y <- poisson_node(rpois(n, exp(0.5 + 0.2 * x)), lambda = eta,
                      observed = TRUE)
    nodes <- list(b = b, eta = eta, y = y)
  }
  set.seed(seed)
  fit <- run_model(nodes, iterations = iterations, burn = 0, adapt = 100,
                   progress = FALSE)
  names <- names(nodes)
  computed <- names %in% c("mu", "eta")
  model <- list(nodes = nodes, names = names,
                run_order = c(which(!computed), which(computed)),
                options = list())
  replay <- median(replicate(3, system.time(
    tessel:::pointwise_log_lik(model, fit$traces))[["elapsed"]]))
  # R's vectorised density over the same draws x rows, for scale
  B <- fit$traces$b
  by_r <- median(replicate(3, system.time({
    m <- B %*% t(X)
    if (kind == "normal") {
      stats::dnorm(rep(y, each = iterations), m,
                   1 / sqrt(fit$traces$tau), log = TRUE)
    } else {
      stats::dpois(rep(y, each = iterations), exp(m), log = TRUE)
    }
  })[["elapsed"]]))
  values <- as.numeric(iterations) * n
  data.frame(model = sprintf("%s N = %d", kind, n), draws = iterations,
             replay_s = replay, ns_per_value = 1e9 * replay / values,
             r_dens_s = by_r)
}

rows <- do.call(rbind, lapply(c(1e4, 1e5), function(n) {
  rbind(bench_log_lik("normal", n), bench_log_lik("poisson", n))
}))
print(rows, digits = 3, row.names = FALSE)
