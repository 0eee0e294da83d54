# A chain that fails among several: reported at once and by its number,
# the other chains stopped, the finished ones kept, the nodes put back and
# the backend left usable; and the state a failed run leaves.

# Four chains started at m = 1, 2, 3, 4 (the R function sees its chain's
# start exactly once, at the chain's first computation, so it knows which
# chain it is on every backend). Chain 1 is quick, chain 2 fails at its
# update `fail_after` (later than chain 1 ends), chains 3 and 4 are slow
# and record each update in `beats`, one file per process.
failing_model <- function(beats, fail_after = 100, slow = 0.01) {
  calls <- 0
  role <- "none"
  m <- normal_node(0, mu = 0, tau = 1)
  watch <- deterministic_node(function(a) {
    v <- as.numeric(a)
    if (v %in% 1:4) {
      role <<- c("fast", "fail", "slow", "slow")[v]
      calls <<- 0
    }
    calls <<- calls + 1
    if (role == "fail") {
      Sys.sleep(0.005)
      if (calls > fail_after) stop(sprintf("update %d fails", calls))
    } else if (role == "slow") {
      cat(".", file = file.path(beats, Sys.getpid()), append = TRUE)
      Sys.sleep(slow)
    }
    a
  }, m)
  y <- normal_node(c(0.1, -0.3), mu = watch, tau = 1, observed = TRUE)
  list(m = m, watch = watch, y = y)
}

run_failing <- function(model, ...) {
  set.seed(3)
  run_model(model, iterations = 200, burn = 0, adapt = 0, chains = 4,
            inits = function(k) list(m = as.numeric(k)), ...)
}

beat_counts <- function(beats) {
  files <- list.files(beats, full.names = TRUE)
  vapply(files, file.size, numeric(1))
}

# Where chains run: the plan to set, and whether a socket cluster of the
# parallel package is made, for `cluster =` or for future's cluster plan.
failure_backends <- function() {
  backends <- list(
    list(name = "sequential", plan = future::sequential),
    list(name = "multisession", plan = future::multisession),
    list(name = "cluster argument", cluster = "argument"),
    list(name = "cluster plan", cluster = "plan"))
  if (parallelly::supportsMulticore()) {
    backends <- c(backends, list(list(name = "multicore",
                                      plan = future::multicore)))
  }
  backends
}

test_that("a failing chain stops every chain at once, names itself and keeps the finished ones", {
  beats <- tempfile("beats-")
  dir.create(beats)
  on.exit(unlink(beats, recursive = TRUE), add = TRUE)
  # the same chains run to their end (nothing fails, nothing is slow)
  reference <- run_failing(failing_model(beats, fail_after = Inf, slow = 0))
  ref_m <- matrix(reference$traces$m, ncol = 4)
  unlink(list.files(beats, full.names = TRUE))
  old_plan <- future::plan()
  on.exit(future::plan(old_plan), add = TRUE)

  for (backend in failure_backends()) {
    label <- backend$name
    cluster <- NULL
    made <- NULL
    if (!is.null(backend$cluster)) {
      made <- parallel::makePSOCKcluster(2)
      pids <- unlist(parallel::clusterEvalQ(made, Sys.getpid()))
      if (backend$cluster == "argument") {
        future::plan(future::sequential)
        cluster <- made
      } else {
        future::plan(future::cluster, workers = made)
      }
    } else if (backend$name == "sequential") {
      future::plan(future::sequential)
    } else {
      future::plan(backend$plan, workers = 2)
    }
    model <- failing_model(beats)
    e <- condition_of(run_failing(model, cluster = cluster))
    expect_s3_class(e, "tessel_chain_error")
    expect_s3_class(e, "tessel_error")
    expect_match(conditionMessage(e), "^chain 2 of 4: in node 'watch': update 101 fails$",
                 info = label)
    expect_identical(e$chain, 2L, info = label)
    # chain 1 had finished: its draws are kept, as run to the end
    expect_s3_class(e$partial, "tessel_run")
    expect_identical(e$partial$settings$kept_chains, 1L, info = label)
    expect_identical(e$partial$traces$m, ref_m[, 1], info = label)
    expect_identical(e$partial$last[[1]], reference$last[[1]], info = label)
    # the nodes hold what they held before the run
    expect_identical(as.numeric(model$m), 0, info = label)
    expect_identical(as.numeric(model$watch), 0, info = label)
    # a slow chain that started was stopped well before its 200 updates,
    # and nothing computes any more
    counts <- beat_counts(beats)
    if (backend$name != "sequential") expect_gt(length(counts), 0)
    expect_true(all(counts < 150), info = paste(label, counts))
    Sys.sleep(0.3)
    expect_identical(beat_counts(beats), counts, info = label)
    unlink(list.files(beats, full.names = TRUE))

    # the plan or cluster runs the next run, with fresh, correct chains
    again <- run_failing(failing_model(beats, fail_after = Inf, slow = 0),
                         cluster = cluster)
    expect_identical(again$traces, reference$traces, info = label)
    expect_false(again$settings$interrupted)
    if (!is.null(made)) {
      # the same processes, idle, with nothing left to read
      future::plan(future::sequential)
      expect_identical(unlist(parallel::clusterEvalQ(made, Sys.getpid())),
                       pids, info = label)
      expect_identical(parallel::clusterApplyLB(made, 1:4, function(i) i),
                       as.list(1:4), info = label)
      parallel::stopCluster(made)
    }
    unlink(list.files(beats, full.names = TRUE))
  }
})

