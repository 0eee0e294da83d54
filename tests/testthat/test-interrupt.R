# Interrupting a run, in a child R process that interrupts itself from an
# R-function node after a few hundred updates.

# Runs the lines in a fresh R process with this library; returns its output.
run_child <- function(lines) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "library(tessel)",
    "calls <- 0",
    "m <- normal_node(0, mu = 0, tau = 1)",
    "v <- normal_node(c(0, 0, 0), mu = 0, tau = 1)",
    lines
  ), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                 stdout = TRUE, stderr = TRUE)
  trimws(out)
}

reported <- function(lines, key) {
  as.numeric(strsplit(sub(paste0("^", key, " "), "",
                          grep(paste0("^", key, " "), lines, value = TRUE)),
                      " ")[[1]])
}

# The interrupt reaches the sampler either at its own check between
# iterations or inside the R code of a node (here while it sleeps).
interrupt_cases <- list(
  list(name = "between iterations", after = "a"),
  list(name = "inside R code", after = "Sys.sleep(0.5); a")
)

test_that("an interrupted run returns the draws kept so far, with a warning", {
  for (case in interrupt_cases) {
    out <- run_child(c(
      "watch <- deterministic_node(function(a) {",
      "  calls <<- calls + 1",
      sprintf("  if (calls == 300) { tools::pskill(Sys.getpid(), tools::SIGINT); %s } else a",
              case$after),
      "}, m)",
      "warned <- NULL",
      "fit <- withCallingHandlers(",
      "  run_model(m, v, watch, iterations = 1e6, burn = 0, adapt = 0),",
      "  tessel_interrupted = function(w) {",
      "    warned <<- conditionMessage(w); invokeRestart('muffleWarning')",
      "  })",
      "cat('warned', warned, '\\n')",
      "k <- fit$settings$draws",
      "cat('counts', calls, k, length(fit$traces$m), nrow(fit$traces$v),",
      "    length(fit$traces$watch), '\\n')",
      "cat('flags', fit$settings$interrupted,",
      "    identical(fit$traces$watch, fit$traces$m),",
      "    identical(fit$traces$v[k, ], as.numeric(v)),",
      "    identical(fit$traces$m[k], as.numeric(m)),",
      "    all(is.finite(fit$traces$v)), '\\n')",
      "set.seed(1)",
      "fit <- run_model(m, iterations = 100, burn = 0, adapt = 0)",
      "cat('second', length(fit$traces$m), all(is.finite(fit$traces$m)), '\\n')"
    ))
    info <- paste(c(case$name, out), collapse = "\n")
    counts <- reported(out, "counts")
    expect_length(counts, 5)
    k <- counts[2]
    # the interrupt is seen within the checking interval, not at the end
    expect_lt(counts[1], 300 + 256)
    expect_gt(k, 100)
    expect_equal(counts[3:5], c(k, k, k), info = info)
    expect_true(any(grepl(sprintf("was interrupted.*holds the %d draws", k),
                          out)), info = info)
    expect_true("flags TRUE TRUE TRUE TRUE TRUE" %in% out, info = info)
    expect_true("second 100 TRUE" %in% out, info = info)
  }
})

# The R interface's handler asks the run to stop as below; the native entry
# point only returns what it kept when the call asks for it.
test_that("the native run keeps ending on an interrupt unless asked for partial results", {
  out <- run_child(c(
    "watch <- deterministic_node(function(a) {",
    "  calls <<- calls + 1",
    "  if (calls %% 1000 == 300) .Call('stopRun', PACKAGE = 'tessel')",
    "  a",
    "}, m)",
    "call <- quote(model(m, v, watch))",
    "attr(call, 'env') <- environment()",
    "plain <- tryCatch(.Call('runModel', call, 100000L, 0L, 0L, 1L, PACKAGE = 'tessel'),",
    "                  interrupt = function(e) 'interrupted')",
    "cat('plain', plain, '\\n')",
    "attr(call, 'partial') <- TRUE",
    "calls <- 0",
    "raw <- .Call('runModel', call, 100000L, 0L, 0L, 1L, PACKAGE = 'tessel')",
    "k <- length(raw$m)",
    "cat('partial', isTRUE(attr(raw, 'interrupted')), k %in% (calls - 0:1), calls == 300,",
    "    identical(dim(raw$v), c(k, 3L)), identical(raw$watch, raw$m),",
    "    identical(raw$v[k, ], as.numeric(v)), '\\n')"
  ))
  info <- paste(out, collapse = "\n")
  expect_true("plain interrupted" %in% out, info = info)
  expect_true("partial TRUE TRUE TRUE TRUE TRUE TRUE" %in% out, info = info)
})

# A stop asked for during adaptation: no draw is kept, and every trace is
# there with no rows, in its shape.
test_that("a run stopped before its first draw returns empty traces", {
  m <- normal_node(0, mu = 0, tau = 1)
  v <- normal_node(c(0, 0, 0), mu = 0, tau = 1)
  calls <- 0
  watch <- deterministic_node(function(a) {
    calls <<- calls + 1
    if (calls == 50) .Call("stopRun", PACKAGE = "tessel")
    a
  }, m)
  set.seed(3)
  expect_warning(
    fit <- run_model(m, v, watch, iterations = 100, burn = 0, adapt = 1000),
    "interrupted.*holds the 0 draws", class = "tessel_interrupted")
  expect_true(fit$settings$interrupted)
  expect_identical(fit$settings$draws, 0L)
  expect_identical(fit$traces$m, numeric(0))
  expect_identical(dim(fit$traces$v), c(0L, 3L))
  expect_identical(fit$traces$watch, numeric(0))
  expect_lt(calls, 100)
})

