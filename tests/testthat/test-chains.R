# Several chains: streams, starting values, backends, continuation and the
# state the nodes are left in.

# A regression of y on x with a precision, built in a function so that its
# nodes and data live in a local environment; `shift` is read by the
# R-function node's closure only.
local_regression <- function(n = 30, shift = 0.25) {
  set.seed(101)
  x <- seq(-1, 1, length.out = n)
  y_data <- 1 + 2 * x + shift + rnorm(n, sd = 0.5)
  X <- cbind(1, x)
  b <- normal_node(c(0, 0), mu = 0, tau = 0.01)
  tau <- gamma_node(1, alpha = 1, beta = 1)
  mu <- deterministic_node(function(coef) as.vector(X %*% coef) + shift, b)
  y <- normal_node(y_data, mu = mu, tau = tau, observed = TRUE)
  list(b = b, tau = tau, mu = mu, y = y)
}

run_regression <- function(seed = 42, ...) {
  model <- local_regression()
  set.seed(seed)
  fit <- run_model(model, iterations = 300, burn = 100, adapt = 200,
                   log_lik = TRUE, ...)
  list(fit = fit, model = model, after = runif(1))
}

test_that("the same seed gives the same chains on every backend and worker count", {
  sequential <- run_regression(chains = 3)
  again <- run_regression(chains = 3)
  expect_identical(again$fit$traces, sequential$fit$traces)

  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  two <- run_regression(chains = 3)
  if (parallelly::supportsMulticore()) {
    future::plan(future::multicore, workers = 3)
    three <- run_regression(chains = 3)
    expect_identical(three$fit$traces, sequential$fit$traces)
  }
  future::plan(future::sequential)
  expect_identical(two$fit$traces, sequential$fit$traces)
  expect_identical(two$fit$last, sequential$fit$last)
  expect_identical(two$fit$log_lik, sequential$fit$log_lik)
  # wherever the chains ran, the session's stream moved on by one draw
  expect_identical(two$after, sequential$after)
  set.seed(42)
  sample.int(.Machine$integer.max, 1L)
  expect_identical(sequential$after, runif(1))

  # the nodes hold chain 1's last state, and chain 1 is not chain 2
  for (run in list(sequential, two)) {
    expect_identical(as.numeric(run$model$b), run$fit$last[[1]]$b)
    expect_identical(as.numeric(run$model$mu), as.numeric(run$fit$last[[1]]$mu))
  }
  draws <- as.array(sequential$fit, nodes = "b")
  expect_false(isTRUE(all.equal(draws[, 1, ], draws[, 2, ])))
  expect_false(identical(sequential$fit$inits[[1]], sequential$fit$inits[[2]]))
  # a different seed, different chains
  other <- run_regression(seed = 43, chains = 3)
  expect_false(identical(other$fit$traces$b, sequential$fit$traces$b))
})

test_that("a socket cluster runs a model built in a function, with its closures", {
  # (mu, a predictor, is recorded only when asked for)
  recorded <- c("b", "tau", "mu")
  reference <- run_regression(chains = 2, monitor = recorded)
  cluster <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cluster), add = TRUE)
  remote <- run_regression(chains = 2, cluster = cluster, monitor = recorded)
  expect_identical(remote$fit$traces, reference$fit$traces)
  expect_identical(remote$after, reference$after)
  # the shift the closure reads reached the workers: mu = X b + 0.25
  X <- cbind(1, seq(-1, 1, length.out = 30))
  expect_equal(remote$fit$traces$mu[7, ],
               as.vector(X %*% remote$fit$traces$b[7, ]) + 0.25)
})

