# Node constructors: own storage, captured expressions, argument checks,
# what the library needs built behind the user's back, printing.

test_that("a run never writes into the vectors nodes were built from", {
  set.seed(4)
  # Inputs that R may share or represent lazily: a plain long vector, a
  # compact sequence, a shallow copy with its own attributes, integers.
  plain <- rnorm(100)
  shared <- plain
  attr(shared, "note") <- "shares plain's data until written"
  inputs <- list(plain = plain, compact = 1:100, real_compact = as.double(1:100),
                 wrapped = shared, integer = rep(2L, 100))
  for (name in names(inputs)) {
    start <- inputs[[name]]
    saved <- unserialize(serialize(start, NULL))
    b <- normal_node(start, mu = 50, tau = 1)
    y <- normal_node(start, mu = b, tau = 1, observed = TRUE)
    run_model(b, y, iterations = 20, burn = 0, adapt = 0)
    expect_identical(start, saved, info = name)
    expect_false(isTRUE(all.equal(as.numeric(b), as.numeric(saved))), info = name)
  }
  expect_identical(plain, inputs$plain)
})

test_that("two nodes built from one vector or from one another move apart", {
  set.seed(4)
  start <- rep(0, 3)
  up <- normal_node(start, mu = 5, tau = 4)
  down <- normal_node(start, mu = -5, tau = 4)
  copy <- normal_node(up, mu = 0, tau = 4)
  run_model(up, down, copy, iterations = 200, burn = 500, adapt = 500)
  expect_identical(start, rep(0, 3))
  expect_gt(mean(up), 3)
  expect_lt(mean(down), -3)
  expect_lt(abs(mean(copy)), 2)
})

test_that("a constant in the user's code stays what it was", {
  make <- compiler::cmpfun(function() normal_node(0, mu = 7, tau = 1))
  first <- make()
  run_model(first, iterations = 50, burn = 50, adapt = 0)
  expect_false(as.numeric(first) == 0)
  expect_identical(as.numeric(make()), 0)
})

test_that("hyper-parameter expressions are evaluated in the caller's environment", {
  build <- function() {
    center <- 2
    size <- 3
    normal_node(c(1.5, 2.5, 2), mu = rep(center, size), tau = 1 / 4,
                observed = TRUE)
  }
  node <- build()
  center <- 100  # a different binding where logp is called
  expected <- sum(dnorm(c(1.5, 2.5, 2), 2, 2, log = TRUE))
  expect_equal(logp(node), expected, tolerance = 1e-3)
  expect_identical(attr(node, "mu"), quote(rep(center, size)))
})

test_that("a parameter naming a node follows that node's current value", {
  m <- normal_node(0, mu = 0, tau = 1)
  y <- normal_node(c(1, 2), mu = m, tau = 1, observed = TRUE)
  at_zero <- logp(y)
  m[] <- 1.5
  expect_equal(logp(y) - at_zero,
               sum(dnorm(c(1, 2), 1.5, log = TRUE) - dnorm(c(1, 2), 0, log = TRUE)),
               tolerance = 1e-3)
})

test_that("integer and logical data become real, for the library takes reals", {
  center <- 2L
  x <- normal_node(c(1L, 3L), mu = center, tau = 1L, observed = TRUE)
  expect_true(is.double(x))
  expect_identical(attr(x, "mu"), quote(center + 0))
  expect_identical(attr(x, "tau"), 1)
  expect_equal(logp(x), sum(dnorm(c(1, 3), 2, log = TRUE)), tolerance = 1e-3)
  flags <- bernoulli_node(c(TRUE, FALSE, TRUE), p = 0.5, observed = TRUE)
  expect_identical(as.numeric(flags), c(1, 0, 1))
})

test_that("shapes: scalars, vectors, one-element vectors and matrices", {
  expect_null(dim(normal_node(1, mu = 0, tau = 1)))
  expect_null(dim(normal_node(1:3, mu = 0, tau = 1)))
  expect_identical(dim(normal_node(array(0, 1), mu = 0, tau = 1)), 1L)
  expect_identical(dim(normal_node(matrix(0, 2, 3), mu = 0, tau = 1)), c(2L, 3L))
})