test_that("a reply an earlier run left on a cluster node is never taken for a chain", {
  cluster <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cluster), add = TRUE)
  beats <- tempfile("beats-")
  dir.create(beats)
  on.exit(unlink(beats, recursive = TRUE), add = TRUE)
  reference <- run_failing(failing_model(beats, fail_after = Inf, slow = 0))
  # an answer nobody read, as an interrupted run of another caller leaves
  send_call <- utils::getFromNamespace("sendCall", "parallel")
  send_call(cluster[[1]], function() list(out = list(draws = 1)), list(),
            tag = list(run = "earlier", chain = 1L))
  again <- run_failing(failing_model(beats, fail_after = Inf, slow = 0),
                       cluster = cluster)
  expect_identical(again$traces, reference$traces)
  expect_identical(again$last, reference$last)
})

test_that("a failure with no chain finished keeps nothing, and an error in the library keeps its class", {
  beats <- tempfile("beats-")
  model <- failing_model(beats, fail_after = 3)
  set.seed(3)
  e <- condition_of(run_model(model, iterations = 200, burn = 0, adapt = 0,
                              chains = 2,
                              inits = function(k) list(m = c(2, 1)[k])))
  expect_match(conditionMessage(e),
               "^chain 1 of 2: in node 'watch': update 4 fails$")
  expect_null(e$partial)
  expect_identical(conditionMessage(e$parent), "update 4 fails")

  m <- normal_node(0, mu = 0, tau = 1)
  bad <- deterministic_node(function(a) if (a > 0.5) "text" else a, m)
  y <- normal_node(0.2, mu = bad, tau = 1, observed = TRUE)
  set.seed(1)
  e <- condition_of(run_model(m, bad, y, iterations = 500, burn = 0,
                              adapt = 0, chains = 3))
  single <- condition_of(run_model(m, bad, y, iterations = 500, burn = 0,
                                   adapt = 0))
  expect_s3_class(single, "tessel_library_error")
  expect_s3_class(e, "tessel_chain_error")
  expect_s3_class(e, "tessel_library_error")
  expect_match(conditionMessage(single),
               "^run_model: the function of deterministic node 'bad' returned a character")
  expect_match(conditionMessage(e),
               "^chain [1-3] of 3: run_model: the function of deterministic node 'bad' returned a character")
})