test_that("nodes of the workspace travel to socket workers with the variables they read", {
  # in the workspace of a throwaway R process
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "library(tessel)",
    "offset <- 3",
    "add_offset <- function(v) v + offset",
    "y_data <- c(4.2, 3.1, 3.9, 4.6, 2.8)",
    "m <- normal_node(0, mu = 0, tau = 0.01)",
    "shifted <- deterministic_node(function(a) add_offset(a), m)",
    "y <- normal_node(y_data, mu = shifted, tau = 1, observed = TRUE)",
    "set.seed(8)",
    "local <- run_model(m, shifted, y, iterations = 200, burn = 50, adapt = 0, chains = 2)",
    "m <- normal_node(0, mu = 0, tau = 0.01)",
    "shifted <- deterministic_node(function(a) add_offset(a), m)",
    "y <- normal_node(y_data, mu = shifted, tau = 1, observed = TRUE)",
    "cl <- parallel::makePSOCKcluster(2)",
    "set.seed(8)",
    "remote <- run_model(m, shifted, y, iterations = 200, burn = 50, adapt = 0, chains = 2, cluster = cl)",
    "parallel::stopCluster(cl)",
    "cat('same', identical(local$traces, remote$traces), '\\n')",
    "cat('offset', isTRUE(all.equal(remote$traces$shifted, remote$traces$m + 3)), '\\n')"
  ), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                 stdout = TRUE, stderr = TRUE)
  lines <- trimws(out)
  expect_true("same TRUE" %in% lines, info = paste(out, collapse = "\n"))
  expect_true("offset TRUE" %in% lines, info = paste(out, collapse = "\n"))
})

test_that("streams leave the session's generator kind as it was", {
  old <- RNGkind()
  on.exit(do.call(RNGkind, as.list(old)), add = TRUE)
  suppressWarnings(RNGkind("Wichmann-Hill", "Box-Muller", "Rounding"))
  model <- local_regression()
  suppressWarnings(set.seed(1))
  run_model(model, iterations = 20, burn = 0, adapt = 0, chains = 2)
  expect_identical(RNGkind(), c("Wichmann-Hill", "Box-Muller", "Rounding"))
})

# A normal mean whose R-function node records every value of m it sees, so
# a test can tell where each chain really started.
local_watched <- function(env = parent.frame()) {
  force(env)
  local({
    seen <- numeric()
    m <- normal_node(0, mu = 0, tau = 0.01)
    watch <- deterministic_node(function(a) {
      seen <<- c(seen, a)
      a
    }, m)
    y <- normal_node(c(4.8, 5.3, 5.1, 4.6), mu = watch, tau = 1,
                     observed = TRUE)
  }, envir = env)
}

test_that("inits set each chain's start; jittered starts stay in the support", {
  local_watched()
  seen <- numeric()
  set.seed(3)
  fit <- run_model(m, watch, y, iterations = 10, burn = 0, adapt = 0,
                   chains = 3, inits = function(k) list(m = 10 * k))
  expect_identical(vapply(fit$inits, function(s) s$m, numeric(1)),
                   c(10, 20, 30))
  # the model itself saw chain 1 start at 10, then chain 2 at 20 and 3 at 30
  expect_identical(seen[1], 10)
  expect_false(is.unsorted(match(c(10, 20, 30), seen)))
  listed <- run_model(m, watch, y, iterations = 10, burn = 0, adapt = 0,
                      chains = 2, inits = list(list(m = -1), list(m = 1)))
  expect_identical(listed$inits, list(list(m = -1), list(m = 1)))

  # jitter: reproducible, different per chain, inside each support
  set.seed(4)
  s <- gamma_node(1e-3, alpha = 1, beta = 1)
  p <- beta_node(0.999, alpha = 1, beta = 1)
  u <- uniform_node(c(2, 2.9), lower = 2, upper = 3)
  v <- normal_node(c(0, 1000), mu = 0, tau = 1e-6)
  k <- binomial_node(3, n = 10, p = p)
  fit <- run_model(s, p, u, v, k, iterations = 1, burn = 0, adapt = 0,
                   chains = 8)
  starts <- fit$inits
  value <- function(name) t(vapply(starts, function(x) as.numeric(x[[name]]),
                                   numeric(length(starts[[1]][[name]]))))
  expect_true(all(value("s") > 0))
  expect_true(all(value("p") > 0 & value("p") < 1))
  expect_true(all(value("u") >= 2 & value("u") <= 3))
  expect_true(all(value("k") >= 0 & value("k") <= 10 &
                    value("k") == round(value("k"))))
  expect_gt(length(unique(as.numeric(value("k")))), 1)
  expect_true(all(abs(value("v")[, 2] - 1000) <= 500))
  expect_length(unique(as.numeric(value("s"))), 8)
  set.seed(4)
  expect_identical(
    run_model(s = gamma_node(1e-3, alpha = 1, beta = 1),
              p = beta_node(0.999, alpha = 1, beta = 1),
              u = uniform_node(c(2, 2.9), lower = 2, upper = 3),
              v = normal_node(c(0, 1000), mu = 0, tau = 1e-6),
              k = binomial_node(3, n = 10, p = 0.5),
              iterations = 1, burn = 0, adapt = 0, chains = 8)$inits[[5]]$v,
    starts[[5]]$v)
})

