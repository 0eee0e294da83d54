# Sizes and memory peaks of three results, each case in its own R process
# under /usr/bin/time -v (maximum resident set size):
#   - fit$tuning of a block walk over K = 2000 elements, 4 chains;
#   - log_lik = TRUE over 10^6 observed rows (100 draws: 0.8 GB of result),
#     one chain and four chains of 25 draws, against the same run without;
#   - an R-function node of 5 * 10^7 elements (400 MB) whose function
#     returns a compact result, against the same node returning a plain
#     one: the peak is set by the run's start (the node's own storage and
#     start state), so the copies of the result the sampler makes are
#     counted too (R allocations of the result's size inside the native
#     call, one per evaluation before).
# Set TESSEL_BENCH_BEFORE_LIB to a library holding another build of tessel
# to measure it side by side.
#   R_LIBS=<lib> Rscript bench/sizes.R [tuning|log_lik|function]
cases <- list(
  tuning = list(
    label = "tuning, block K = 2000, 4 chains",
    code = c(
      "x <- normal_node(numeric(2000), mu = 0, tau = 1)",
      "fit <- suppressWarnings(run_model(list(x = x), chains = 4, iterations = 10, burn = 0, adapt = 100, progress = FALSE, updaters = list(x = 'block')))",
      "cat('RESULT_MB', as.numeric(object.size(fit$tuning)) / 2^20, '\\n')")),
  log_lik_1 = list(
    label = "log_lik, 10^6 rows, 1 chain x 100",
    code = c(
      "n <- 1e6; X <- cbind(1, runif(n))",
      "b <- normal_node(c(0, 0), mu = 0, tau = 0.01); tau <- gamma_node(1, alpha = 1, beta = 1)",
      "mu <- linear_node(X, b); y <- normal_node(rnorm(n), mu = mu, tau = tau, observed = TRUE)",
      "fit <- run_model(b, tau, mu, y, iterations = 100, burn = 0, adapt = 0, progress = FALSE, log_lik = LOGLIK)",
      "cat('RESULT_MB', as.numeric(object.size(fit$log_lik)) / 2^20, '\\n')")),
  log_lik_4 = list(
    label = "log_lik, 10^6 rows, 4 chains x 25",
    code = c(
      "n <- 1e6; X <- cbind(1, runif(n))",
      "b <- normal_node(c(0, 0), mu = 0, tau = 0.01); tau <- gamma_node(1, alpha = 1, beta = 1)",
      "mu <- linear_node(X, b); y <- normal_node(rnorm(n), mu = mu, tau = tau, observed = TRUE)",
      "fit <- run_model(b, tau, mu, y, chains = 4, iterations = 25, burn = 0, adapt = 0, progress = FALSE, log_lik = LOGLIK)",
      "cat('RESULT_MB', as.numeric(object.size(fit$log_lik)) / 2^20, '\\n')")),
  "function" = list(
    label = "R-function node, 5e7 elements, compact result",
    code = c(
      "n <- 5e7; a <- normal_node(1, mu = 0, tau = 1)",
      "f <- deterministic_node(function(a) if (COMPACT) seq_len(n) else rep(1, n), a, .dim = n)",
      "y <- normal_node(0, mu = a, tau = 1, observed = TRUE)",
      "prof <- tempfile(); Rprofmem(prof, threshold = n * 4)",
      "fit <- run_model(a, f, y, iterations = 3, burn = 0, adapt = 0, progress = FALSE, monitor = 'a')",
      "Rprofmem(NULL)",
      "lines <- unlist(strsplit(readLines(prof), '(?<=\\\") (?=[0-9])', perl = TRUE))",
      "copies <- sum(grepl('native_call', lines) & as.numeric(sub(' :.*', '', lines)) >= n * 8, na.rm = TRUE)",
      "cat('COPIES', copies, '\\n')",
      "cat('RESULT_MB', n * 8 / 2^20, '\\n')")))

run_case <- function(lib, code) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c("suppressMessages(library(tessel))", "set.seed(1)", code),
             script)
  out <- suppressWarnings(system2("/usr/bin/time",
    c("-v", file.path(R.home("bin"), "Rscript"), "--vanilla", script),
    stdout = TRUE, stderr = TRUE, env = sprintf("R_LIBS=%s", lib)))
  peak <- grep("Maximum resident set size", out, value = TRUE)
  result <- grep("^RESULT_MB", out, value = TRUE)
  copies <- grep("^COPIES", out, value = TRUE)
  if (length(peak) == 0 || length(result) == 0) {
    stop(paste(out, collapse = "\n"))
  }
  c(peak = as.numeric(sub(".*: *", "", peak)) / 1024,
    result = as.numeric(strsplit(result, " ")[[1]][2]),
    copies = if (length(copies)) as.numeric(strsplit(copies, " ")[[1]][2]) else NA)
}

libs <- c(current = Sys.getenv("R_LIBS", .libPaths()[1]))
before <- Sys.getenv("TESSEL_BENCH_BEFORE_LIB")
if (nzchar(before)) libs <- c(before = before, libs)
which <- commandArgs(TRUE)
if (length(which) == 0) which <- c("tuning", "log_lik", "function")

cat(sprintf("%-46s %-8s %10s %10s %10s %12s %7s\n", "case", "build",
            "result MB", "base MB", "peak MB", "extra/result", "copies"))
for (name in names(cases)) {
  if (!any(startsWith(name, which))) next
  case <- cases[[name]]
  for (build in names(libs)) {
    # the same process without the part measured, for its baseline
    base_code <- switch(name,
      tuning = sub("adapt = 100", "adapt = 0", case$code, fixed = TRUE),
      "function" = sub("COMPACT", "FALSE", case$code, fixed = TRUE),
      sub("LOGLIK", "FALSE", case$code, fixed = TRUE))
    code <- sub("COMPACT", "TRUE", sub("LOGLIK", "TRUE", case$code))
    base <- run_case(libs[[build]], base_code)
    got <- run_case(libs[[build]], code)
    cat(sprintf("%-46s %-8s %10.1f %10.0f %10.0f %12.2f %7s\n", case$label,
                build, got[["result"]], base[["peak"]], got[["peak"]],
                (got[["peak"]] - base[["peak"]]) / got[["result"]],
                if (is.na(got[["copies"]])) "" else got[["copies"]]))
  }
}
