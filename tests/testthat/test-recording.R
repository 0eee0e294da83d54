# What a run records (monitor), and traces too large to allocate.

# A small regression with a predictor node and an R-function node.
local_regression <- function(env = parent.frame()) {
  set.seed(5)
  X <- cbind(1, rnorm(30))
  y_data <- drop(X %*% c(1, -2)) + rnorm(30)
  nodes <- list()
  nodes$b <- normal_node(c(0, 0), mu = 0, tau = 0.01)
  nodes$tau <- gamma_node(1, alpha = 1, beta = 1)
  nodes$eta <- linear_node(X, nodes$b)
  nodes$sd <- deterministic_node(function(t) 1 / sqrt(t), nodes$tau)
  eta <- nodes$eta
  tau <- nodes$tau
  nodes$y <- normal_node(y_data, mu = eta, tau = tau, observed = TRUE)
  nodes
}

test_that("monitor chooses the traces; recording leaves the chain as it was", {
  # both samplers, one chain and several
  for (setup in list(list(sampler = "auto", chains = 1),
                     list(sampler = "joint", chains = 1),
                     list(sampler = "auto", chains = 2),
                     list(sampler = "joint", chains = 3))) {
  run <- function(monitor) {
    nodes <- local_regression()
    set.seed(9)
    run_model(nodes, iterations = 60, burn = 20, adapt = 100, thin = 2,
              monitor = monitor, sampler = setup$sampler,
              chains = setup$chains)
  }
  everything <- run(c("b", "tau", "eta", "sd"))
  cases <- list(
    list(monitor = NULL, traces = c("b", "tau", "sd")),  # no predictor
    list(monitor = "tau", traces = "tau"),
    list(monitor = c("eta", "b"), traces = c("b", "eta")),  # model order
    list(monitor = character(0), traces = character(0))
  )
  for (case in cases) {
    fit <- run(case$monitor)
    label <- paste(setup$sampler, setup$chains,
                   paste(deparse(case$monitor), collapse = ""))
    expect_identical(as.character(names(fit$traces)), case$traces,
                     info = label)
    for (name in case$traces) {
      expect_identical(fit$traces[[name]], everything$traces[[name]],
                       info = label)
    }
    expect_identical(fit$acceptance, everything$acceptance, info = label)
    expect_identical(fit$last, everything$last, info = label)
  }
  expect_identical(dim(everything$traces$eta), c(30L * as.integer(setup$chains), 30L))
  expect_equal(everything$traces$sd, 1 / sqrt(everything$traces$tau))
  # summaries work on the traces kept (short chains: diagnostics warn)
  withCallingHandlers(summary(run("tau")),
                      tessel_diagnostics_warning = function(w) {
                        invokeRestart("muffleWarning")
                      })
  }
})

test_that("by default no predictor kind is recorded, whatever its form", {
  set.seed(4)
  X <- cbind(1, rnorm(40))
  counts <- rpois(40, exp(drop(X %*% c(0.5, 0.3))))
  b <- normal_node(c(0, 0), mu = 0, tau = 0.1)
  lambda <- log_linear_node(X, b)
  y <- poisson_node(counts, lambda = lambda, observed = TRUE)
  p <- logistic_node(X, b, offset = rep(0.1, 40))
  z <- bernoulli_node(as.numeric(counts > 1), p = p, observed = TRUE)
  for (sampler in c("auto", "joint")) {
    fit <- run_model(b, lambda, y, p, z, iterations = 20, burn = 0,
                     adapt = 0, sampler = sampler)
    expect_identical(names(fit$traces), "b", info = sampler)
    fit <- run_model(b, lambda, y, p, z, iterations = 20, burn = 0,
                     adapt = 0, sampler = sampler, monitor = c("lambda", "p"))
    expect_identical(dim(fit$traces$lambda), c(20L, 40L), info = sampler)
    expect_equal(fit$traces$lambda[20, ], as.numeric(lambda), info = sampler)
    expect_identical(dim(fit$traces$p), c(20L, 40L), info = sampler)
  }
})

# The pointwise log-likelihood replays the free nodes' draws: they are
# recorded for it, and the result keeps only what was asked for.
test_that("log_lik records the nodes it reads, monitored or not", {
  for (sampler in c("auto", "joint")) {
    run <- function(monitor) {
      nodes <- local_regression()
      set.seed(12)
      run_model(nodes, iterations = 50, burn = 10, adapt = 100,
                sampler = sampler, chains = 2, log_lik = TRUE,
                monitor = monitor)
    }
    asked <- run(c("b", "tau", "eta"))
    lean <- run(NULL)
    only_b <- run("b")
    expect_identical(names(lean$traces), c("b", "tau", "sd"), info = sampler)
    expect_identical(names(only_b$traces), "b", info = sampler)
    expect_identical(dim(asked$log_lik), c(50L, 2L, 30L), info = sampler)
    expect_identical(lean$log_lik, asked$log_lik, info = sampler)
    expect_identical(only_b$log_lik, asked$log_lik, info = sampler)
    expect_identical(lean$traces$b, asked$traces$b, info = sampler)
  }
})