test_that("bad arguments give clear errors of class tessel_argument_error", {
  cases <- list(
    list(quote(normal_node(0, mu = 0)), "normal_node: 'tau' is missing."),
    list(quote(normal_node(mu = 0, tau = 1)), "normal_node: 'x' is missing."),
    list(quote(normal_node("a", mu = 0, tau = 1)), "'x' must be numeric, not character"),
    list(quote(normal_node(factor("a"), mu = 0, tau = 1)), "'x' must be numeric, not factor"),
    list(quote(normal_node(numeric(0), mu = 0, tau = 1)), "'x' has no elements"),
    list(quote(normal_node(c(1, NA), mu = 0, tau = 1)), "'x' has missing values"),
    list(quote(normal_node(array(0, c(2, 2, 2)), mu = 0, tau = 1)), "has 3 dimensions"),
    list(quote(normal_node(0, mu = "a", tau = 1)), "normal_node: 'mu' must be numeric."),
    list(quote(normal_node(0, mu = NULL, tau = 1)), "'mu' must not be NULL"),
    list(quote(normal_node(0, mu = 0, tau = 1, observed = NA)), "'observed' must be TRUE or FALSE"),
    list(quote(gamma_node(1, alpha = 1)), "gamma_node: 'beta' is missing."),
    list(quote(binomial_node(c(1, 2.5), n = 3, p = 0.5)), "whole numbers of 0 or more"),
    list(quote(binomial_node(-1, n = 3, p = 0.5)), "whole numbers of 0 or more"),
    list(quote(bernoulli_node(c(0, 2), p = 0.5)), "only 0 and 1"),
    list(quote(deterministic_node(3, 1)), "'fun' must be a function"),
    list(quote(deterministic_node(function(a) a)), "at least one argument"),
    list(quote(deterministic_node(function(a) "a", 1)), "must return a numeric"),
    list(quote(deterministic_node(function(a) a, 1, .dim = 0)), "'.dim' must be"),
    list(quote(linear_node(data.frame(a = 1:2), c(1, 2))), "'X' must be a numeric matrix"),
    list(quote(linear_node(b = c(1, 2))), "linear_node: 'X' is missing."),
    list(quote(logistic_node(matrix(NA_real_, 2, 2), c(1, 2))), "'X' has missing values"),
    list(quote(linear_grouped_node(matrix(1, 2, 2), matrix(0, 1, 2))), "'group' is missing"),
    list(quote(linear_grouped_node(matrix(1, 3, 2), matrix(0, 1, 2), c(1, 1))),
         "'group' has 2 elements but 'X' has 3 rows"),
    list(quote(linear_grouped_node(matrix(1, 2, 2), matrix(0, 1, 2), c(0, 1))),
         "numbers must be 1 or more"),
    list(quote(linear_grouped_node(matrix(1, 2, 2), matrix(0, 1, 2), c(1.5, 1))),
         "'group' must be a factor or whole numbers")
  )
  for (case in cases) {
    err <- condition_of(eval(case[[1]]))
    expect_s3_class(err, "tessel_argument_error")
    expect_match(conditionMessage(err), case[[2]], fixed = TRUE,
                 label = deparse(case[[1]]))
  }
})

test_that("predictor nodes get an n x 1 real value sized from X", {
  X <- cbind(1, c(0.5, 1.5, 2.5, 3.5))
  b <- normal_node(c(0, 0), mu = 0, tau = 1)
  for (make in list(linear_node, logistic_node)) {
    eta <- make(X, b)
    expect_identical(dim(eta), c(4L, 1L))
    expect_true(is.double(eta))
    expect_identical(attr(eta, "X"), quote(X))
  }
})

test_that("a grouped node stores 1-based integer codes of a factor or of numbers", {
  X <- matrix(1, 4, 2)
  B <- normal_node(matrix(0, 3, 2), mu = 0, tau = 1)
  by_factor <- linear_grouped_node(X, B, factor(c("c", "a", "b", "a")))
  by_number <- linear_grouped_node(X, B, c(3, 1, 2, 1))
  for (node in list(by_factor, by_number)) {
    expect_identical(as.vector(attr(node, "group")), c(3L, 1L, 2L, 1L))
    expect_identical(dim(attr(node, "group")), 4L)
  }
  # one row still gives an integer vector, not a scalar
  one <- linear_grouped_node(matrix(1, 1, 2), B, 2)
  expect_identical(dim(attr(one, "group")), 1L)
  # an integer X is made real, as the grouped kind needs
  Xi <- matrix(1L, 4, 2)
  expect_identical(attr(linear_grouped_node(Xi, B, c(3, 1, 2, 1)), "X"),
                   quote(Xi + 0))
})

test_that("an R-function node takes its shape from the function, wraps built-ins", {
  a <- normal_node(c(1, 2, 3), mu = 0, tau = 1)
  total <- deterministic_node(sum, a)
  expect_identical(as.numeric(total), 6)
  expect_true(typeof(attr(total, "update.method")) == "closure")
  outer_product <- deterministic_node(function(v) outer(v, v), a)
  expect_identical(dim(outer_product), c(3L, 3L))
  later <- deterministic_node(function(v) v * 2, not_yet_built, .dim = c(2, 2))
  expect_identical(dim(later), c(2L, 2L))
  expect_identical(attr(later, "call"),
                   quote(deterministic_node(function(v) v * 2, not_yet_built)))
})

test_that("nodes print as kind, role, size, parameters and value", {
  m <- normal_node(0, mu = 0, tau = 0.01)
  y <- normal_node(1:8 + 0.5, mu = m, tau = 1 / 4, observed = TRUE)
  out <- capture.output(print(y))
  expect_identical(out, c(
    "<normal node: observed, vector of 8>",
    "  mu  = m",
    "  tau = 1/4",
    "  value: 1.5 2.5 3.5 4.5 5.5 6.5 ..."
  ))
  d <- deterministic_node(function(v) v * 2, m)
  expect_identical(capture.output(print(d))[1:2],
                   c("<deterministic (R function) node: computed, scalar>",
                     "  computes: (function(v) v * 2)(m)"))
  g <- linear_grouped_node(matrix(1, 4, 2), matrix(0, 2, 2), c(1, 2, 2, 1))
  expect_match(capture.output(print(g)), "group = 4 rows in 2 groups",
               fixed = TRUE, all = FALSE)
})
