# runModel and logp: traces, names, counts, failures and the release of
# everything they build.

local_model <- function(env = parent.frame()) {
  data <- c(0.3, -0.2, 0.9)
  assign("y", raw_node(data + 0, "normal", mu = quote(m), tau = 1,
                       observed = TRUE, env = env), envir = env)
  assign("m", raw_node(0 + 0, "normal", mu = 0, tau = 0.1, observed = FALSE,
                       env = env), envir = env)
  assign("v", raw_node(c(0, 0, 0) + 0, "normal", mu = 0, tau = 1,
                       observed = FALSE, env = env), envir = env)
}

test_that("traces have one element per argument, named, shaped by kind", {
  local_model()
  out <- raw_run(m, y, v, iterations = 1000L, thin = 10L)
  expect_named(out, c("m", "y", "v"))
  expect_length(out$m, 100)
  expect_null(out$y)
  expect_equal(dim(out$v), c(100L, 3L))
  ratio <- attr(out, "acceptance.ratio")
  expect_true(is.double(ratio) && length(ratio) == 1 && ratio > 0 && ratio < 1)
})

test_that("an argument that is not a symbol keeps its place with an empty name", {
  local_model()
  out <- raw_run(m, (y), identity(v), iterations = 10L)
  expect_equal(names(out), c("m", "", ""))
  expect_equal(dim(out[[3]]), c(10L, 3L))
})

test_that("zero counts give empty traces and a NaN acceptance ratio", {
  local_model()
  out <- raw_run(m, v, iterations = 0L)
  expect_identical(out$m, numeric(0))
  expect_null(out$v)
  expect_true(is.nan(attr(out, "acceptance.ratio")))
})

test_that("counts the sampler cannot use are refused before anything runs", {
  local_model()
  cases <- list(
    list(args = list(thin = 0L), message = "ERROR: thin must be at least 1."),
    list(args = list(adapt = 50L), message = paste(
      "ERROR: adapt must be 0 (or negative) for no adaptation, or at least 100.")),
    list(args = list(iterations = -10L), message = "ERROR: iterations must not be negative."),
    list(args = list(burn = -1L), message = "ERROR: burn must not be negative."),
    list(args = list(iterations = 15L, thin = 2L),
         message = "ERROR: interations not a multiple of thin."),
    list(args = list(iterations = c(1L, 2L)), message = "Expecting a single value")
  )
  for (case in cases) {
    before <- as.vector(m)
    res <- capture_native(do.call(raw_run, c(list(quote(m), quote(y)), case$args)))
    expect_null(res$value)
    expect_match(res$message, case$message, fixed = TRUE)
    expect_equal(as.vector(m), before)
  }
})

test_that("a negative adapt means no adaptation", {
  local_model()
  out <- raw_run(m, y, iterations = 10L, adapt = -5L)
  expect_length(out$m, 10)
})

test_that("the same object twice builds two nodes reporting one trace", {
  local_model()
  out <- raw_run(v, v, iterations = 5L)
  expect_identical(out[[1]], out[[2]])
})

test_that("a start with log-density -Inf is refused and the seed is untouched", {
  local_model()
  bad <- raw_node(1 + 0, "normal", mu = 0, tau = -1, observed = TRUE)
  set.seed(11)
  seed <- .Random.seed
  res <- capture_native(raw_run(m, bad, iterations = 10L))
  expect_null(res$value)
  expect_equal(res$message, "ERROR: cannot start from a logp of -Inf.")
  expect_identical(.Random.seed, seed)
})

test_that("a bad call environment is reported, not evaluated in", {
  local_model()
  call <- quote(model(m))
  attr(call, "env") <- list()
  res <- capture_native(.Call("runModel", call, 1L, 0L, 0L, 1L, PACKAGE = "tessel"))
  expect_null(res$value)
  expect_equal(res$message, "ERROR: bad environment passed to deterministic.")
})

test_that("logp reports a bad environment and only evaluates when it can", {
  local_model()
  env_msg <- "ERROR: bad environment passed to logp (contact the package maintainer)."
  res <- capture_native(.Call("logp", m, NULL, PACKAGE = "tessel"))
  expect_close(res$value, dnorm(0, 0, sqrt(10), log = TRUE), 2.5e-4)
  expect_equal(res$message, env_msg)
  res <- capture_native(.Call("logp", quote(m), list(), PACKAGE = "tessel"))
  expect_null(res$value)
  expect_match(res$message, env_msg, fixed = TRUE)
})

test_that("logp of an observed node uses the current parameter values", {
  local_model()
  m[] <- 0.4
  expect_close(raw_logp(y), sum(dnorm(c(0.3, -0.2, 0.9), 0.4, 1, log = TRUE)),
               3 * 2.5e-4)
})

test_that("R errors while forcing arguments or attributes are R's own errors", {
  local_model()
  broken <- raw_node(0 + 0, "normal", mu = quote(stop("no mean here")), tau = 1,
                     observed = FALSE)
  set.seed(5)
  seed <- .Random.seed
  expect_error(raw_run(m, stop("argument failed")), "argument failed")
  expect_error(raw_run(m, broken), "no mean here")
  expect_error(raw_logp(broken), "no mean here")
  expect_identical(.Random.seed, seed)
  # Everything was released: the next calls work and draw the same stream.
  set.seed(5)
  m[] <- 0
  first <- raw_run(m, y, iterations = 50L)
  set.seed(5)
  m[] <- 0
  second <- raw_run(m, y, iterations = 50L)
  expect_identical(first, second)
})

test_that("R's protection stack stays balanced over many calls", {
  # A leak of one protection per call overflows R's stack (50000 entries)
  # well before 60000 calls, so finishing the loops is the assertion.
  local_model()
  bad_mu <- raw_node(0.5, "normal", mu = 0L, tau = 1, observed = FALSE)
  for (i in seq_len(60000)) raw_logp(y)
  expect_silent(for (i in seq_len(60000)) raw_run(m, y, iterations = 0L))
  sink_file <- tempfile()
  zz <- file(sink_file, open = "wt")
  sink(zz, type = "message")
  for (i in seq_len(60000)) raw_logp(bad_mu)
  sink(type = "message")
  close(zz)
  expect_equal(raw_logp(y), raw_logp(y))
  expect_match(readLines(sink_file, n = 1), "invalid type used in normal")
})
