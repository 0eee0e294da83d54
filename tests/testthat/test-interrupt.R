# Interrupting a run, in a child R process that interrupts itself from an
# R-function node after a few hundred updates.

test_that("an interrupt ends the run promptly and the session goes on", {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "library(tessel)",
    "calls <- 0",
    "m <- normal_node(0, mu = 0, tau = 1)",
    "watch <- deterministic_node(function(a) {",
    "  calls <<- calls + 1",
    "  if (calls == 300) tools::pskill(Sys.getpid(), tools::SIGINT)",
    "  a",
    "}, m)",
    "outcome <- tryCatch({",
    "  run_model(m, watch, iterations = 1e6, burn = 0, adapt = 0,",
    "            sampler = 'joint')",
    "  'finished'",
    "}, interrupt = function(e) 'interrupted')",
    "cat('outcome', outcome, '\\n')",
    "cat('calls', calls, '\\n')",
    "set.seed(1)",
    "fit <- run_model(m, iterations = 100, burn = 0, adapt = 0)",
    "cat('second', length(fit$traces$m), all(is.finite(fit$traces$m)), '\\n')"
  ), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                 stdout = TRUE, stderr = TRUE)
  lines <- trimws(out)
  expect_true("outcome interrupted" %in% lines, info = paste(out, collapse = "\n"))
  calls <- as.numeric(sub("calls ", "", grep("^calls ", lines, value = TRUE)))
  # the interrupt is seen within the checking interval, not at the end
  expect_lt(calls, 300 + 256)
  expect_true("second 100 TRUE" %in% lines, info = paste(out, collapse = "\n"))
})
