# The cost of run_model()'s model checks beside the run itself, for a
# regression of 10^4 and 10^5 rows (5 coefficients, a precision).
#   Rscript bench/checks.R        (after the package is installed)
library(tessel)

time_of <- function(expr, times = 20) {
  expr <- substitute(expr)
  env <- parent.frame()
  elapsed <- replicate(times, system.time(eval(expr, env))[["elapsed"]])
  stats::median(elapsed)
}

cat(sprintf("%8s %14s %14s %18s\n", "rows", "checks (ms)", "logp (ms)",
            "1000 moves (ms)"))
for (n in c(1e4, 1e5)) {
  set.seed(1)
  X <- cbind(1, matrix(rnorm(n * 4), n, 4))
  b <- normal_node(rep(0, 5), mu = 0, tau = 1e-2)
  tau <- gamma_node(1, alpha = 0.01, beta = 0.01)
  mu <- linear_node(X, b)
  y <- normal_node(drop(X %*% (1:5)) + rnorm(n), mu = mu, tau = tau,
                   observed = TRUE)
  nodes <- list(b, tau, mu, y)
  names <- c("b", "tau", "mu", "y")
  checks <- time_of({
    checked <- tessel:::check_model(nodes, names, NULL, "run_model")
    tessel:::check_start(checked)
  })
  one_logp <- time_of(logp(y))
  moves <- time_of(run_model(b, tau, mu, y, iterations = 1000, burn = 0,
                             adapt = 0), times = 3)
  cat(sprintf("%8d %14.2f %14.2f %18.1f\n", as.integer(n), 1e3 * checks,
              1e3 * one_logp, 1e3 * moves))
}
