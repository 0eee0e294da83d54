# run_model and logp: names, order, refusals, failures as conditions, and
# the two traps of the native run (deterministic order and start values).

test_that("traces are named after the nodes, in the order given, shaped by kind", {
  m <- normal_node(0, mu = 0, tau = 1)
  v <- normal_node(c(0, 0, 0), mu = 0, tau = 1)
  M <- normal_node(matrix(0, 2, 2), mu = 0, tau = 1)
  y <- normal_node(c(0.5, 1), mu = m, tau = 1, observed = TRUE)
  fit <- without_model_warnings(
    run_model(v, slope = m, y, list(M = M), iterations = 40, thin = 2,
              burn = 10, adapt = 0, sampler = "joint"))
  expect_s3_class(fit, "tessel_run")
  expect_named(fit$traces, c("v", "slope", "M"))
  expect_identical(fit$nodes$name, c("v", "slope", "y", "M"))
  expect_identical(fit$nodes$role, c("free", "free", "observed", "free"))
  expect_identical(dim(fit$traces$v), c(20L, 3L))
  expect_length(fit$traces$slope, 20)
  expect_identical(dim(fit$traces$M), c(20L, 2L, 2L))
  # the nodes hold the last recorded state, element by element
  expect_identical(fit$traces$slope[20], as.numeric(m))
  expect_identical(fit$traces$v[20, ], as.numeric(v))
  expect_identical(fit$traces$M[20, , ], matrix(as.numeric(M), 2, 2))
  expect_identical(fit$settings[c("iterations", "burn", "adapt", "thin", "draws")],
                   list(iterations = 40L, burn = 10L, adapt = 0L, thin = 2L,
                        draws = 20L))
  expect_true(fit$acceptance > 0 && fit$acceptance < 1)
})

test_that("arguments the run cannot use are refused with clear errors", {
  m <- normal_node(0, mu = 0, tau = 1)
  alias <- m
  y <- normal_node(1, mu = m, tau = 1, observed = TRUE)
  cases <- list(
    list(quote(run_model(m, alias)), "the same node is passed twice, as 'm' and 'alias'"),
    list(quote(run_model(m, m)), "more than one node is named 'm'"),
    list(quote(run_model(m, other = m)), "the same node is passed twice"),
    list(quote(run_model(m, 3)), "argument 2 (3) is not a node"),
    list(quote(run_model(m, list(y))), "the nodes in list argument 2 need names"),
    list(quote(run_model(identity(m))), "argument 1 (identity(m)) needs a name"),
    list(quote(run_model()), "no nodes given"),
    list(quote(run_model(m, iterations = 0)), "'iterations' must be a whole number of 1 or more"),
    list(quote(run_model(m, iterations = 10.5)), "'iterations' must be a whole number"),
    list(quote(run_model(m, burn = -1)), "'burn' must be a whole number of 0 or more"),
    list(quote(run_model(m, thin = 0)), "'thin' must be a whole number of 1 or more"),
    list(quote(run_model(m, thin = NA)), "'thin' must be a whole number"),
    list(quote(run_model(m, adapt = 50)), "'adapt' must be 0 (no adaptation) or at least 100"),
    list(quote(run_model(m, iterations = 10, thin = 3)), "'iterations' (10) must be a multiple of 'thin' (3)"),
    list(quote(run_model(m, progress = "yes")), "'progress' must be TRUE or FALSE")
  )
  for (case in cases) {
    err <- condition_of(eval(case[[1]]))
    expect_s3_class(err, "tessel_argument_error")
    expect_match(conditionMessage(err), case[[2]], fixed = TRUE,
                 label = deparse(case[[1]]))
  }
})

test_that("a failing model raises a condition carrying the library's message", {
  m <- normal_node(0, mu = 0, tau = 1)
  outside <- normal_node(c(1, 2), mu = m, tau = -1, observed = TRUE)
  too_wide <- normal_node(0, mu = c(1, 2), tau = 1)
  integer_call <- normal_node(0, mu = rep(1L, 1), tau = 1)
  odd <- normal_node(0, mu = 0, tau = 1)
  attr(odd, "distributed") <- "Normal"
  err <- condition_of(run_model(odd))
  expect_s3_class(err, "tessel_library_error")
  expect_identical(conditionMessage(err), "unknown distribution:Normal")
  # what the R interface checks first, it words itself
  cases <- list(
    list(quote(run_model(m, outside)), "node 'outside' (normal, observed): tau = -1, outside"),
    list(quote(run_model(too_wide)), "in node 'too_wide', mu = c(1, 2) is a vector of 2")
  )
  for (case in cases) {
    err <- condition_of(eval(case[[1]]))
    expect_s3_class(err, "tessel_error")
    expect_match(conditionMessage(err), case[[2]], fixed = TRUE)
  }
  # integer data computed in a parameter are made real
  expect_equal(logp(integer_call), dnorm(0, 1, log = TRUE), tolerance = 1e-3)
  # caught by class, and nothing is left printed on the console
  printed <- capture.output(
    caught <- tryCatch(run_model(m, outside), tessel_error = function(e) "caught"),
    type = "message")
  expect_identical(caught, "caught")
  expect_identical(printed, character(0))
})