# One rule for one chain and several: a failed run puts every free and
# deterministic node back to its value before the run, on either sampler.
test_that("a failed run leaves every node as it was, for one chain and several", {
  make <- function() {
    calls <- 0
    m <- normal_node(c(1.5, -0.5), mu = 0, tau = 1)
    s <- gamma_node(2, alpha = 2, beta = 1)
    fragile <- deterministic_node(function(a) {
      calls <<- calls + 1
      if (calls == 150) stop("update 150 fails")
      a
    }, m)
    y <- normal_node(c(0.1, 0.4), mu = fragile, tau = s, observed = TRUE)
    list(m = m, s = s, fragile = fragile, y = y)
  }
  cases <- expand.grid(chains = c(1, 3), sampler = c("auto", "joint"),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    label <- paste(case$chains, "chains,", case$sampler)
    model <- make()
    e <- condition_of(run_model(model, iterations = 300, burn = 0, adapt = 0,
                                chains = case$chains, sampler = case$sampler))
    expect_match(conditionMessage(e), "update 150 fails$", info = label)
    if (case$chains == 1) {
      # the single run's error is the native run's own
      expect_identical(conditionMessage(e), "update 150 fails", info = label)
      expect_false(inherits(e, "tessel_chain_error"), info = label)
      # which node failed is kept beside R's message
      expect_identical(e$node, "fragile", info = label)
    }
    expect_identical(as.numeric(model$m), c(1.5, -0.5), info = label)
    expect_identical(as.numeric(model$s), 2, info = label)
    expect_identical(as.numeric(model$fragile), c(1.5, -0.5), info = label)
  }

  # starting values given for the one chain are taken back too
  model <- make()
  e <- condition_of(run_model(model, iterations = 300, burn = 0, adapt = 0,
                              inits = list(list(m = c(3, 3)))))
  expect_match(conditionMessage(e), "update 150 fails")
  expect_identical(as.numeric(model$m), c(1.5, -0.5))
})

test_that("an interrupt of chains on a cluster stops its jobs; the next run on it is fresh", {
  script <- tempfile(fileext = ".R")
  lock <- tempfile()
  on.exit(unlink(c(script, lock), recursive = TRUE), add = TRUE)
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "library(tessel)",
    sprintf("lock <- %s", deparse(lock)),
    "master <- Sys.getpid()",
    # the first chain to reach its 200th update interrupts the session,
    # then every chain goes on slowly
    "make <- function(interrupt) {",
    "  calls <- 0",
    "  m <- normal_node(2, mu = 0, tau = 1)",
    "  watch <- deterministic_node(function(a) {",
    "    calls <<- calls + 1",
    "    if (interrupt && calls == 200 && dir.create(lock, showWarnings = FALSE))",
    "      tools::pskill(master, tools::SIGINT)",
    "    if (interrupt && calls > 200) Sys.sleep(0.01)",
    "    a",
    "  }, m)",
    "  list(m = m, watch = watch)",
    "}",
    "set.seed(1)",
    "reference <- run_model(make(FALSE), iterations = 50, burn = 0, adapt = 0, chains = 2)",
    "cl <- parallel::makePSOCKcluster(2)",
    "pids <- unlist(parallel::clusterEvalQ(cl, Sys.getpid()))",
    "model <- make(TRUE)",
    "started <- Sys.time()",
    "outcome <- tryCatch({",
    "  run_model(model, iterations = 1e5, burn = 0, adapt = 0, chains = 2, cluster = cl)",
    "  'finished'",
    "}, interrupt = function(e) 'interrupted')",
    "cat('outcome', outcome, '\\n')",
    "cat('quick', difftime(Sys.time(), started, units = 'secs') < 60, '\\n')",
    "cat('node', as.numeric(model$m), '\\n')",
    "set.seed(1)",
    "fit <- run_model(make(FALSE), iterations = 50, burn = 0, adapt = 0, chains = 2, cluster = cl)",
    "cat('fresh', identical(fit$traces, reference$traces), fit$settings$interrupted, '\\n')",
    "cat('same nodes', identical(unlist(parallel::clusterEvalQ(cl, Sys.getpid())), pids), '\\n')",
    "cat('clean', identical(parallel::clusterApplyLB(cl, 1:4, function(i) i), as.list(1:4)), '\\n')",
    "parallel::stopCluster(cl)"
  ), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                 stdout = TRUE, stderr = TRUE)
  lines <- trimws(out)
  info <- paste(out, collapse = "\n")
  expect_true("outcome interrupted" %in% lines, info = info)
  expect_true("quick TRUE" %in% lines, info = info)
  expect_true("node 2" %in% lines, info = info)
  expect_true("fresh TRUE FALSE" %in% lines, info = info)
  expect_true("same nodes TRUE" %in% lines, info = info)
  expect_true("clean TRUE" %in% lines, info = info)
})
