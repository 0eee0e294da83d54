# R-function deterministic nodes: factory checks, reading the result, and
# the callback inside a run.

det_node <- function(x, fun = function(a) a, call = quote(deterministic(f, 1)),
                     env = parent.frame()) {
  raw_node(x, "deterministic", update.method = fun, call = call, env = env)
}

test_that("factory checks come in order, each with its message", {
  fun_msg <- "ERROR: update method must be a function."
  env_msg <- "ERROR: bad environment passed to deterministic."
  call_msg <- "ERROR: function arguments not LANGSXP."
  args_msg <- "ERROR: function must have at least one argument."
  type_msg <- paste("ERROR: deterministic must be a continuous variable type",
                    "(double, vec, or mat) for now (under development).")
  no_fun <- det_node(0 + 0)
  attr(no_fun, "update.method") <- NULL
  no_call <- det_node(0 + 0)
  attr(no_call, "call") <- NULL
  cases <- list(
    list(node = no_fun, message = fun_msg),
    list(node = det_node(0 + 0, fun = sum), message = fun_msg),
    list(node = det_node(0 + 0, fun = "f"), message = fun_msg),
    list(node = det_node(0 + 0, env = list()), message = env_msg),
    list(node = no_call, message = call_msg),
    list(node = det_node(0 + 0, call = list(1, 2, 3)), message = call_msg),
    list(node = det_node(0 + 0, call = quote(deterministic(f))), message = args_msg),
    list(node = det_node(1L), message = type_msg),
    list(node = det_node(c(TRUE, FALSE)), message = type_msg),
    # The value's type is checked last.
    list(node = det_node(1L, call = quote(deterministic(f))), message = args_msg),
    list(node = det_node(1L, fun = sum), message = fun_msg)
  )
  for (case in cases) expect_equal(run_message(case$node), case$message)
})

test_that("the result fills the value by its length, in storage order", {
  cases <- list(
    list(x = 0 + 0, fun = function(a) c(7, 8, 9), expected = 7),
    list(x = matrix(0, 2, 3), fun = function(a) matrix(1:12 + 0.5, 3, 4),
         expected = 1:6 + 0.5),
    list(x = c(0, 0, 0, 0), fun = function(a) 4:1, expected = c(4, 3, 2, 1)),
    list(x = c(0, 0, 0), fun = function(a) c(TRUE, NA, FALSE), expected = c(1, NA, 0)),
    list(x = c(0, 0), fun = function(a) c(a, NA_integer_, 5L), expected = c(2, NA)),
    list(x = 0 + 0, fun = function(a) a * 10, expected = 20)
  )
  for (case in cases) {
    # The call names another function: the node calls update.method itself.
    node <- det_node(case$x, fun = case$fun, call = quote(deterministic(not_a_function, 2L)))
    dims <- dim(node)
    raw_run(node, iterations = 1L)
    expect_identical(as.vector(node), case$expected)
    expect_identical(dim(node), dims)
  }
})

test_that("results that do not fit are refused before they are read", {
  cases <- list(
    list(x = c(0, 0, 0), fun = function(a) c(1, 2), n = 3, got = "double of length 2"),
    list(x = matrix(0, 2, 3), fun = function(a) 1:5, n = 6, got = "integer of length 5"),
    list(x = 0 + 0, fun = function(a) "1", n = 1, got = "character of length 1"),
    list(x = 0 + 0, fun = function(a) NULL, n = 1, got = "NULL of length 0"),
    list(x = c(0, 0), fun = function(a) list(1, 2), n = 2, got = "list of length 2"),
    list(x = c(0, 0), fun = function(a) c(1i, 2i), n = 2, got = "complex of length 2")
  )
  for (case in cases) {
    node <- det_node(case$x, fun = case$fun)
    before <- as.vector(node)
    expected <- paste0(
      "ERROR: update method must return a double, integer or logical vector of at least ",
      case$n, if (case$n == 1) " element" else " elements",
      " (the node's length); it returned ", case$got, ".")
    expect_equal(run_message(node), expected)
    expect_identical(as.vector(node), before)
  }
})

test_that("the node is recomputed after every move and reverted with it", {
  m <- raw_node(0 + 0, "normal", mu = 0, tau = 1, observed = FALSE)
  y <- raw_node(c(0.4, 1.1) + 0, "normal", mu = quote(m), tau = 1, observed = TRUE)
  d <- det_node(0 + 0, fun = function(a) 2 * a + 1, call = quote(deterministic(f, m)))
  # e reads d's memory: it sees d's new value, not a copy.
  e <- det_node(c(0, 0), fun = function(a, b) c(a - 1, b),
                call = quote(deterministic(f, d, b = m)))
  set.seed(2)
  out <- raw_run(m, d, e, y, iterations = 40L, adapt = 200L)
  expect_equal(out$d, 2 * out$m + 1)
  expect_equal(out$e, cbind(2 * out$m, out$m), ignore_attr = TRUE)
  expect_equal(as.vector(d), 2 * as.vector(m) + 1)
  ratio <- attr(out, "acceptance.ratio")
  expect_true(ratio > 0 && ratio < 1)
})