# One free node of every stochastic kind, with a check of its support: four
# chains' starts must all differ and stay inside it.
jitter_cases <- function() {
  spd <- function(x) {
    isTRUE(all.equal(x, t(x), tolerance = 1e-12)) &&
      all(eigen(x, symmetric = TRUE, only.values = TRUE)$values > 0)
  }
  whole <- function(x) all(x == round(x))
  list(
    normal = list(quote(normal_node(c(0, 2, -1), mu = 0, tau = 4)),
                  function(x) all(is.finite(x))),
    uniform = list(quote(uniform_node(c(2, 2.9), lower = 2, upper = 3)),
                   function(x) all(x > 2 & x < 3)),
    gamma = list(quote(gamma_node(c(0.5, 3), alpha = 2, beta = 1)),
                 function(x) all(x > 0)),
    beta = list(quote(beta_node(c(0.2, 0.9), alpha = 2, beta = 2)),
                function(x) all(x > 0 & x < 1)),
    binomial = list(quote(binomial_node(c(0, 3, 5, 2, 4), n = 5, p = 0.5)),
                    function(x) whole(x) && all(x >= 0 & x <= 5)),
    bernoulli = list(quote(bernoulli_node(c(0, 1, 1, 0, 1, 0, 1, 1),
                                          p = 0.5)),
                     function(x) all(x %in% c(0, 1))),
    poisson = list(quote(poisson_node(c(0, 4, 30, 12, 7, 2), lambda = 5)),
                   function(x) whole(x) && all(x >= 0)),
    negbin = list(quote(negbin_node(c(0, 2, 9, 5, 1, 16), p = 0.4, r = 3)),
                  function(x) whole(x) && all(x >= 0)),
    negbin.mean = list(quote(negbin_node(c(0, 2, 9, 5, 1, 16), mu = 4,
                                         size = 3)),
                       function(x) whole(x) && all(x >= 0)),
    exponential = list(quote(exponential_node(c(0.2, 5), rate = 1)),
                       function(x) all(x > 0)),
    lognormal = list(quote(lognormal_node(c(1, 8), mu = 0, tau = 1)),
                     function(x) all(x > 0)),
    student.t = list(quote(student_t_node(c(0, 3), mu = 0, tau = 1, df = 3)),
                     function(x) all(is.finite(x))),
    normal.truncated = list(
      quote(normal_node(c(0, 0.5, 1), mu = 0, tau = 1, lower = 0, upper = 1)),
      function(x) all(x >= 0 & x <= 1)),
    student.t.truncated = list(
      quote(student_t_node(c(2, 2.5), mu = 0, tau = 1, df = 4, lower = 2)),
      function(x) all(x >= 2)),
    categorical = list(quote(categorical_node(c(1, 3, 2, 2, 1, 3, 1, 2),
                                              p = c(1, 1, 1) / 3)),
                       function(x) whole(x) && all(x >= 1 & x <= 3)),
    dirichlet = list(
      quote(dirichlet_node(matrix(c(0.2, 0.5, 0.3, 0.6, 0.1, 0.3), 2,
                                  byrow = TRUE), alpha = 2)),
      function(x) all(x > 0) && all(abs(rowSums(x) - 1) < 1e-12)),
    mvnormal = list(
      quote(mvnormal_node(c(0, 1), mu = 0,
                          tau = solve(matrix(c(1, 0.8, 0.8, 1), 2)))),
      function(x) all(is.finite(x))),
    wishart = list(quote(wishart_node(matrix(c(2, 0.5, 0.5, 1), 2),
                                      R = diag(2), df = 4)),
                   function(x) spd(matrix(x, 2))),
    ordered = list(quote(ordered_node(c(1, 3, 2, 2, 1, 3, 1, 2), eta = 0.2,
                                      cutpoints = c(-1, 0.5))),
                   function(x) whole(x) && all(x >= 1 & x <= 3))
  )
}

