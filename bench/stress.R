# Stress: many small runs, and one long run that records nothing. Memory
# (resident set, after gc()) and time must stay flat.
#
#   Rscript bench/stress.R [runs] [long-iterations]
#
# defaults: 100000 small runs, 1e7 iterations. Prints one line per tenth of
# the small runs, then the long run's resident memory before, at its peak
# and after.
suppressPackageStartupMessages(library(tessel))

args <- commandArgs(trailingOnly = TRUE)
runs <- if (length(args) >= 1) as.numeric(args[1]) else 1e5
long <- if (length(args) >= 2) as.numeric(args[2]) else 1e7

status_mb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"),
               value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
rss_mb <- function() {
  gc()
  status_mb("VmRSS")
}
# Linux: writing 5 resets the peak resident set to the current one.
reset_peak <- function() {
  ok <- tryCatch({
    cat("5", file = "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  invisible(ok)
}

set.seed(1)
m <- normal_node(0, mu = 0, tau = 1e-2)
y <- normal_node(rnorm(10, 3), mu = m, tau = 1, observed = TRUE)
s <- gamma_node(1, alpha = 1, beta = 1)
d <- deterministic_node(function(a) a * 2, m)

block <- max(1, round(runs / 10))
cat(sprintf("%d small runs (normal mean, gamma, R-function node; 10 iterations each)\n",
            runs))
cat(sprintf("%10s %12s %14s\n", "runs", "rss MB", "us per run"))
cat(sprintf("%10d %12.1f %14s\n", 0, rss_mb(), "-"))
done <- 0
first_rate <- NA
while (done < runs) {
  n <- min(block, runs - done)
  started <- proc.time()[["elapsed"]]
  for (i in seq_len(n)) {
    run_model(m, y, s, d, iterations = 10, burn = 0, adapt = 0,
              progress = FALSE)
  }
  seconds <- proc.time()[["elapsed"]] - started
  done <- done + n
  rate <- 1e6 * seconds / n
  if (is.na(first_rate)) first_rate <- rate
  cat(sprintf("%10d %12.1f %14.1f\n", done, rss_mb(), rate))
}
cat(sprintf("time per run, last block / first block: %.2f\n", rate / first_rate))

cat(sprintf("\none run of %g iterations, thin = iterations (nothing recorded but the last)\n",
            long))
big <- normal_node(numeric(10), mu = 0, tau = 1)
before <- rss_mb()
peak_known <- reset_peak()
started <- proc.time()[["elapsed"]]
fit <- run_model(big, iterations = long, burn = 0, adapt = 0, thin = long,
                 progress = FALSE)
seconds <- proc.time()[["elapsed"]] - started
peak <- status_mb("VmHWM")
after <- rss_mb()
cat(sprintf("rss MB before %.1f, peak %s, after %.1f; %.2f s (%.0f ns per iteration)\n",
            before, if (peak_known) sprintf("%.1f", peak) else "unknown",
            after, seconds, 1e9 * seconds / long))