test_that("logp wraps the library and refuses what has no log-density", {
  x <- normal_node(c(0.5, -1), mu = 0, tau = 1, observed = TRUE)
  expect_equal(logp(x), sum(dnorm(c(0.5, -1), log = TRUE)), tolerance = 1e-3)
  free <- normal_node(0.25, mu = 1, tau = 4)
  expect_equal(logp(free), dnorm(0.25, 1, 0.5, log = TRUE), tolerance = 1e-3)
  d <- deterministic_node(function(a) a * 2, free)
  expect_error(logp(d), "a deterministic node has no log-density",
               class = "tessel_argument_error")
  expect_error(logp(3), "'node' must be a node", class = "tessel_argument_error")
})

test_that("a parameter expression computing with a moving node is refused", {
  m <- normal_node(0, mu = 0, tau = 1)
  data_node <- normal_node(c(1, 2), mu = 0, tau = 1, observed = TRUE)
  doubled <- normal_node(1, mu = 2 * m, tau = 1, observed = TRUE)
  err <- condition_of(run_model(m, doubled))
  expect_s3_class(err, "tessel_argument_error")
  expect_match(conditionMessage(err),
               "in node 'doubled', mu = 2 * m computes with node 'm'", fixed = TRUE)
  # the node itself, in parentheses or not, and expressions of data are fine
  paren <- normal_node(1, mu = (m), tau = 1, observed = TRUE)
  of_data <- normal_node(c(1, 2), mu = mean(data_node), tau = 1, observed = TRUE)
  expect_s3_class(without_model_warnings(
    run_model(m, paren, data_node, of_data, iterations = 10, burn = 0,
              adapt = 0)), "tessel_run")
  # a node held fixed (not passed) may be computed with too
  fixed_use <- normal_node(1, mu = 2 * m, tau = 1, observed = TRUE)
  other <- normal_node(0, mu = 0, tau = 1)
  expect_s3_class(without_model_warnings(
    run_model(other, fixed_use, iterations = 10, burn = 0, adapt = 0,
              fixed = "m")), "tessel_run")
})

test_that("a deterministic node that is read but not passed is refused", {
  m <- normal_node(0, mu = 0, tau = 1)
  shifted <- deterministic_node(function(a) a + 1, m)
  y <- normal_node(c(1, 2), mu = shifted, tau = 1, observed = TRUE)
  expect_error(run_model(m, y),
               "node 'y' reads the deterministic node 'shifted', which is not passed",
               class = "tessel_argument_error")
})

test_that("deterministic nodes that read each other in a cycle are refused", {
  first <- deterministic_node(function(a) a, second, .dim = 1)
  second <- deterministic_node(function(a) a, first)
  expect_error(run_model(first, second),
               "the model reads in a cycle: node 'first' reads 'second', which reads 'first'",
               class = "tessel_argument_error")
})

# y = 2 (m + 1) + noise, through two chained R-function nodes.
local_chain <- function(env = parent.frame()) {
  local({
    y_data <- c(4.1, 2.2, 3.9, 5.0, 3.1, 2.7, 4.4, 3.6)
    m <- normal_node(0, mu = 0, tau = 0.01)
    shifted <- deterministic_node(function(a) a + 1, m)
    doubled <- deterministic_node(function(a) 2 * a, shifted)
    y <- normal_node(y_data, mu = doubled, tau = 1, observed = TRUE)
  }, envir = env)
}