test_that("every stochastic kind's chains start apart, inside its support", {
  cases <- jitter_cases()
  # a log-density term is always observed: it has no start
  expect_setequal(names(cases),
                  setdiff(kind_names(deterministic = FALSE), "logdensity"))
  for (kind in names(cases)) {
    set.seed(12)
    x <- eval(cases[[kind]][[1]])
    expect_identical(tessel:::node_kind(x), kind)
    given <- as.numeric(x)
    fit <- without_model_warnings(run_model(
      x, iterations = 1, burn = 0, adapt = 0, chains = 4, sampler = "joint"))
    starts <- lapply(fit$inits, function(s) s$x)
    for (k in 1:4) {
      expect_true(cases[[kind]][[2]](starts[[k]]), info = kind)
      expect_identical(dim(starts[[k]]), dim(x), info = kind)
    }
    expect_equal(length(unique(c(list(given), lapply(starts, as.numeric)))),
                 5, info = kind)
  }
})

test_that("a start moves on the scale of the node's prior", {
  set.seed(21)
  # a coefficient with prior sd 0.03, and a log-scale one with a tight
  # gamma prior: both start within a few prior sds of their values
  b <- normal_node(rep(0.1, 4), mu = 0.1, tau = 1 / 0.03^2)
  s <- gamma_node(2, alpha = 400, beta = 200)
  # the prior's precision is another node's current value
  prec <- gamma_node(1e4, alpha = 1, beta = 1)
  c0 <- normal_node(c(5, 5), mu = 5, tau = prec)
  fit <- without_model_warnings(run_model(
    b, s, prec, c0, iterations = 1, burn = 0, adapt = 0, chains = 6,
    sampler = "joint"))
  b_shift <- vapply(fit$inits, function(x) x$b - 0.1, numeric(4))
  expect_true(all(abs(b_shift) <= 2 * 0.03))
  expect_gt(max(abs(b_shift)), 0.003)
  s_log <- vapply(fit$inits, function(x) log(x$s / 2), numeric(1))
  expect_true(all(abs(s_log) <= 2 * sqrt(trigamma(400))))
  c_shift <- vapply(fit$inits, function(x) x$c0 - 5, numeric(2))
  expect_true(all(abs(c_shift) <= 2 * 1e-2))
  # a vague prior moves a start at most half the value's size (0.5 at 0)
  wide <- normal_node(c(0, 40), mu = 0, tau = 1e-8)
  fit <- without_model_warnings(run_model(
    wide, iterations = 1, burn = 0, adapt = 0, chains = 6, sampler = "joint"))
  starts <- vapply(fit$inits, function(x) x$wide, numeric(2))
  expect_true(all(abs(starts[1, ]) <= 0.5 & abs(starts[2, ] - 40) <= 20))
})