test_that("monitor names nodes of the model that have traces", {
  nodes <- local_regression()
  cases <- list(
    list(monitor = "beta", pattern = "'beta'.*not a node.*'b', 'tau'"),
    list(monitor = "y", pattern = "'y'.*observed data"),
    list(monitor = c("b", NA), pattern = "names of nodes"),
    list(monitor = 1, pattern = "names of nodes")
  )
  for (case in cases) {
    err <- condition_of(run_model(nodes, iterations = 10, burn = 0, adapt = 0,
                                  monitor = case$monitor))
    expect_s3_class(err, "tessel_argument_error")
    expect_match(conditionMessage(err), case$pattern)
  }
})

test_that("the native run records only the monitored arguments", {
  run <- function(monitor) {
    nodes <- local_regression()
    call <- quote(model(b, tau, eta, y))
    attr(call, "env") <- list2env(nodes)
    attr(call, "monitor") <- monitor
    set.seed(2)
    .Call("runModel", call, 20L, 0L, 0L, 1L, PACKAGE = "tessel")
  }
  all_traces <- run(NULL)
  some <- run(c("tau", "y"))
  expect_identical(names(some), c("b", "tau", "eta", "y"))
  expect_null(some$b)
  expect_null(some$eta)
  expect_null(some$y)
  expect_identical(some$tau, all_traces$tau)
  expect_identical(attr(some, "acceptance.ratio"),
                   attr(all_traces, "acceptance.ratio"))
})

test_that("traces that cannot be allocated are refused before the run", {
  big <- normal_node(numeric(1000), mu = 0, tau = 1)
  huge <- normal_node(numeric(3e6), mu = 0, tau = 1)
  cases <- list(
    # the allocation itself fails, and says how large the trace was
    list(node = big, iterations = 1e9, class = "tessel_library_error",
         pattern = "cannot allocate the trace of 'big' \\(1000000000000 values"),
    list(node = huge, iterations = 2e9, class = "tessel_argument_error",
         pattern = "'huge'.*more than an R vector")
  )
  for (case in cases) {
    x <- case$node
    err <- condition_of(eval(bquote(run_model(.(as.name(if (length(x) == 1000) "big" else "huge")),
                                              iterations = .(case$iterations),
                                              burn = 0, adapt = 0))))
    expect_s3_class(err, case$class)
    expect_match(conditionMessage(err), case$pattern)
  }
  # The native entry point refuses it too, naming the trace and its size.
  call <- quote(model(big))
  attr(call, "env") <- environment()
  res <- capture_native(
    .Call("runModel", call, 1000000000L, 0L, 0L, 1L, PACKAGE = "tessel"))
  expect_null(res$value)
  expect_match(res$message, "cannot allocate the trace of 'big' \\(1000000000000 values")
  expect_identical(as.numeric(big), numeric(1000))  # nothing ran
})

# A child R process whose view of the machine's free memory says none is
# left (another process holds it), or whose vector memory R limits.
run_with_memory <- function(lines, env = character()) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "library(tessel)",
    "real <- readLines",
    "unlockBinding('readLines', baseenv())",
    "assign('readLines', function(con = stdin(), ...) {",
    "  if (identical(con, '/proc/meminfo'))",
    "    return(c('MemTotal: 1000 kB', 'MemFree: 0 kB', 'MemAvailable: 0 kB', 'SwapFree: 0 kB'))",
    "  real(con, ...)",
    "}, envir = baseenv())",
    lines
  ), script)
  trimws(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                 stdout = TRUE, stderr = TRUE, env = env))
}

test_that("the trace-size check refuses only what R cannot allocate", {
  out <- run_with_memory(c(
    "a <- normal_node(0, mu = 0, tau = 1)",
    "fit <- run_model(a, iterations = 10, burn = 0, adapt = 0)",
    "cat('ran', length(fit$traces$a), '\\n')"
  ))
  expect_true("ran 10" %in% out, info = paste(out, collapse = "\n"))
  # R's own limit still refuses before the run, with the size
  out <- run_with_memory(c(
    "b <- normal_node(numeric(1000), mu = 0, tau = 1)",
    "err <- tryCatch(run_model(b, iterations = 2e5, burn = 0, adapt = 0),",
    "                tessel_argument_error = function(e) conditionMessage(e))",
    "cat(err, '\\n')"
  ), env = "R_MAX_VSIZE=1Gb")
  expect_true(any(grepl("the traces would take 1.5 GB .*can allocate \\(1.0 GB\\)",
                        out)), info = paste(out, collapse = "\n"))
})