test_that("deterministic nodes follow the stochastic ones, in dependency order", {
  runs <- list()
  orders <- list(quote(run_model(doubled, shifted, y, m, iterations = 3000,
                                 burn = 500, adapt = 500, sampler = "joint")),
                 quote(run_model(m, y, shifted, doubled, iterations = 3000,
                                 burn = 500, adapt = 500, sampler = "joint")))
  for (k in seq_along(orders)) {
    env <- new.env()
    local_chain(env)
    set.seed(7)
    runs[[k]] <- eval(orders[[k]], env)
  }
  expect_named(runs[[1]]$traces, c("doubled", "shifted", "m"))
  for (name in c("m", "shifted", "doubled")) {
    expect_identical(runs[[1]]$traces[[name]], runs[[2]]$traces[[name]])
  }
  # the same draws as the library run directly in the right order, on
  # values computed beforehand: the user's random stream, unchanged
  env <- new.env()
  local_chain(env)
  reference <- local({
    shifted[] <- m + 1
    doubled[] <- 2 * shifted
    call <- quote(model(m, y, shifted, doubled))
    attr(call, "env") <- environment()
    set.seed(7)
    .Call("runModel", call, 3000L, 500L, 500L, 1L, PACKAGE = "tessel")
  }, envir = env)
  expect_identical(runs[[2]]$traces$m, reference$m)
  # and the posterior of m is the exact one: y - 2 = 2 m + noise
  y_data <- env$y_data
  post_tau <- 0.01 + 4 * length(y_data)
  exact <- 2 * sum(y_data - 2) / post_tau
  s <- summary(runs[[1]], nodes = "m")
  expect_lt(abs(s$mean - exact), 4 * s$mcse)
})

test_that("deterministic values are computed from their inputs before the run", {
  s <- normal_node(1, mu = 1, tau = 4)
  # zero until computed, and a precision of zero makes y impossible
  precision <- deterministic_node(function(a) a^2 + 0.5, s, .dim = 1)
  y <- normal_node(c(0.3, -0.2), mu = 0, tau = precision, observed = TRUE)
  expect_identical(as.numeric(precision), 0)
  fit <- run_model(s, y, precision, iterations = 20, burn = 0, adapt = 0)
  expect_equal(fit$traces$precision, fit$traces$s^2 + 0.5)
})

test_that("a logistic predictor starting at zero does not stop Bernoulli data", {
  X <- cbind(1, c(-1, 0, 1, 2))
  b <- normal_node(c(0, 0), mu = 0, tau = 0.1)
  p <- logistic_node(X, b)
  y <- bernoulli_node(c(0, 1, 1, 1), p = p, observed = TRUE)
  fit <- run_model(b, p, y, iterations = 50, burn = 0, adapt = 0,
                   monitor = c("b", "p"))
  expect_identical(dim(fit$traces$p), c(50L, 4L))
  expect_equal(fit$traces$p[50, ], as.vector(plogis(X %*% fit$traces$b[50, ])))
})

test_that("R code run by the model keeps its errors and its console output", {
  m <- normal_node(0, mu = 0, tau = 1)
  calls <- 0
  chatty <- deterministic_node(function(a) {
    calls <<- calls + 1
    if (calls == 3) message("third update")
    if (calls == 6) stop("sixth update fails")
    a
  }, m)
  printed <- capture.output(
    err <- condition_of(run_model(m, chatty, iterations = 20, burn = 0,
                                  adapt = 0, sampler = "joint")),
    type = "message")
  expect_identical(conditionMessage(err), "sixth update fails")
  expect_identical(sink.number(type = "message"), 2L)
  calls <- -1e6
  printed <- capture.output(
    fit <- run_model(m, chatty, iterations = 5, burn = 0, adapt = 0,
                     sampler = "joint"),
    type = "message")
  expect_identical(printed, character(0))
  calls <- 0
  printed <- capture.output(
    fit <- run_model(m, chatty, iterations = 4, burn = 0, adapt = 0,
                     sampler = "joint"),
    type = "message")
  expect_identical(printed, "third update")
})

# do.call(run_model, nodes) passes the list's elements, which are no
# variables the run can rebind to its copies; the nodes read one another
# through the variables, which the run does rebind.
test_that("a list of nodes made before a run still runs and plans", {
  set.seed(31)
  y_data <- rnorm(20, mean = 2)
  mu <- normal_node(0, mu = 0, tau = 1e-4)
  y <- normal_node(y_data, mu = mu, tau = 1, observed = TRUE)
  nodes <- list(mu = mu, y = y)
  first <- do.call(run_model, c(nodes, list(iterations = 200, burn = 0,
                                            adapt = 0, progress = FALSE)))
  expect_identical(sweep_plan(mu, y)$update, "conjugate_normal")
  expect_identical(do.call(sweep_plan, nodes)$update, "conjugate_normal")
  # the second run samples the node y reads, from where the first ended
  last <- as.numeric(mu)
  second <- do.call(run_model, c(nodes, list(iterations = 2000, burn = 0,
                                             adapt = 0, progress = FALSE)))
  expect_false(identical(as.numeric(mu), last))
  expect_within_mcse(second$traces$mu, sum(y_data) / (20 + 1e-4),
                     label = "mu")
})