test_that("truncated starts stay inside their bounds, also on a bound", {
  set.seed(5)
  # values on and next to tight bounds, prior far outside them
  t1 <- normal_node(c(0, 1e-6, 0.01, 0.02), mu = 5, tau = 1, lower = 0,
                    upper = 0.02)
  t2 <- student_t_node(c(-3, -3), mu = 0, tau = 1e-4, df = 2, upper = -3)
  fit <- without_model_warnings(run_model(
    t1, t2, iterations = 1, burn = 0, adapt = 0, chains = 8,
    sampler = "joint"))
  s1 <- vapply(fit$inits, function(x) x$t1, numeric(4))
  s2 <- vapply(fit$inits, function(x) x$t2, numeric(2))
  expect_true(all(s1 > 0 & s1 < 0.02))
  expect_true(all(s2 < -3))
  expect_length(unique(as.numeric(s1[1, ])), 8)
})

test_that("a count start ruled out by the data is pulled back to whole numbers", {
  set.seed(8)
  # n = 3 trials with 3 successes: a jittered n below 3 is impossible
  n <- poisson_node(3, lambda = 4)
  k <- binomial_node(3, n = n, p = 0.5, observed = TRUE)
  fit <- run_model(n, k, iterations = 1, burn = 0, adapt = 0, chains = 8,
                   sampler = "joint")
  starts <- vapply(fit$inits, function(x) x$n, numeric(1))
  expect_true(all(starts >= 3 & starts == round(starts)))
  expect_gt(length(unique(starts)), 1)
})

test_that("a jittered start that the data rule out is pulled back", {
  # the bound starts just above the largest observation, so half of the
  # jittered bounds would fall below it
  set.seed(6)
  width <- uniform_node(2, lower = 1, upper = 5)
  spot <- uniform_node(c(0.5, 1.95), lower = 0, upper = width,
                       observed = TRUE)
  centre <- normal_node(0, mu = 0, tau = 1)
  fit <- run_model(width, spot, centre, iterations = 20, burn = 0, adapt = 0,
                   chains = 8)
  widths <- vapply(fit$inits, function(s) s$width, numeric(1))
  expect_true(all(widths >= 1.95 & widths <= 5))
  expect_gt(length(unique(widths)), 1)
  # the other nodes keep their own jitter
  expect_length(unique(vapply(fit$inits, function(s) s$centre, numeric(1))), 8)
  expect_identical(as.numeric(width), fit$last[[1]]$width)
})

test_that("inits that do not fit the model are refused", {
  local_watched()
  cases <- list(
    list(quote(run_model(m, watch, y, chains = 2, inits = list(list(m = 1)))),
         "'inits' has 1 lists of starting values for 2 chains"),
    list(quote(run_model(m, watch, y, chains = 2,
                         inits = function(k) list(mm = 1))),
         "'inits' names 'mm', which is not a free node of the model"),
    list(quote(run_model(m, watch, y, chains = 2,
                         inits = function(k) list(watch = 1))),
         "'inits' names 'watch', which is not a free node"),
    list(quote(run_model(m, watch, y, chains = 2,
                         inits = function(k) list(m = c(1, 2)))),
         "'inits' gives 'm' for chain 1 as c(1, 2); it needs 1 numbers"),
    list(quote(run_model(m, watch, y, inits = function(k) 1)),
         "'inits' must give a named list for chain 1"),
    list(quote(run_model(m, watch, y, inits = "start")),
         "'inits' must be a function of the chain number"),
    list(quote(run_model(m, watch, y, chains = 0)),
         "'chains' must be a whole number of 1 or more"),
    list(quote(run_model(m, watch, y, log_lik = NA)),
         "'log_lik' must be TRUE or FALSE")
  )
  for (case in cases) {
    err <- condition_of(eval(case[[1]]))
    expect_s3_class(err, "tessel_argument_error")
    expect_match(conditionMessage(err), case[[2]], fixed = TRUE,
                 label = deparse(case[[1]]))
  }
  # a refused start leaves the nodes untouched
  expect_identical(as.numeric(m), 0)
})