test_that("the call objects survive garbage collections during the run", {
  m <- raw_node(0 + 0, "normal", mu = 0, tau = 1, observed = FALSE)
  # Each update collects garbage and then allocates many cells, which would
  # free and overwrite an unprotected call object of d or e before its next
  # evaluation.
  churn <- function() {
    gc()
    invisible(lapply(1:20000, function(i) quote(g(x, y))))
  }
  d <- det_node(0 + 0, fun = function(a) { churn(); a + 1 }, call = quote(deterministic(f, m)))
  e <- det_node(0 + 0, fun = function(a) { churn(); a * 3 }, call = quote(deterministic(f, d)))
  out <- raw_run(m, d, e, iterations = 8L)
  expect_equal(out$e, 3 * (out$m + 1))
})

test_that("a stop() in the update ends the run as R's error, and the next run works", {
  m <- raw_node(0 + 0, "normal", mu = 0, tau = 1, observed = FALSE)
  failing <- det_node(0 + 0, fun = function(a) stop("update failed at ", a),
                      call = quote(deterministic(f, m)))
  set.seed(3)
  rnorm(1)  # the one draw of m's first move
  after_one_move <- .Random.seed
  set.seed(3)
  expect_error(raw_run(m, failing, iterations = 10L), "update failed at")
  expect_identical(.Random.seed, after_one_move)

  d <- det_node(0 + 0, fun = function(a) a + 100, call = quote(deterministic(f, m)))
  m[] <- 0
  out <- raw_run(m, d, iterations = 20L)
  expect_length(out$d, 20)
  expect_equal(out$d, out$m + 100)
})

test_that("R code in the update continues the run's random stream", {
  m <- raw_node(0 + 0, "normal", mu = 0, tau = 1, observed = FALSE)
  draws <- c()
  d <- det_node(0 + 0, fun = function(a) { draws <<- c(draws, runif(1)); a },
                call = quote(deterministic(f, m)))
  set.seed(8)
  raw_run(m, d, iterations = 3L)
  first <- draws
  draws <- c()
  m[] <- 0
  set.seed(8)
  raw_run(m, d, iterations = 3L)
  expect_identical(draws, first)
  expect_length(unique(first), 3)
})

test_that("the node's own protection never unbalances R's protection stack", {
  # An imbalance of one per call overflows or underflows the stack (50000
  # entries) long before the loop ends, on success and on failure paths.
  m <- raw_node(0 + 0, "normal", mu = 0, tau = 1, observed = FALSE)
  d <- det_node(0 + 0, fun = function(a) a, call = quote(deterministic(f, m)))
  bad <- det_node(0 + 0, fun = function(a) "no")
  sink_file <- tempfile()
  zz <- file(sink_file, open = "wt")
  sink(zz, type = "message")
  for (i in seq_len(30000)) {
    raw_run(m, d, iterations = 1L)
    raw_run(d, bad, iterations = 1L)
  }
  sink(type = "message")
  close(zz)
  expect_length(raw_run(m, d, iterations = 5L)$d, 5)
})

test_that("checked results that are ALTREP objects are read in place, and a non-finite element is refused", {
  # Compact sequences and wrappers are read by region, twice (checked, then
  # copied) rather than copied whole first; a refused one writes nothing.
  wrap <- function(x) .Internal(wrap_meta(x, 0L, 0L))
  cases <- list(
    compact_integers = list(late = function(a) 1:3, expected = c(1, 2, 3)),
    compact_doubles = list(late = function(a) as.double(2:4), expected = c(2, 3, 4)),
    wrapper = list(late = function(a) wrap(c(0.25, -1, 7)),
                   expected = c(0.25, -1, 7)),
    wrapper_with_nan = list(late = function(a) wrap(c(a, NaN, 1)),
                            refused = "returned NaN at element 2 of 3 with a = "),
    wrapper_with_inf = list(late = function(a) wrap(c(1, 2, -Inf)),
                            refused = "returned -Inf at element 3 of 3 with a = ")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    calls <- 0
    late <- case$late
    a <- normal_node(0.5, mu = 0, tau = 1)
    f <- deterministic_node(function(a) {
      calls <<- calls + 1
      if (calls > 5) late(a) else c(a, 2, 1)
    }, a)
    y <- normal_node(c(0.1, 0.3, 0.2), mu = f, tau = 1, observed = TRUE)
    set.seed(3)
    if (is.null(case$refused)) {
      fit <- run_model(a, f, y, iterations = 20, burn = 0, adapt = 0,
                       progress = FALSE, monitor = "f")
      expect_identical(fit$traces$f[20, ], case$expected, label = name)
    } else {
      e <- condition_of(run_model(a, f, y, iterations = 20, burn = 0,
                                  adapt = 0, progress = FALSE))
      expect_s3_class(e, "tessel_error")
      expect_match(conditionMessage(e), case$refused, fixed = TRUE,
                   label = name)
      expect_identical(as.double(f), c(0.5, 2, 1), label = name)
    }
  }
})
