# The library against the cost floor of its joint move (a plain C++ loop,
# bench/floor.cpp), and how the cost per iteration grows with the rows of
# the data. Prints two tables:
#   floor:  time per iteration of run_model() and of the loop, side by side,
#           N = 1000 rows, P = 5 coefficients; target ratio <= 1.2;
#   growth: time per iteration per data row at N = 10^3 .. 10^6; target:
#           flat within 1.5x.
# The joint-move rows run run_model(sampler = "joint", fast_log = TRUE), the
# loop's move and logarithm; the Gibbs-sweep row and the random-intercept
# growth rows run the sweep sampler, run_model(sampler = "auto").
#   Rscript bench/floor.R
suppressMessages(library(tessel))

args <- commandArgs(trailingOnly = FALSE)
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", args, value = TRUE)[1])))
Sys.setenv(PKG_CPPFLAGS = paste0("-I", file.path(here, "..", "src"), " -DTESSEL_WITH_R"))
Rcpp::sourceCpp(file.path(here, "floor.cpp"), rebuild = TRUE, showOutput = FALSE,
                cacheDir = file.path(tempdir(), "tessel-floor"))

has_sweep <- "sampler" %in% names(formals(tessel::run_model))
# Compare like with like: the loop is the joint move with the table
# logarithm of the native path, so the library is asked for both.
joint_args <- list(sampler = "joint", fast_log = TRUE)
sweep_args <- list(sampler = "auto")

P <- 5
prior_tau <- 0.01
alpha <- 0.01
beta <- 0.01

make_data <- function(n, logistic = FALSE) {
  set.seed(100 + n)
  # Small columns keep the posterior wide enough for the starting scales,
  # so that the chain moves without adaptation.
  X <- matrix(rnorm(n * P, sd = 0.05), n, P)
  eta <- drop(X %*% c(1, -1, 0.5, 2, 0))
  y <- if (logistic) rbinom(n, 1, plogis(eta)) else eta + rnorm(n)
  list(X = X, y = as.numeric(y))
}

library_linear <- function(d, iterations, extra = joint_args) {
  X <- d$X
  b <- normal_node(numeric(P), mu = 0, tau = 0.01)
  tau <- gamma_node(1, alpha = 0.01, beta = 0.01)
  eta <- linear_node(X, b)
  y <- normal_node(d$y, mu = eta, tau = tau, observed = TRUE)
  do.call(run_model, c(list(b = b, tau = tau, eta = eta, y = y,
                            iterations = iterations, burn = 0, adapt = 0,
                            progress = FALSE), extra))
}

library_logistic <- function(d, iterations, extra = joint_args) {
  X <- d$X
  b <- normal_node(numeric(P), mu = 0, tau = 0.01)
  p <- logistic_node(X, b)
  y <- bernoulli_node(d$y, p = p, observed = TRUE)
  do.call(run_model, c(list(b = b, p = p, y = y, iterations = iterations,
                            burn = 0, adapt = 0, progress = FALSE),
                       extra))
}

# The native entry point's own move, which the loop follows draw for draw:
# the table logarithm of p. The R interface's joint sampler scores the data
# from the linear predictor instead (no overflow: an exp and a log1p per
# row), so its logistic row is not the loop's arithmetic.
native_logistic <- function(d, iterations) {
  X <- d$X
  b <- normal_node(numeric(P), mu = 0, tau = 0.01)
  p <- logistic_node(X, b)
  y <- bernoulli_node(d$y, p = p, observed = TRUE)
  env <- environment()
  tessel:::compute_deterministic("p", env)
  call <- as.call(lapply(c("model", "b", "y", "p"), as.name))
  attr(call, "env") <- env
  attr(call, "monitor") <- "b"
  .Call("runModel", call, as.integer(iterations), 0L, 0L, 1L,
        PACKAGE = "tessel")
}