test_that("a later chain's start is checked as the first chain's is", {
  # the first chain starts well; only chain 2 or 3 cannot
  model <- function() {
    a <- gamma_node(1, alpha = 2, beta = 2)
    tau <- gamma_node(1, alpha = 2, beta = 2)
    s <- deterministic_node(~ log(a))
    y <- normal_node(c(0.8, 1.3), mu = s, tau = tau, observed = TRUE)
    list(a = a, tau = tau, s = s, y = y)
  }
  cases <- list(
    list(function(k) if (k == 2) list(tau = -1) else list(),
         c("chain 2 of 3", "the model cannot start", "node 'tau' (gamma, free)")),
    list(function(k) if (k == 3) list(a = 0) else list(),
         c("chain 3 of 3", "deterministic node 's'", "computed -Inf"))
  )
  for (case in cases) {
    nodes <- model()
    set.seed(9)
    err <- condition_of(run_model(nodes, chains = 3, inits = case[[1]],
                                  iterations = 20, burn = 0, adapt = 0))
    expect_s3_class(err, "tessel_chain_error")
    for (part in case[[2]]) {
      expect_match(conditionMessage(err), part, fixed = TRUE)
    }
    expect_identical(as.numeric(nodes$a), 1)
  }
})

test_that("inits = fit continues every chain from where it ended", {
  local_watched()
  set.seed(12)
  first <- run_model(m, watch, y, iterations = 400, burn = 100, adapt = 200,
                     chains = 3)
  seen <- numeric()
  more <- run_model(m, watch, y, iterations = 400, burn = 0, adapt = 200,
                    inits = first)
  expect_identical(more$settings$chains, 3L)
  ends <- vapply(first$last, function(s) s$m, numeric(1))
  expect_identical(vapply(more$inits, function(s) s$m, numeric(1)), ends)
  expect_identical(seen[1], ends[1])
  expect_false(is.unsorted(match(ends, seen)))
  # started in the posterior, the continuation mixes as the first run did
  expect_true(all(abs(more$acceptance - first$acceptance) < 0.15))
  expect_error(run_model(m, watch, y, inits = first, chains = 2),
               "the earlier run has 3 chains, not 2",
               class = "tessel_argument_error")
})

test_that("a failing chain leaves the nodes as they were before the run", {
  calls <- 0
  m <- normal_node(1.5, mu = 0, tau = 1)
  fragile <- deterministic_node(function(a) {
    calls <<- calls + 1
    if (calls == 150) stop("update 150 fails")
    a
  }, m)
  y <- normal_node(c(0.1, 0.4), mu = fragile, tau = 1, observed = TRUE)
  expect_error(run_model(m, fragile, y, iterations = 100, burn = 0, adapt = 0,
                         chains = 3),
               "update 150 fails")
  expect_identical(as.numeric(m), 1.5)
  expect_identical(as.numeric(fragile), 1.5)
})

