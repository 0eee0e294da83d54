# The cost of preparing a run as the workspace grows: a small model run
# for one iteration in an empty global environment, with 10^5 small global
# variables, and with a global list of 10^7 elements. Preparation must not
# depend on what else the workspace holds.
#   Rscript bench/workspace.R        (after the package is installed)
library(tessel)

# Median milliseconds per run, over batches of runs.
time_of <- function(expr, batches = 15, per_batch = 20) {
  expr <- substitute(expr)
  env <- parent.frame()
  elapsed <- replicate(batches, {
    started <- proc.time()[["elapsed"]]
    for (i in seq_len(per_batch)) eval(expr, env)
    proc.time()[["elapsed"]] - started
  })
  1000 * stats::median(elapsed) / per_batch
}

m <- normal_node(0, mu = 0, tau = 1e-4)
y <- normal_node(c(4.2, 3.1, 3.9), mu = m, tau = 1, observed = TRUE)
one_run <- function() {
  run_model(m, y, iterations = 1, burn = 0, adapt = 0, progress = FALSE)
}
invisible(one_run())

empty <- time_of(one_run())
for (i in seq_len(1e5)) assign(sprintf("v%06d", i), i, envir = globalenv())
many <- time_of(one_run())
rm(list = sprintf("v%06d", seq_len(1e5)), envir = globalenv())
big_list <- as.list(seq_len(1e7))
with_list <- time_of(one_run())
rm(big_list)

cat(sprintf("%-34s %10s %8s\n", "workspace", "run (ms)", "ratio"))
cat(sprintf("%-34s %10.2f %8.2f\n", "empty", empty, 1))
cat(sprintf("%-34s %10.2f %8.2f\n", "10^5 small global variables", many,
            many / empty))
cat(sprintf("%-34s %10.2f %8.2f\n", "a global list of 10^7 elements",
            with_list, with_list / empty))