# A stop asked for from inside the model (as the R interface's interrupt
# handler does), in this session: the same partial result from either
# sampler, and its draws are the first draws of the run not stopped.
stopping_model <- function(stop_at) {
  calls <- 0
  m <- normal_node(0.5, mu = 0, tau = 1)
  v <- normal_node(c(0, 0, 0), mu = m, tau = 1)
  watch <- deterministic_node(function(a) {
    calls <<- calls + 1
    if (calls == stop_at) .Call("stopRun", PACKAGE = "tessel")
    a
  }, m)
  list(m = m, v = v, watch = watch)
}

test_that("a stopped run of either sampler keeps the first draws of the full run", {
  for (sampler in c("auto", "joint")) {
    full <- stopping_model(Inf)
    set.seed(8)
    reference <- run_model(full, iterations = 400, burn = 50, adapt = 0,
                           sampler = sampler)
    model <- stopping_model(250)
    set.seed(8)
    expect_warning(
      fit <- run_model(model, iterations = 400, burn = 50, adapt = 0,
                       sampler = sampler),
      "interrupted.*holds the [0-9]+ draws", class = "tessel_interrupted")
    k <- fit$settings$draws
    expect_true(fit$settings$interrupted, info = sampler)
    expect_gt(k, 0)
    expect_lt(k, 400)
    expect_identical(fit$traces$m, reference$traces$m[seq_len(k)],
                     info = sampler)
    expect_identical(fit$traces$v, reference$traces$v[seq_len(k), ],
                     info = sampler)
    expect_identical(fit$traces$watch, fit$traces$m, info = sampler)
    expect_identical(fit$last[[1]]$v, as.numeric(model$v), info = sampler)
  }
})

# Chains run in this session: the chain stopped ends the run, no further
# chain starts, and the result keeps the chains and common length that
# hold the most draws, each a prefix of the chain run to its end.
test_that("a stopped run of several chains keeps the chains that hold the most draws", {
  full <- stopping_model(Inf)
  set.seed(30)
  reference <- run_model(full, iterations = 300, burn = 0, adapt = 0,
                         sampler = "joint", chains = 3)
  per_chain <- function(trace, chains) matrix(trace, ncol = chains)
  ref_m <- per_chain(reference$traces$m, 3)
  cases <- list(
    # stopped early in chain 2: chain 1 alone holds more
    list(stop_at = 320, kept = 1L, left = "chain 2 \\([0-9]+ draws\\), chain 3 \\(not run\\)"),
    # stopped late in chain 2: both chains, cut to chain 2's length
    list(stop_at = 560, kept = 1:2, left = "chain 3 \\(not run\\)")
  )
  for (case in cases) {
    model <- stopping_model(case$stop_at)
    set.seed(30)
    warned <- NULL
    fit <- withCallingHandlers(
      run_model(model, iterations = 300, burn = 0, adapt = 0,
                sampler = "joint", chains = 3),
      tessel_interrupted = function(w) {
        warned <<- conditionMessage(w)
        invokeRestart("muffleWarning")
      })
    label <- paste("stop at", case$stop_at, warned)
    k <- fit$settings$draws
    expect_identical(fit$settings$kept_chains, case$kept, info = label)
    expect_identical(fit$settings$chains, length(case$kept), info = label)
    if (length(case$kept) == 1) {
      expect_identical(k, 300L, info = label)
    } else {
      expect_gt(k, 150)
      expect_lt(k, 300)
    }
    expect_identical(per_chain(fit$traces$m, length(case$kept)),
                     ref_m[seq_len(k), case$kept, drop = FALSE], info = label)
    expect_identical(dim(fit$traces$v), c(k * length(case$kept), 3L),
                     info = label)
    expect_match(warned, paste0("left out: ", case$left), info = label)
    # the nodes hold the first kept chain's last state
    expect_identical(as.numeric(model$m), fit$last[[1]]$m, info = label)
    expect_identical(dim(as.array(fit)), c(k, length(case$kept), 5L),
                     info = label)
  }
})

# Chains on future's workers: an interrupt while one chain is still running
# stops it and keeps the chain that finished. The first worker to reach
# its 50th update takes a lock and becomes the slow one; it interrupts the
# session once the other chain has had ample time to finish.
test_that("an interrupt during parallel chains keeps the finished ones", {
  lock <- tempfile()
  out <- run_child(c(
    "future::plan(future::multisession, workers = 2)",
    "master <- Sys.getpid()",
    sprintf("lock <- %s", deparse(lock)),
    "slow <- FALSE",
    "watch <- deterministic_node(function(a) {",
    "  calls <<- calls + 1",
    "  if (calls == 50) slow <<- dir.create(lock, showWarnings = FALSE)",
    "  if (slow) {",
    "    Sys.sleep(0.02)",
    "    if (calls == 300) tools::pskill(master, tools::SIGINT)",
    "  }",
    "  a",
    "}, m)",
    "warned <- ''",
    "fit <- withCallingHandlers(",
    "  run_model(m, watch, iterations = 2000, burn = 0, adapt = 0,",
    "            sampler = 'joint', chains = 2),",
    "  tessel_interrupted = function(w) {",
    "    warned <<- conditionMessage(w); invokeRestart('muffleWarning')",
    "  })",
    "cat('warned', warned, '\\n')",
    "cat('kept', fit$settings$chains, fit$settings$draws, length(fit$traces$m),",
    "    identical(as.numeric(m), fit$last[[1]]$m), '\\n')"
  ))
  unlink(lock, recursive = TRUE)
  info <- paste(out, collapse = "\n")
  expect_true("kept 1 2000 2000 TRUE" %in% out, info = info)
  expect_true(any(grepl("warned .*interrupted.*holds the 2000 draws of chain [12] .*left out: chain [12] \\(stopped on its worker\\)",
                        out)), info = info)
})