test_that("an interrupt ends the running chain, starts no other and keeps what the chains hold", {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "library(tessel)",
    "calls <- 0",
    "m <- normal_node(2, mu = 0, tau = 1)",
    "watch <- deterministic_node(function(a) {",
    "  calls <<- calls + 1",
    # chain 2 is signalled past its middle, with room for the sweeps R
    # takes to notice the signal (its eval counter's phase depends on all
    # the R code run before)
    "  if (calls == 1550) tools::pskill(Sys.getpid(), tools::SIGINT)",
    "  a",
    "}, m)",
    "warned <- ''",
    "fit <- withCallingHandlers(",
    "  run_model(m, watch, iterations = 1000, burn = 0, adapt = 0, chains = 4),",
    "  tessel_interrupted = function(w) {",
    "    warned <<- conditionMessage(w); invokeRestart('muffleWarning')",
    "  })",
    "cat('warned', warned, '\\n')",
    "cat('calls', calls, '\\n')",
    "k <- fit$settings$draws",
    "cat('kept', fit$settings$kept_chains, '\\n')",
    "cat('shape', k, fit$settings$chains, length(fit$traces$m), '\\n')",
    "cat('last', identical(fit$last[[1]]$m, as.numeric(m)),",
    "    identical(as.numeric(m), as.numeric(watch)),",
    "    identical(fit$traces$m, fit$traces$watch), '\\n')"
  ), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                 stdout = TRUE, stderr = TRUE)
  lines <- trimws(out)
  info <- paste(out, collapse = "\n")
  calls <- as.numeric(sub("calls ", "", grep("^calls ", lines, value = TRUE)))
  # stopped in chain 2, well before the four chains' 4000 updates
  expect_lt(calls, 1550 + 256)
  # chain 1's 1000 draws and chain 2's ~550: both chains, cut to chain 2's
  # length, hold more than chain 1 alone
  shape <- as.numeric(strsplit(sub("^shape ", "", grep("^shape ", lines,
                                                       value = TRUE)), " ")[[1]])
  k <- shape[1]
  expect_gt(k, 500)
  expect_lt(k, 1000)
  expect_equal(shape[2:3], c(2, 2 * k), info = info)
  expect_true("kept 1 2" %in% lines, info = info)
  expect_true(any(grepl(sprintf(
    "interrupted.*holds the %d draws of chains 1, 2.*cutting chain 1.*chain 3 \\(not run\\), chain 4 \\(not run\\)",
    k), lines)), info = info)
  expect_true("last TRUE TRUE TRUE" %in% lines, info = info)
})

test_that("progress for several chains shows each chain and leaves the draws", {
  quiet <- run_regression(chains = 2)
  printed <- capture.output(shown <- run_regression(chains = 2, progress = TRUE),
                            type = "message")
  expect_identical(shown$fit$traces, quiet$fit$traces)
  expect_identical(shown$after, quiet$after)
  text <- paste(printed, collapse = "\n")
  expect_match(text, "chain 1 of 2", fixed = TRUE)
  expect_match(text, "chain 2 of 2", fixed = TRUE)
  expect_match(text, "*|", fixed = TRUE)
})

test_that("an interrupt during parallel chains stops the workers; the next run works", {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "library(tessel)",
    "future::plan(future::multisession, workers = 2)",
    "master <- Sys.getpid()",
    "calls <- 0",
    "m <- normal_node(2, mu = 0, tau = 1)",
    # each worker interrupts the session after 200 updates, then sleeps on
    "watch <- deterministic_node(function(a) {",
    "  calls <<- calls + 1",
    "  if (calls == 200) tools::pskill(master, tools::SIGINT)",
    "  if (calls > 200) Sys.sleep(0.01)",
    "  a",
    "}, m)",
    "started <- Sys.time()",
    "outcome <- tryCatch({",
    "  run_model(m, watch, iterations = 1e5, burn = 0, adapt = 0, chains = 2)",
    "  'finished'",
    "}, interrupt = function(e) 'interrupted')",
    "cat('outcome', outcome, '\\n')",
    "cat('quick', difftime(Sys.time(), started, units = 'secs') < 60, '\\n')",
    "cat('node', as.numeric(m), '\\n')",
    "calls <- -1e9",
    "set.seed(1)",
    "fit <- run_model(m, watch, iterations = 50, burn = 0, adapt = 0, chains = 2)",
    "cat('again', length(fit$traces$m), '\\n')"
  ), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                 stdout = TRUE, stderr = TRUE)
  lines <- trimws(out)
  info <- paste(out, collapse = "\n")
  expect_true("outcome interrupted" %in% lines, info = info)
  expect_true("quick TRUE" %in% lines, info = info)
  expect_true("node 2" %in% lines, info = info)
  expect_true("again 100" %in% lines, info = info)
})
