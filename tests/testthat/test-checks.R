# The model checks of run_model() and logp(): each common mistake is
# refused (or warned about) with a message naming the node and what to do,
# and the models that are meant as written stay quiet.

# Fails unless expr raises a tessel_error whose message contains every
# string in parts.
expect_model_error <- function(expr, parts, info = NULL) {
  err <- condition_of(expr)
  expect_s3_class(err, "tessel_error")
  if (!inherits(err, "tessel_error")) return(invisible())
  for (part in parts) {
    expect_match(conditionMessage(err), part, fixed = TRUE, info = info)
  }
}

# The warnings expr raises, as messages, with its value.
model_warnings <- function(expr) {
  found <- character()
  value <- withCallingHandlers(expr, warning = function(w) {
    expect_s3_class(w, "tessel_warning")
    found <<- c(found, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = found)
}

quick <- function(...) {
  run_model(..., iterations = 20, burn = 0, adapt = 0)
}

test_that("mistakes in a model are refused with the node named", {
  set.seed(1)
  m <- normal_node(0, mu = 0, tau = 1)
  tau <- gamma_node(1, alpha = 1, beta = 1)
  m_other <- normal_node(0, mu = 0, tau = 1)
  misspelt <- normal_node(c(1, 2, 3), mu = m, tau = tua, observed = TRUE)
  misspelt_call <- normal_node(c(1, 2, 3), mu = rep(centre, 3), tau = 1,
                               observed = TRUE)
  needs_tau <- normal_node(c(1, 2, 3), mu = m, tau = tau, observed = TRUE)
  short_mu <- normal_node(c(1, 2, 3, 4), mu = c(0, 1), tau = 1,
                          observed = TRUE)
  row_mu <- normal_node(matrix(1, 2, 2), mu = c(0, 1, 2, 3), tau = 1,
                        observed = TRUE)
  neg_start <- gamma_node(-1, alpha = 1, beta = 1)
  above_n <- binomial_node(c(3, 12), n = 10, p = 0.5, observed = TRUE)
  out_unif <- uniform_node(2, lower = 0, upper = 1)
  out_beta <- beta_node(1, alpha = 2, beta = 2)
  bad_tau <- normal_node(c(1, 2), mu = m, tau = -1, observed = TRUE)
  bad_p <- bernoulli_node(c(0, 1), p = 1.5, observed = TRUE)
  na_data <- c(1, NA, 3)
  na_mu <- normal_node(c(1, 2, 3), mu = na_data, tau = 1, observed = TRUE)
  X <- cbind(1, seq(-1, 1, length.out = 40))
  b3 <- normal_node(c(0, 0, 0), mu = 0, tau = 1)
  eta3 <- logistic_node(X, b3)
  yb <- bernoulli_node(rep(c(0, 1), 20), p = eta3, observed = TRUE)
  a <- normal_node(0.5, mu = 0, tau = 1)
  root <- deterministic_node(function(a) if (a < 1) NaN else a, a,
                             .dim = 1)
  y_root <- normal_node(1, mu = root, tau = 1, observed = TRUE)
  long <- deterministic_node(function(a) c(a, 99, 99), a, .dim = 1)
  y_long <- normal_node(1, mu = long, tau = 1, observed = TRUE)
  short <- deterministic_node(function(a) numeric(0), a, .dim = 1)
  y_short <- normal_node(1, mu = short, tau = 1, observed = TRUE)
  k_later <- binomial_node(c(1, 2), n = later_n, p = 0.5, observed = TRUE)
  later_n <- c(5L, 5L)
  sigma <- uniform_node(1, lower = 0, upper = 10)
  prec <- deterministic_node(function(s) 1 / s^2, sigma)
  y_prec <- normal_node(c(1, 2), mu = 0, tau = prec, observed = TRUE)

  cases <- list(
    list(quote(quick(m, misspelt)),
         c("in node 'misspelt', tau = tua: 'tua' is not a node or a variable",
           "check the spelling")),
    list(quote(logp(misspelt)), c("logp:", "'tua' is not a node or a variable")),
    list(quote(quick(m, misspelt_call)),
         c("in node 'misspelt_call', mu = rep(centre, 3): 'centre' is not a node")),
    list(quote(quick(m, needs_tau)),
         c("node 'needs_tau' reads the free node 'tau'", "which is not passed",
           "fixed = list(tau)")),
    list(quote(quick(m, needs_tau, fixed = c("tau", "tua"))),
         c("'fixed' lists 'tua', which no node of the model reads")),
    list(quote(quick(m, needs_tau, fixed = list(tau, m_other))),
         c("'fixed' lists a node, which no node of the model reads")),
    list(quote(quick(m, tau, needs_tau, fixed = list(tau))),
         c("node 'tau' is both passed and in 'fixed'")),
    list(quote(quick(short_mu)),
         c("in node 'short_mu', mu = c(0, 1) is a vector of 2 but the node is a vector of 4",
           "a single value or have the node's shape")),
    list(quote(logp(short_mu)), c("logp:", "mu = c(0, 1) is a vector of 2")),
    list(quote(quick(row_mu)),
         c("in node 'row_mu', mu = c(0, 1, 2, 3) is a vector of 4 but the node is a 2 x 2 matrix")),
    list(quote(quick(neg_start)),
         c("the model cannot start", "-Inf", "node 'neg_start' (gamma, free)",
           "its starting value -1 is outside the support (positive numbers)")),
    list(quote(quick(above_n)),
         c("node 'above_n' (binomial, observed): its data 12 at element 2 is above n = 10")),
    list(quote(quick(out_unif, out_beta)),
         c("these nodes", "node 'out_unif' (uniform, free): its starting value 2 is above upper = 1",
           "node 'out_beta' (beta, free): its starting value 1 is outside the support")),
    list(quote(quick(m, bad_tau)),
         c("node 'bad_tau' (normal, observed): tau = -1, outside its domain (positive numbers)")),
    list(quote(quick(bad_p)),
         c("node 'bad_p' (Bernoulli, observed): p = 1.5, outside its domain")),
    list(quote(quick(m, na_mu)),
         c("in node 'na_mu', mu = na_data has 1 missing or NaN value (the first at element 2)")),
    list(quote(quick(b3, eta3, yb)),
         c("in node 'eta3', X has 2 columns but b has 3 elements",
           "one element per column of X")),
    list(quote(quick(a, root, y_root)),
         c("the function of deterministic node 'root' returned NaN at element 1 of 1 with a = 0.5",
           "must return finite values")),
    list(quote(quick(a, short, y_short)),
         c("the function of deterministic node 'short' returned 0 values", "with a = 0.5",
           "exactly 1 value")),
    list(quote(quick(k_later)),
         c("in node 'k_later', n = later_n holds integer data",
           "write n = as.numeric(later_n)")),
    list(quote(quick(prec, y_prec)),
         c("node 'prec' reads the free node 'sigma' (the argument sigma of its function)",
           "fixed = list(sigma)"))
  )
  for (case in cases) {
    # every node of the table lives here, so left-out data are warned about
    expect_model_error(without_model_warnings(eval(case[[1]])), case[[2]],
                       info = deparse(case[[1]]))
  }
  # nothing moved: every refusal comes before the run
  expect_identical(as.numeric(m), 0)
  expect_identical(as.numeric(a), 0.5)
})

test_that("X changed after its node was built is checked when the model runs", {
  set.seed(2)
  X <- cbind(1, rnorm(200))
  b <- normal_node(c(0, 0), mu = 0, tau = 0.1)
  eta <- logistic_node(X, b)
  y <- bernoulli_node(rbinom(200, 1, 0.5), p = eta, observed = TRUE)
  X[1:20, 2] <- NA
  expect_model_error(quick(b, eta, y),
                     c("in node 'eta', X = X has 20 missing or NaN values",
                       "the first at row 1, column 2"))
  X <- cbind(1, rnorm(150))
  expect_model_error(quick(b, eta, y),
                     "in node 'eta', X has 150 rows but the node was built for 200")
  X <- cbind(1, rnorm(200), rnorm(200))
  expect_model_error(quick(b, eta, y), "X has 3 columns but b has 2 elements")
  # one missing value among 10^5 rows is found and placed
  big <- cbind(1, rnorm(1e5))
  eta_big <- linear_node(big, b)
  y_big <- normal_node(rnorm(1e5), mu = eta_big, tau = 1, observed = TRUE)
  big[77777, 2] <- NaN
  expect_model_error(quick(b, eta_big, y_big), paste(
    "in node 'eta_big', X = big has 1 missing or NaN value (the first at",
    "row 77777, column 2)"))
})

test_that("grouped predictors need a row of b for every group", {
  g <- factor(c("a", "b", "c", "a"))
  B <- normal_node(matrix(0, 2, 2), mu = 0, tau = 1)
  expect_model_error(linear_grouped_node(cbind(1, 1:4), B, g),
                     "linear_grouped_node: 'group' has 3 levels but 'b' has 2 rows")
  expect_model_error(linear_grouped_node(cbind(1, 1:4), B, c(1, 2, 3, 3)),
                     "'group' has 3 groups but 'b' has 2 rows")
  # b built after the node: checked when the model runs
  eta <- linear_grouped_node(cbind(1, 1:4), later, g)
  later <- normal_node(matrix(0, 2, 2), mu = 0, tau = 1)
  y <- normal_node(c(1, 2, 3, 4), mu = eta, tau = 1, observed = TRUE)
  expect_model_error(quick(later, eta, y),
                     "in node 'eta', group has 3 groups but b has 2 rows")
  wide <- normal_node(matrix(0, 3, 3), mu = 0, tau = 1)
  eta_w <- linear_grouped_node(cbind(1, 1:4), wide, g)
  y_w <- normal_node(c(1, 2, 3, 4), mu = eta_w, tau = 1, observed = TRUE)
  expect_model_error(quick(wide, eta_w, y_w),
                     "in node 'eta_w', X has 2 columns but b has 3")
})

test_that("integer data computed in a parameter reach the library as reals", {
  set.seed(3)
  df <- data.frame(size = c(10L, 12L, 9L), k = c(3L, 4L, 2L),
                   flag = c(TRUE, FALSE, TRUE))
  p <- beta_node(0.5, alpha = 1, beta = 1)
  k <- binomial_node(df$k, n = df$size, p = p, observed = TRUE)
  expect_equal(logp(k), sum(dbinom(df$k, df$size, 0.5, log = TRUE)),
               tolerance = 1e-2)
  mu_flag <- normal_node(c(1, 0, 1), mu = df$flag, tau = 1, observed = TRUE)
  expect_equal(logp(mu_flag), 3 * dnorm(0, log = TRUE), tolerance = 1e-3)
  fit <- run_model(p, k, iterations = 2000, burn = 200, adapt = 200)
  # Beta(1 + 9, 1 + 22): the posterior mean 10 / 33
  expect_lt(abs(mean(fit$traces$p) - 10 / 33), 0.03)
  # a node reached through an expression is still the node itself
  nodes <- list(m = normal_node(0, mu = 0, tau = 1))
  y <- normal_node(c(2, 2.5), mu = nodes$m, tau = 1, observed = TRUE)
  nodes$m[] <- 2
  expect_equal(logp(y), sum(dnorm(c(2, 2.5), 2, log = TRUE)), tolerance = 1e-3)
})

test_that("left-out data and forgotten observed flags are warned about", {
  set.seed(4)
  m <- normal_node(0, mu = 0, tau = 1)
  y <- normal_node(rnorm(30, 1), mu = m, tau = 1, observed = TRUE)
  # more data on the same mean, left out
  z <- normal_node(rnorm(30, 1), mu = m, tau = 1, observed = TRUE)
  res <- model_warnings(quick(m, y))
  expect_length(res$warnings, 1)
  expect_match(res$warnings, "the observed node 'z' reads the model's nodes but is not passed",
               fixed = TRUE)
  # data through a predictor that is not passed either
  X <- cbind(1, rnorm(30))
  b <- normal_node(c(0, 0), mu = 0, tau = 1)
  eta <- linear_node(X, b)
  w <- normal_node(rnorm(30), mu = eta, tau = 1, observed = TRUE)
  res <- model_warnings(quick(b, m, y, z))
  expect_length(res$warnings, 1)
  expect_match(res$warnings, "the observed node 'w' reads", fixed = TRUE)
  rm(w, eta)
  # data built without observed = TRUE
  data_forgot <- normal_node(rnorm(30), mu = 0, tau = 1)
  # b is read by nothing passed either, but it is small beside the data
  res <- model_warnings(quick(m, y, z, b, data_forgot))
  expect_length(res$warnings, 1)
  expect_match(res$warnings, paste(
    "the free node 'data_forgot' (30 elements) is read by no other node,",
    "so it is drawn from its prior alone; if it holds data, build it with observed = TRUE"),
    fixed = TRUE)
})

test_that("models meant as written run without a word", {
  set.seed(5)
  m <- normal_node(0, mu = 0, tau = 1e-2)
  tau <- gamma_node(1, alpha = 1, beta = 1)
  y <- normal_node(rnorm(25, 2), mu = m, tau = tau, observed = TRUE)
  # a precision held at its value on purpose, by node or by name
  for (fixed in list(list(tau), "tau", tau)) {
    res <- model_warnings(quick(m, y, fixed = fixed))
    expect_s3_class(res$value, "tessel_run")
    expect_length(res$warnings, 0)
  }
  expect_identical(as.numeric(tau), 1)
  # a small prior predictive draw beside the data
  predictive <- normal_node(0, mu = m, tau = tau)
  res <- model_warnings(quick(m, tau, y, predictive))
  expect_length(res$warnings, 0)
  # a prior-only run gets the one warning every model without data gets
  # (data left free looks just like it), and no other
  alone <- normal_node(rep(0, 50), mu = 0, tau = 1)
  res <- model_warnings(quick(alone))
  expect_length(res$warnings, 1)
  expect_match(res$warnings, "no observed node samples its prior", fixed = TRUE)
  # an R function, linear and grouped predictors, data made real, a node
  # in parentheses
  a <- uniform_node(1, lower = 0, upper = 10)
  prec <- deterministic_node(function(s) 1 / s^2, a)
  X <- cbind(1, rnorm(25))
  b <- normal_node(c(0, 0), mu = 0, tau = 1e-2)
  eta <- linear_node(X, b)
  g <- factor(rep(c("u", "v"), length.out = 25))
  B <- normal_node(matrix(0, 2, 2), mu = 0, tau = 1e-2)
  eta_g <- linear_grouped_node(X, B, g)
  counts <- data.frame(n = rep(5L, 25))
  y2 <- normal_node(rnorm(25), mu = eta, tau = prec, observed = TRUE)
  y3 <- normal_node(rnorm(25), mu = eta_g, tau = (tau), observed = TRUE)
  pr <- beta_node(0.5, alpha = 1, beta = 1)
  k <- binomial_node(rbinom(25, 5, 0.4), n = counts$n, p = pr, observed = TRUE)
  res <- model_warnings(quick(m, tau, y, a, prec, b, eta, B, eta_g, y2, y3,
                              pr, k))
  expect_s3_class(res$value, "tessel_run")
  expect_length(res$warnings, 0)
})

test_that("the checks leave the random stream as the run finds it", {
  # a parameter that draws when it is evaluated shows any extra evaluation
  build <- function() {
    m <- normal_node(0, mu = 0, tau = 1)
    y <- normal_node(c(0.3, 1.1), mu = m, tau = 4 + 0 * runif(1),
                     observed = TRUE)
    list(m = m, y = y)
  }
  set.seed(9)
  model <- build()
  m <- model$m
  y <- model$y
  set.seed(9)
  fit <- run_model(m, y, iterations = 50, burn = 0, adapt = 0,
                   sampler = "joint")
  after <- runif(1)
  # the same stream as a run over the library's entry point alone
  set.seed(9)
  model <- build()
  m <- model$m
  y <- model$y
  call <- quote(model(m, y))
  attr(call, "env") <- environment()
  set.seed(9)
  raw <- tessel:::native_joint(call, 50L, 0L, 0L, 1L, list())
  expect_identical(fit$traces$m, raw$m)
  expect_identical(after, runif(1))
})

test_that("checked R-function results: exact length and shape, finite, named", {
  a <- normal_node(0.5, mu = 0, tau = 1)
  b <- normal_node(c(1, 2), mu = 0, tau = 1)
  long <- deterministic_node(function(a) c(a, 99, 99), a, .dim = 1)
  flat <- deterministic_node(function(a, b) matrix(a, 3, 2), a, b, .dim = c(2, 3))
  hole <- deterministic_node(function(a, b) c(b, log(a - 1)), a, b, .dim = 3)
  text <- deterministic_node(function(a) "x", a, .dim = 1)
  fine <- deterministic_node(function(a, b) matrix(a + b, 2, 3), a, b,
                             .dim = c(2, 3))
  update <- function(name, strict = TRUE) {
    capture_native(.Call("updateNodeChecked", as.name(name), environment(),
                         list(strict_functions = strict), PACKAGE = "tessel"))
  }
  cases <- list(
    list("long", paste(
      "run_model: the function of deterministic node 'long' returned 3 values",
      "(0.5 99 99) for a node of 1 with a = 0.5; it must return exactly 1",
      "value, one per element of the node.")),
    list("flat", paste(
      "run_model: the function of deterministic node 'flat' returned a 3 x 2",
      "matrix for a 2 x 3 node with a = 0.5, b = 1 2; it must return the",
      "node's shape.")),
    list("hole", paste(
      "run_model: the function of deterministic node 'hole' returned NaN at",
      "element 3 of 3 with a = 0.5, b = 1 2; it must return finite values",
      "for every value its inputs can take: restrict the inputs' priors, or",
      "guard the function.")),
    list("text", paste(
      "run_model: the function of deterministic node 'text' returned a",
      "character with a = 0.5; it must return numbers."))
  )
  for (case in cases) {
    before <- as.numeric(get(case[[1]]))
    res <- suppressWarnings(update(case[[1]]))
    expect_null(res$value)
    expect_identical(res$message, case[[2]])
    # nothing of a refused result is written
    expect_identical(as.numeric(get(case[[1]])), before)
  }
  res <- update("fine")
  expect_identical(as.numeric(fine), as.numeric(matrix(0.5 + c(1, 2), 2, 3)))
  # unchecked, as the native entry points build it: the first element
  res <- update("long", strict = FALSE)
  expect_identical(as.numeric(long), 0.5)
  expect_identical(update("long", strict = NA)$message,
                   "ERROR: option strict_functions must be TRUE or FALSE.")
})

test_that("an R function that fails part-way through a run stops it, named", {
  set.seed(6)
  # the issue's model: p = sqrt(a) is NaN for half of a's prior
  a <- uniform_node(0.5, lower = -1, upper = 1)
  p <- deterministic_node(function(a) sqrt(a), a)
  y <- bernoulli_node(c(1, 0, 1, 1, 0, 1, 1, 1), p = p, observed = TRUE)
  err <- condition_of(suppressWarnings(
    run_model(a, p, y, iterations = 2000, burn = 0, adapt = 0)))
  expect_s3_class(err, "tessel_error")
  expect_match(conditionMessage(err), paste(
    "run_model: the function of deterministic node 'p' returned NaN at",
    "element 1 of 1 with a = -"), fixed = TRUE)
  # the nodes hold the last accepted state, inside the function's domain
  expect_gte(as.numeric(a), 0)
  expect_equal(as.numeric(p), sqrt(as.numeric(a)))
  # a result that grows for some inputs
  b <- normal_node(0, mu = 0, tau = 1)
  grows <- deterministic_node(function(b) if (b > 1) c(b, b) else b, b)
  z <- normal_node(c(3, 3.5), mu = grows, tau = 1, observed = TRUE)
  err <- condition_of(run_model(b, grows, z, iterations = 2000, burn = 0,
                                adapt = 0))
  expect_match(conditionMessage(err), paste(
    "the function of deterministic node 'grows' returned 2 values"),
    fixed = TRUE)
  expect_match(conditionMessage(err), "it must return exactly 1 value",
               fixed = TRUE)
  # the native entry point keeps copying what it gets
  b[] <- 2
  call <- quote(model(b, grows, z))
  attr(call, "env") <- environment()
  raw <- .Call("runModel", call, 10L, 0L, 0L, 1L, PACKAGE = "tessel")
  expect_length(raw$b, 10)
})

test_that("logp() checks names and shapes but scores missing values as NaN", {
  p_na <- c(NA, 0.5)
  y <- bernoulli_node(c(1, 0), p = p_na, observed = TRUE)
  expect_true(is.nan(logp(y)))
  wide <- bernoulli_node(c(1, 0), p = c(0.2, 0.3, 0.4), observed = TRUE)
  expect_model_error(logp(wide),
                     "logp: in node 'wide', p = c(0.2, 0.3, 0.4) is a vector of 3 but the node is a vector of 2")
})

test_that("a model with no observed node is warned about, naming its largest free node", {
  set.seed(1)
  m <- normal_node(0, mu = 0, tau = 1)
  y <- normal_node(rnorm(30), mu = m, tau = 1)
  s <- gamma_node(1, alpha = 1, beta = 1)
  expect_warning(
    run_model(m, s, y, iterations = 100, burn = 0, adapt = 0, progress = FALSE),
    "no observed node samples its prior.*free node 'y' \\(30 elements, the largest\\).*observed = TRUE",
    class = "tessel_warning")
  y <- normal_node(rnorm(30), mu = m, tau = 1, observed = TRUE)
  expect_no_warning(
    run_model(m, y, iterations = 100, burn = 0, adapt = 0, progress = FALSE))
})

test_that("damaged nodes, codes and counts are refused before the run, naming the node and the fix", {
  it <- function(..., sampler = "auto") {
    suppressWarnings(run_model(..., iterations = 10, burn = 0, adapt = 0,
                               sampler = sampler))
  }
  cases <- list(
    list("a removed 'distributed' attribute", function() {
      a <- normal_node(0, mu = 0, tau = 1)
      y <- normal_node(1, mu = a, tau = 1, observed = TRUE)
      attr(a, "distributed") <- NULL
      it(a, y)
    }, "run_model: node 'a' has no 'distributed' attribute, so what kind of node it is is unknown; build the node again with its constructor"),
    list("an NA 'distributed' attribute", function() {
      a <- normal_node(0, mu = 0, tau = 1)
      y <- normal_node(1, mu = a, tau = 1, observed = TRUE)
      attr(y, "distributed") <- NA_character_
      it(a, y, sampler = "joint")
    }, "run_model: node 'y' has a missing (NA) or empty 'distributed' attribute"),
    list("a numeric 'env' attribute", function() {
      a <- normal_node(0, mu = 0, tau = 1)
      y <- normal_node(1, mu = a, tau = 1, observed = TRUE)
      attr(a, "env") <- 3
      it(a, y)
    }, "run_model: node 'a' has an 'env' attribute of 3, not an environment, so where it reads its parameters is unknown; build the node again"),
    list("an NA group", function() {
      b <- normal_node(matrix(0, 2, 2), mu = 0, tau = 1)
      eta <- linear_grouped_node(cbind(1, c(1, 2, 3)), b, c(1L, 2L, 2L))
      attr(eta, "group")[2] <- NA
      y <- normal_node(c(1, 2, 3), mu = eta, tau = 1, observed = TRUE)
      it(b, eta, y)
    }, "run_model: in node 'eta', group is NA at element 2; every row needs the number of its row of b"),
    list("a group longer than integer codes count", function() {
      b <- normal_node(matrix(0, 2, 2), mu = 0, tau = 1)
      eta <- linear_grouped_node(cbind(1, c(1, 2, 3)), b, c(1L, 2L, 2L))
      attr(eta, "group") <- 1:3e9
      y <- normal_node(c(1, 2, 3), mu = eta, tau = 1, observed = TRUE)
      it(b, eta, y)
    }, "run_model: in node 'eta', group holds 3e+09 values, more than integer codes can count (2147483647)"),
    list("an index rebound to a compact sequence", function() {
      al <- normal_node(c(0, 0), mu = 0, tau = 1)
      i <- c(1L, 1L, 2L)
      d <- deterministic_node(~ al[i])
      i <- 1:3e9
      y <- normal_node(c(1, 2, 3), mu = d, tau = 1, observed = TRUE)
      it(al, d, y)
    }, "run_model: in node 'd', the index 'i' holds 3e+09 values, more than integer codes can count"),
    list("a parameter as long as a compact sequence", function() {
      lam <- 1
      y <- poisson_node(3, lambda = lam, observed = TRUE)
      lam <- 1:3e9
      it(y)
    }, "run_model: in node 'y', lambda = lam is a vector of 3000000000 but the node is a single value"),
    list("a fractional index", function() {
      al <- normal_node(c(0, 0), mu = 0, tau = 1)
      i <- c(1, 1, 2)
      d <- deterministic_node(~ al[i])
      i[2] <- 1.5
      y <- normal_node(c(1, 2, 3), mu = d, tau = 1, observed = TRUE)
      it(al, d, y)
    }, "run_model: in node 'd', the index 'i' holds 1.5 at element 2, not a whole number; an index must hold whole numbers (1, 2, ...)"),
    list("an NA index", function() {
      al <- normal_node(c(0, 0), mu = 0, tau = 1)
      g <- c(1L, 1L, 2L)
      d <- deterministic_node(~ al[g])
      g[2] <- NA
      y <- normal_node(c(1, 2, 3), mu = d, tau = 1, observed = TRUE)
      it(al, d, y, sampler = "joint")
    }, "run_model: in node 'd', the index 'g' has a missing value at element 2"),
    list("an R function that assigns a node it reads", function() {
      a <- normal_node(0.5, mu = 0, tau = 1)
      deterministic_node(function(x) {
        a <<- 42
        x * 2
      }, a)
    }, "deterministic_node: the function assigns the node 'a' (a <<- 42)"),
    list("an R function whose helper assigns a node", function() {
      a <- normal_node(0.5, mu = 0, tau = 1)
      helper <- function() 0
      d <- deterministic_node(function(x) x + helper(), a)
      helper <- function() {
        assign("a", 42, envir = parent.frame(2))
        0
      }
      y <- normal_node(1, mu = d, tau = 1, observed = TRUE)
      it(a, d, y)
    }, "run_model: the function of deterministic node 'd' assigns the node 'a' (assign(\"a\", 42, envir = parent.frame(2)))")
  )
  for (case in cases) {
    err <- condition_of(case[[2]]())
    expect_s3_class(err, "tessel_argument_error")
    expect_match(conditionMessage(err), case[[3]], fixed = TRUE,
                 info = case[[1]])
  }
  # logp() stops on a numeric environment too, instead of printing and going on
  a <- normal_node(0, mu = 0, tau = 1)
  attr(a, "env") <- 3
  expect_error(logp(a), "logp: node 'a' has an 'env' attribute of 3",
               class = "tessel_argument_error")
  # the node a function assigned is left alone
  a <- normal_node(0.5, mu = 0, tau = 1)
  try(deterministic_node(function(x) { a <<- 42; x }, a), silent = TRUE)
  expect_true(tessel:::is_node(a))
})

test_that("a count of trials that is not whole is refused once, for every update", {
  runs <- list(
    list(sampler = "auto", updaters = NULL),
    list(sampler = "auto", updaters = list(p = "slice")),
    list(sampler = "auto", updaters = list(p = "conjugate_beta")),
    list(sampler = "joint", updaters = NULL))
  for (n_expr in list(quote(10.5), quote(trials))) {
    trials <- c(10, 10.5)
    p <- beta_node(0.5, a = 1, b = 1)
    y <- eval(bquote(binomial_node(c(3, 4), n = .(n_expr), p = p,
                                   observed = TRUE)))
    expected <- if (is.numeric(n_expr)) {
      "run_model: in node 'y', n = 10.5, not a whole number of 0 or more"
    } else {
      "run_model: in node 'y', n = trials is 10.5 at element 2, not a whole number of 0 or more"
    }
    for (r in runs) {
      err <- condition_of(suppressWarnings(run_model(
        p, y, iterations = 10, burn = 0, adapt = 0, sampler = r$sampler,
        updaters = r$updaters)))
      expect_s3_class(err, "tessel_argument_error")
      expect_match(conditionMessage(err), expected, fixed = TRUE,
                   info = paste(r$sampler, names(r$updaters)))
    }
    expect_error(sweep_plan(p, y), sub("run_model", "sweep_plan", expected),
                 fixed = TRUE)
  }
})

test_that("an R function that returns a factor is told how to convert it", {
  set.seed(2)
  a <- normal_node(0, mu = 0, tau = 1)
  d <- deterministic_node(function(a) if (a > 0.5) factor(1) else a, a)
  y <- normal_node(1, mu = d, tau = 1, observed = TRUE)
  err <- condition_of(run_model(a, d, y, iterations = 500, burn = 0,
                                adapt = 0))
  expect_s3_class(err, "tessel_error")
  expect_match(conditionMessage(err), paste(
    "run_model: the function of deterministic node 'd' returned a factor with",
    "a = "), fixed = TRUE)
  expect_match(conditionMessage(err), paste(
    "it must return numbers: as.numeric(as.character(x)) gives a factor's",
    "labels as numbers, as.integer(x) its codes."), fixed = TRUE)
})
