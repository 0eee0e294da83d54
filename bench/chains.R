# Wall time of four chains of the README regression on four local workers
# against one chain in this session.
#   R_LIBS=<library with tessel> Rscript bench/chains.R [repetitions]
suppressPackageStartupMessages({
  library(tessel)
  library(future)
})
args <- commandArgs(trailingOnly = TRUE)
repetitions <- if (length(args) > 0) as.integer(args[1]) else 5L

# The README regression as the README runs it, and the same model on 10^4
# simulated rows run longer and thinned harder, so that sampling rather
# than the workers' start-up or the traces (the predictor's trace has one
# column per row) takes the time.
regression <- function(x, y) {
  X <- cbind(1, x - mean(x))
  b <- normal_node(c(0, 0), mu = 0, tau = 1e-4)
  tau <- gamma_node(0.01, alpha = 0.01, beta = 0.01)
  mu <- linear_node(X, b)
  dist <- normal_node(y, mu = mu, tau = tau, observed = TRUE)
  list(b = b, tau = tau, mu = mu, dist = dist)
}
set.seed(1)
speed <- runif(1e4, 4, 25)
workloads <- list(
  "README regression (50 rows)" = list(
    model = regression(cars$speed, cars$dist), iterations = 20000, thin = 10),
  "regression, 10^4 rows" = list(
    model = regression(speed, -17.6 + 3.9 * speed + rnorm(1e4, sd = 15)),
    iterations = 1e5, thin = 500)
)

time_run <- function(case, chains) {
  started <- proc.time()[["elapsed"]]
  fit <- run_model(case$model, iterations = case$iterations, burn = 2000,
                   adapt = 2000, thin = case$thin, chains = chains,
                   progress = FALSE)
  stopifnot(length(fit$traces$tau) == case$iterations / case$thin * chains)
  proc.time()[["elapsed"]] - started
}

median_time <- function(model, chains) {
  median(vapply(seq_len(repetitions), function(i) time_run(model, chains),
                numeric(1)))
}

cat(sprintf("%-30s %-28s %9s %8s\n", "model", "run", "seconds",
            "ratio"))
for (name in names(workloads)) {
  model <- workloads[[name]]  # a case: the model and its counts
  plan(sequential)
  one <- median_time(model, 1)
  rows <- list(c("1 chain, this session", one),
               c("4 chains, this session", median_time(model, 4)))
  for (backend in c("multisession", "multicore")) {
    if (backend == "multicore" && !parallelly::supportsMulticore()) next
    plan(backend, workers = 4)
    time_run(model, 4)  # the workers load the package on first use
    rows <- c(rows, list(c(sprintf("4 chains, %s", backend),
                           median_time(model, 4))))
  }
  plan(sequential)
  for (row in rows) {
    seconds <- as.numeric(row[2])
    cat(sprintf("%-30s %-28s %9.3f %8.2f\n", name, row[1], seconds,
                seconds / one))
  }
}