# Median seconds per iteration over alternating repetitions of each runner.
side_by_side <- function(runners, iterations, reps = 7) {
  times <- matrix(NA_real_, reps, length(runners),
                  dimnames = list(NULL, names(runners)))
  for (r in seq_len(reps)) {
    for (k in seq_along(runners)) {
      set.seed(7)
      times[r, k] <- system.time(runners[[k]](iterations))[["elapsed"]]
    }
  }
  apply(times, 2, stats::median) / iterations
}

cat(sprintf("cores: %d (shared machine; times are medians of alternating runs)\n",
            parallel::detectCores()))

# Same seed, same draws: the loop is the library's move, not an imitation.
d_lin <- make_data(1000)
d_log <- make_data(1000, logistic = TRUE)
set.seed(7); lib <- library_linear(d_lin, 2000)
set.seed(7); lo <- floor_linear(d_lin$X, d_lin$y, 2000, prior_tau, alpha, beta)
same_linear <- identical(unname(lib$traces$b), lo$b) &&
  identical(lib$traces$tau, lo$tau)
set.seed(7); lib <- library_logistic(d_log, 2000)
set.seed(7); lo <- floor_logistic(d_log$X, d_log$y, 2000, prior_tau)
same_logistic <- identical(unname(lib$traces$b), lo$b)
set.seed(7); native <- native_logistic(d_log, 2000)
same_native <- identical(unname(native$b), lo$b)

cat("\n== floor: N = 1000 rows, P = 5, every draw recorded (b and tau)\n")
cat(sprintf("%-28s %12s %12s %8s %8s %s\n", "model", "library us", "floor us",
            "ratio", "accept", "same draws"))
floor_row <- function(label, runners, iterations, accept, same) {
  t <- side_by_side(runners, iterations)
  cat(sprintf("%-28s %12.3f %12.3f %8.3f %8.3f %s\n", label, 1e6 * t[1],
              1e6 * t[2], t[1] / t[2], accept, same))
}
it <- 100000
floor_row("linear (joint move)",
          list(library = function(n) library_linear(d_lin, n),
               floor = function(n) floor_linear(d_lin$X, d_lin$y, n, prior_tau,
                                                alpha, beta)),
          it, lo_acc <- floor_linear(d_lin$X, d_lin$y, it, prior_tau, alpha,
                                     beta)$accepted / it, same_linear)
floor_row("logistic (joint move)",
          list(library = function(n) library_logistic(d_log, n),
               floor = function(n) floor_logistic(d_log$X, d_log$y, n,
                                                  prior_tau)),
          it, floor_logistic(d_log$X, d_log$y, it, prior_tau)$accepted / it,
          same_logistic)
floor_row("logistic (native runModel)",
          list(library = function(n) native_logistic(d_log, n),
               floor = function(n) floor_logistic(d_log$X, d_log$y, n,
                                                  prior_tau)),
          it, floor_logistic(d_log$X, d_log$y, it, prior_tau)$accepted / it,
          same_native)
gibbs_it <- 100000
if (has_sweep) {
  floor_row("linear (Gibbs sweep)",
            list(library = function(n) library_linear(d_lin, n, sweep_args),
                 floor = function(n) gibbs_linear(d_lin$X, d_lin$y, n,
                                                  prior_tau, alpha, beta)),
            gibbs_it, 1, "-")
} else {
  t <- side_by_side(list(floor = function(n) gibbs_linear(d_lin$X, d_lin$y, n,
                                                          prior_tau, alpha,
                                                          beta)), gibbs_it, 3)
  cat(sprintf("%-28s %12s %12.3f %8s %8s %s\n", "linear (Gibbs sweep)",
              "pending", 1e6 * t[1], "-", "1.000",
              "[placeholder: needs run_model(sampler = \"auto\")]"))
}
cat("ratio = library / floor; target <= 1.2\n")
cat("logistic (joint move) scores the data from the linear predictor (exact,\n",
    "no overflow); the loop and runModel use the table log of p\n", sep = "")