test_that("a run refused by R's memory limit leaves nothing behind", {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "library(tessel)",
    "a <- normal_node(numeric(1000), mu = 0, tau = 1)",
    "b <- normal_node(numeric(1000), mu = 0, tau = 1)",
    "call <- quote(model(a, b)); attr(call, 'env') <- environment()",
    "used <- function() { gc(); gc()[2, 1] }",
    "for (i in 1:3) {",
    "  if (i == 2) start <- used()  # after R's own first-use allocations",
    "  out <- NULL",
    "  msg <- capture.output(",
    "    out <- .Call('runModel', call, 80000L, 0L, 0L, 1L, PACKAGE = 'tessel'),",
    "    type = 'message')",
    "  cat('run', is.null(out), grepl(\"trace of 'b'.*exhausted\", msg[1]), '\\n')",
    "}",
    "cat('growth', used() - start < 1e5, '\\n')",
    "cat('after', length(.Call('runModel', call, 1000L, 0L, 0L, 1L, PACKAGE = 'tessel')$a), '\\n')"
  ), script)
  out <- trimws(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                        stdout = TRUE, stderr = TRUE, env = "R_MAX_VSIZE=1Gb"))
  info <- paste(out, collapse = "\n")
  expect_identical(sum(out == "run TRUE TRUE"), 3L, info = info)
  expect_true("growth TRUE" %in% out, info = info)
  expect_true("after 1e+06" %in% out || "after 1000000" %in% out, info = info)
})

# Every recorded draw of a 10^4-row predictor is X times the coefficients
# recorded with it: the draws reach their rows and columns, including a
# last, partly filled group of draws.
test_that("a long predictor's recorded draws match its coefficients", {
  set.seed(21)
  n <- 1e4
  X <- cbind(1, rnorm(n))
  y_data <- drop(X %*% c(0.5, 1)) + rnorm(n)
  b <- normal_node(c(0, 0), mu = 0, tau = 0.01)
  eta <- linear_node(X, b)
  y <- normal_node(y_data, mu = eta, tau = 1, observed = TRUE)
  fit <- run_model(b, eta, y, iterations = 40, burn = 5, adapt = 100,
                   monitor = c("b", "eta"))
  expect_identical(dim(fit$traces$eta), c(40L, as.integer(n)))
  expect_equal(fit$traces$eta, fit$traces$b %*% t(X), tolerance = 1e-12)
  expect_identical(fit$traces$eta[40, ], as.numeric(eta))
})

# A predictor written as an expression or an R function is recorded as the
# predictor nodes are: only when asked for.
test_that("computed predictors of one value per data row are recorded only when asked", {
  set.seed(22)
  x <- rnorm(30)
  y_data <- 1 + x + rnorm(30)
  a <- normal_node(0, mu = 0, tau = 0.01)
  b <- normal_node(0, mu = 0, tau = 0.01)
  mu <- deterministic_node(~ a + b * x)
  total <- deterministic_node(~ a + b)
  both <- deterministic_node(~ c(a, b))
  y <- normal_node(y_data, mu = mu, tau = 1, observed = TRUE)
  fit <- run_model(a, b, mu, total, both, y, iterations = 20, burn = 0,
                   adapt = 0)
  expect_named(fit$traces, c("a", "b", "total", "both"))
  fit <- run_model(a, b, mu, total, both, y, iterations = 20, burn = 0,
                   adapt = 0, monitor = c("a", "b", "mu"))
  expect_named(fit$traces, c("a", "b", "mu"))
  expect_equal(fit$traces$mu, fit$traces$a + outer(fit$traces$b, x),
               tolerance = 1e-12)
  # an R function in the same place, and one read as a whole vector
  eta <- deterministic_node(function(a, b) a + b * x, a, b)
  tau <- gamma_node(rep(1, 30), alpha = 1, beta = 1)
  scales <- deterministic_node(function(t) t * 2, tau)
  z <- normal_node(y_data, mu = eta, tau = scales, observed = TRUE)
  fit <- suppressWarnings(run_model(a, b, eta, tau, scales, z, iterations = 20,
                                    burn = 0, adapt = 0))
  expect_named(fit$traces, c("a", "b", "tau"))
})