# What keeping a draw costs: the predictor of 1000 rows recorded or not.
cat("\n== recording: linear N = 1000, P = 5, us per iteration\n")
cat(sprintf("%-34s %10s %10s\n", "recorded", "thin 1", "thin 10"))
has_monitor <- "monitor" %in% names(formals(tessel::run_model))
for (case in list(list(label = "b, tau (default)", monitor = NULL),
                  list(label = "b, tau, eta (1000 values)",
                       monitor = c("b", "tau", "eta")))) {
  extra <- if (has_monitor && !is.null(case$monitor)) {
    list(monitor = case$monitor)
  } else {
    list()
  }
  t <- sapply(c(1, 10), function(thin) {
    side_by_side(list(library = function(n) {
      library_linear(d_lin, n, c(joint_args, extra, list(thin = thin)))
    }), 50000, reps = 5)
  })
  cat(sprintf("%-34s %10.3f %10.3f\n", case$label, 1e6 * t[1], 1e6 * t[2]))
}

cat("\n== growth: time per iteration per data row, P = 5\n")
cat(sprintf("%-22s %9s %12s %12s %12s %8s\n", "model", "N", "library us",
            "ns per row", "floor ns/row", "vs 1e3"))
growth <- function(label, lib_run, floor_run, logistic) {
  first <- NA
  for (n in 10^(3:6)) {
    d <- make_data(n, logistic)
    iterations <- max(100, round(2e7 / n))
    t <- side_by_side(list(library = function(k) lib_run(d, k),
                           floor = function(k) floor_run(d, k)),
                      iterations, reps = if (n >= 1e6) 3 else 5)
    per_row <- 1e9 * t / n
    if (is.na(first)) first <- per_row[1]
    cat(sprintf("%-22s %9.0f %12.2f %12.3f %12.3f %8.2f\n", label, n,
                1e6 * t[1], per_row[1], per_row[2], per_row[1] / first))
  }
}
growth("linear", library_linear,
       function(d, k) floor_linear(d$X, d$y, k, prior_tau, alpha, beta), FALSE)
growth("logistic", library_logistic,
       function(d, k) floor_logistic(d$X, d$y, k, prior_tau), TRUE)

# A random-intercept model: y[i] ~ N(u[g[i]], tau), u ~ N(m, 1),
# its sweep cost per row at 10^2 .. 10^4 groups (10 rows per group).
if (has_sweep) {
  first <- NA
  for (groups in 10^(2:4)) {
    set.seed(groups)
    n <- 10 * groups
    g <- rep(seq_len(groups), each = 10)
    Xg <- matrix(1, n, 1)
    yv <- rnorm(groups)[g] + rnorm(n)
    m <- normal_node(0, mu = 0, tau = 0.01)
    B_mean <- deterministic_node(function(m) matrix(m, groups, 1), m)
    B <- normal_node(matrix(0, groups, 1), mu = B_mean, tau = 1)
    eta <- linear_grouped_node(Xg, B, g)
    tau <- gamma_node(1, alpha = 0.01, beta = 0.01)
    y <- normal_node(yv, mu = eta, tau = tau, observed = TRUE)
    iterations <- max(100, round(1e6 / n))
    seconds <- system.time(run_model(m = m, B = B, tau = tau,
                                     B_mean = B_mean, eta = eta, y = y,
                                     iterations = iterations, burn = 0,
                                     adapt = 0, progress = FALSE,
                                     sampler = "auto"))[["elapsed"]]
    per_row <- 1e9 * seconds / iterations / n
    if (is.na(first)) first <- per_row
    cat(sprintf("%-22s %9.0f %12.2f %12.3f %12s %8.2f\n",
                "random intercept", groups, 1e6 * seconds / iterations,
                per_row, "-", per_row / first))
  }
} else {
  cat(sprintf("%-22s %9s %12s %12s %12s %8s\n", "random intercept",
              "1e2..1e4", "pending", "-", "-",
              "[placeholder: needs run_model(sampler = \"auto\")]"))
}
cat("vs 1e3 = ns per row against the smallest N; target: within 1.5x\n")
