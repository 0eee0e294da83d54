# The sweep sampler behind run_model(sampler = "auto"): the joint sampler
# kept as it was, reproducibility, exact and JAGS posteriors, failures,
# progress and the choice of updates.

test_that("sampler = \"joint\" gives the design's traces for the same seed", {
  model <- function(env) {
    local({
      m <- normal_node(0, mu = 0, tau = 0.01)
      s <- gamma_node(1, alpha = 1, beta = 1)
      y <- normal_node(c(1.2, 0.4, 2.2), mu = m, tau = s, observed = TRUE)
    }, envir = env)
    env
  }
  ours <- model(new.env())
  set.seed(21)
  fit <- with(ours, run_model(m, s, y, iterations = 300, burn = 50,
                              adapt = 200, sampler = "joint", fast_log = TRUE))
  reference <- local({
    call <- quote(model(m, s, y))
    attr(call, "env") <- environment()
    set.seed(21)
    .Call("runModel", call, 300L, 50L, 200L, 1L, PACKAGE = "tessel")
  }, envir = model(new.env()))
  expect_identical(fit$traces$m, reference$m)
  expect_identical(fit$traces$s, reference$s)
  expect_identical(fit$acceptance, attr(reference, "acceptance.ratio"))
  expect_null(fit$updaters)
})

test_that("the auto sampler is the default and reproducible from the seed", {
  runs <- lapply(1:2, function(k) {
    local_normal_mean()
    tau <- gamma_node(1, alpha = 1, beta = 1)
    z <- normal_node(c(0, 0), mu = 0, tau = tau)
    set.seed(4)
    fit <- run_model(m, tau, z, y, iterations = 200, burn = 20, adapt = 100)
    list(fit = fit, after = runif(1), m = as.numeric(m))
  })
  expect_identical(runs[[1]]$fit$traces, runs[[2]]$fit$traces)
  expect_identical(runs[[1]]$after, runs[[2]]$after)
  expect_identical(runs[[1]]$fit$settings$sampler, "auto")
  # the nodes hold the last recorded state
  expect_identical(runs[[1]]$m, runs[[1]]$fit$traces$m[200])
  expect_identical(runs[[1]]$fit$updaters$node, c("m", "tau", "z"))
})

test_that("conjugate models reach their exact posteriors, exactly and by slice", {
  set.seed(31)
  cases <- list(
    normal_mean = function() {
      y_data <- rnorm(15, 2, 3)
      m <- normal_node(0, mu = 0, tau = 0.01)
      y <- normal_node(y_data, mu = m, tau = 1 / 9, observed = TRUE)
      post <- 0.01 + 15 / 9
      list(nodes = list(m = m, y = y), node = "m", update = "conjugate_normal",
           mean = (sum(y_data) / 9) / post, var = 1 / post)
    },
    gamma_precision = function() {
      y_data <- rnorm(12, 0, 0.05)  # a precision near 400
      tau <- gamma_node(1, alpha = 2, beta = 1)
      y <- normal_node(y_data, mu = 0, tau = tau, observed = TRUE)
      a <- 2 + 6
      b <- 1 + sum(y_data^2) / 2
      list(nodes = list(tau = tau, y = y), node = "tau",
           update = "conjugate_gamma", mean = a / b, var = a / b^2)
    },
    beta_probability = function() {
      p <- beta_node(0.5, alpha = 0.5, beta = 0.5)
      k <- binomial_node(c(0, 1, 0, 2), n = 20, p = p, observed = TRUE)
      a <- 0.5 + 3
      b <- 0.5 + 77
      list(nodes = list(p = p, k = k), node = "p", update = "conjugate_beta",
           mean = a / (a + b), var = a * b / ((a + b)^2 * (a + b + 1)))
    }
  )
  for (name in names(cases)) {
    for (update in c("auto", "slice")) {
      case <- cases[[name]]()
      set.seed(32)
      asked <- if (update == "slice") stats::setNames(list("slice"), case$node)
      fit <- run_model(case$nodes, iterations = 4000, burn = 200, adapt = 300,
                       updaters = asked)
      expect_identical(fit$updaters$update,
                       if (update == "auto") case$update else "slice")
      expect_moments(fit$traces[[case$node]], case$mean, case$var,
                     label = paste(name, update))
    }
  }
})

# The dyes data: 6 batches of 5 yields, a between-batch variance whose
# posterior reaches 0.
dyes <- matrix(c(1545, 1440, 1440, 1520, 1580, 1540, 1555, 1490, 1560, 1495,
                 1595, 1550, 1605, 1510, 1560, 1445, 1440, 1595, 1465, 1545,
                 1595, 1630, 1515, 1635, 1625, 1520, 1455, 1450, 1480, 1445),
               nrow = 6, byrow = TRUE)

test_that("variance components agree with JAGS, the between variance near 0", {
  skip_if_not_installed("rjags")
  batch <- rep(1:6, each = 5)
  yields <- as.vector(t(dyes))
  mu <- normal_node(1500, mu = 0, tau = 1e-10)
  tau_b <- gamma_node(1e-3, alpha = 0.001, beta = 0.001)
  tau_w <- gamma_node(1e-3, alpha = 0.001, beta = 0.001)
  m <- normal_node(matrix(1500, 6, 1), mu = mu, tau = tau_b)
  eta <- linear_grouped_node(matrix(1, 30, 1), m, batch)
  y <- normal_node(yields, mu = eta, tau = tau_w, observed = TRUE)
  model <- "model {
    for (i in 1:30) { y[i] ~ dnorm(m[batch[i]], tau_w) }
    for (j in 1:6) { m[j] ~ dnorm(mu, tau_b) }
    mu ~ dnorm(0, 1.0E-10)
    tau_b ~ dgamma(0.001, 0.001)
    tau_w ~ dgamma(0.001, 0.001)
    v_w <- 1 / tau_w
    log_v_b <- log(1 / tau_b)
  }"
  jags <- rjags::jags.model(textConnection(model),
                            data = list(y = yields, batch = batch),
                            inits = list(mu = 1500, tau_b = 1e-3, tau_w = 1e-3,
                                         .RNG.name = "base::Mersenne-Twister",
                                         .RNG.seed = 2),
                            quiet = TRUE)
  update(jags, 1000, progress.bar = "none")
  theirs <- rjags::coda.samples(jags, c("mu", "v_w", "log_v_b"), 20000,
                                progress.bar = "none")[[1]]
  # exact draws throughout, then slice sampling of the three scalars
  for (asked in list(NULL, list(mu = "slice", tau_b = "slice",
                                tau_w = "slice"))) {
    set.seed(41)
    fit <- run_model(mu, tau_b, tau_w, m, eta, y, iterations = 20000,
                     burn = 1000, adapt = 1000, updaters = asked)
    expect_identical(fit$updaters$update,
                     if (is.null(asked)) c("conjugate_normal", "conjugate_gamma",
                                           "conjugate_gamma", "conjugate_normal")
                     else c("slice", "slice", "slice", "conjugate_normal"))
    v_b <- 1 / fit$traces$tau_b
    ours <- cbind(mu = fit$traces$mu, v_w = 1 / fit$traces$tau_w,
                  log_v_b = log(v_b))
    for (p in colnames(ours)) {
      se <- sqrt(sd(ours[, p])^2 / coda::effectiveSize(ours[, p]) +
                   sd(theirs[, p])^2 / coda::effectiveSize(theirs[, p]))
      expect_lt(abs(mean(ours[, p]) - mean(theirs[, p])), 4 * se,
                label = paste(p, mean(ours[, p]), mean(theirs[, p])))
    }
    # the chain visits the region where the between variance is small
    expect_gt(mean(v_b < 100), 0.01)
  }
})

test_that("an uncentred regression with flat priors finds lm()'s coefficients", {
  data <- readRDS(reference_data("posteriordb/earnings.rds"))
  X <- cbind(1, data$height)
  b <- normal_node(c(0, 0), mu = 0, tau = 1e-12)
  tau <- gamma_node(1e-9, alpha = 1e-3, beta = 1e-3)
  mu <- linear_node(X, b)
  earn <- normal_node(data$earn, mu = mu, tau = tau, observed = TRUE)
  set.seed(51)
  fit <- run_model(b, tau, mu, earn, iterations = 4000, burn = 500,
                   adapt = 1000)
  exact <- coef(lm(data$earn ~ data$height))
  for (k in 1:2) {
    expect_within_mcse(fit$traces$b[, k], exact[[k]], label = paste0("b", k))
  }
  # well mixed, not only right on average
  expect_gt(min(coda::effectiveSize(fit$traces$b)), 200)
  # the precision's exact draws are nearly independent; a precision near
  # 1e-9 must not read as an effective size of 0
  s <- summary(fit, nodes = "tau")
  expect_gt(s$ess, 1000)
  expect_true(is.finite(s$mcse))
})

test_that("an update failing part-way leaves every node consistent", {
  m <- normal_node(0.5, mu = 0, tau = 1)
  calls <- 0
  doubled <- deterministic_node(function(a) {
    calls <<- calls + 1
    if (calls == 40) stop("update 40 fails")
    2 * a
  }, m)
  y <- normal_node(c(1, 2), mu = doubled, tau = 1, observed = TRUE)
  err <- condition_of(run_model(m, doubled, y, iterations = 100, burn = 0,
                                adapt = 0))
  expect_identical(conditionMessage(err), "update 40 fails")
  # the deterministic node is the one computed from the node's value
  expect_identical(as.numeric(doubled), 2 * as.numeric(m))
  expect_true(is.finite(as.numeric(m)))
})

test_that("the progress bar leaves the auto sampler's draws unchanged", {
  runs <- lapply(c(FALSE, TRUE), function(progress) {
    local_normal_mean()
    set.seed(9)
    printed <- capture.output(
      fit <- run_model(m, y, iterations = 500, burn = 50, adapt = 100,
                       progress = progress),
      type = "message")
    list(trace = fit$traces$m, after = runif(1), printed = printed)
  })
  expect_identical(runs[[1]]$trace, runs[[2]]$trace)
  expect_identical(runs[[1]]$after, runs[[2]]$after)
  expect_identical(runs[[1]]$printed, character(0))
  expect_match(paste(runs[[2]]$printed, collapse = "\n"), "*|", fixed = TRUE)
})

test_that("an interrupt ends an auto run promptly with its draws and the session goes on", {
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
    "  fit <- run_model(m, watch, iterations = 1e6, burn = 0, adapt = 0)",
    "  if (fit$settings$interrupted && length(fit$traces$m) > 0) 'kept' else 'full'",
    "}, tessel_interrupted = function(w) 'warned')",
    "cat('outcome', outcome, '\\n')",
    "calls <- 0",
    "fit <- suppressWarnings(run_model(m, watch, iterations = 1e6, burn = 0, adapt = 0))",
    "cat('partial', fit$settings$interrupted, length(fit$traces$m) == fit$settings$draws,",
    "    identical(fit$traces$m, fit$traces$watch),",
    "    identical(fit$traces$m[fit$settings$draws], as.numeric(m)), '\\n')",
    "cat('calls', calls, '\\n')",
    "cat('consistent', identical(as.numeric(watch), as.numeric(m)), '\\n')",
    "set.seed(1)",
    "fit <- run_model(m, iterations = 100, burn = 0, adapt = 0)",
    "cat('second', length(fit$traces$m), all(is.finite(fit$traces$m)), '\\n')"
  ), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                 stdout = TRUE, stderr = TRUE)
  lines <- trimws(out)
  expect_true("outcome warned" %in% lines, info = paste(out, collapse = "\n"))
  expect_true("partial TRUE TRUE TRUE TRUE" %in% lines,
              info = paste(out, collapse = "\n"))
  calls <- as.numeric(sub("calls ", "", grep("^calls ", lines, value = TRUE)))
  # a few slice evaluations per sweep, checked every 128 sweeps
  expect_lt(calls, 300 + 128 * 20)
  expect_true("consistent TRUE" %in% lines, info = paste(out, collapse = "\n"))
  expect_true("second 100 TRUE" %in% lines, info = paste(out, collapse = "\n"))
})

test_that("updaters override the choice, and refuse what does not apply", {
  local_normal_mean()
  tau <- gamma_node(1, alpha = 1, beta = 1)
  z <- normal_node(c(0, 0), mu = 0, tau = tau)
  set.seed(3)
  fit <- run_model(m, tau, z, y, iterations = 100, burn = 0, adapt = 100,
                   updaters = list(m = "block", z = "slice"))
  expect_identical(fit$updaters$update, c("block", "conjugate_gamma", "slice"))
  expect_true(is.na(fit$updaters$acceptance[2]))
  expect_gte(fit$updaters$acceptance[1], 0)
  printed <- capture.output(print(fit))
  expect_match(printed[length(printed)], "updates: m block \\(0\\.[0-9]{2}\\), tau conjugate_gamma, z slice")
  refusals <- list(
    list(list(m = "bernoulli"), "node 'm' cannot be updated by \"bernoulli\": it is not a Bernoulli node"),
    list(list(y = "slice"), "'y' is not a free node of the model"),
    list(list(m = "walk"), "the update of 'm' must be one of"),
    list(list("slice"), "'updaters' must be a named list")
  )
  for (r in refusals) {
    expect_error(run_model(m, tau, z, y, iterations = 10, updaters = r[[1]]),
                 r[[2]], fixed = TRUE, class = "tessel_argument_error")
  }
  expect_error(run_model(m, y, sampler = "joint", updaters = list(m = "slice")),
               "'updaters' choose updates of the \"auto\" sampler",
               class = "tessel_argument_error")
  expect_error(run_model(m, y, sampler = "gibbs"), "'sampler' must be",
               class = "tessel_argument_error")
})

test_that("free Bernoulli nodes are drawn from their two-point conditionals", {
  # z_i ~ Bernoulli(0.3), y_i ~ N(2 z_i, 1): P(z_i = 1 | y_i) in closed form
  y_data <- c(-0.5, 0.8, 1.2, 2.5)
  z <- bernoulli_node(c(0, 0, 0, 0), p = 0.3)
  mu <- deterministic_node(function(a) 2 * a, z)
  y <- normal_node(y_data, mu = mu, tau = 1, observed = TRUE)
  set.seed(61)
  fit <- run_model(z, mu, y, iterations = 4000, burn = 0, adapt = 0)
  expect_identical(fit$updaters$update, "bernoulli")
  odds <- 0.3 * dnorm(y_data, 2) / (0.7 * dnorm(y_data, 0))
  exact <- odds / (1 + odds)
  for (i in seq_along(y_data)) {
    draws <- fit$traces$z[, i]
    # independent draws: the binomial standard error
    expect_lt(abs(mean(draws) - exact[i]),
              4 * sqrt(exact[i] * (1 - exact[i]) / 4000))
  }
})

test_that("runSweep refuses update descriptions it cannot follow, safely", {
  m <- normal_node(0, mu = 0, tau = 1)
  v <- normal_node(c(0, 0), mu = 0, tau = 1)
  y <- normal_node(c(0.5, 1), mu = m, tau = 1, observed = TRUE)
  d <- deterministic_node(function(a) 2 * a, m)
  call <- quote(model(m, v, y, d))
  attr(call, "env") <- environment()
  slice <- function(...) {
    utils::modifyList(list(kind = "slice", name = "m", node = 1L,
                           blanket = c(1L, 3L), descendants = 4L), list(...))
  }
  cases <- list(
    list(slice(node = 9L), "ERROR: sweep option names node 9, which is not passed."),
    list(slice(node = 0L), "ERROR: sweep option names node 0, which is not passed."),
    list(slice(node = 3L), "ERROR: node 'm' is not a free real node and cannot be updated."),
    list(slice(descendants = 3L), "ERROR: sweep descendant 3 is not a deterministic node."),
    list(slice(blanket = 4L), "ERROR: sweep option names node 4 as a log-density, but it has none."),
    list(slice(blanket = NA_integer_), "ERROR: sweep option 'blanket' has a missing value."),
    list(slice(kind = "gibbs"), "ERROR: unknown update 'gibbs' for node 'm'."),
    list(slice(kind = "elementwise", node = 2L, name = "v", units = 0L,
               terms = list(list(node = 2L, map = c(0L, 1L)))),
         "ERROR: element units do not match the node.")
  )
  for (case in cases) {
    res <- capture_native(.Call("runSweep", call, 10L, 0L, 0L, 1L,
                                list(updates = list(case[[1]])),
                                PACKAGE = "tessel"))
    expect_null(res$value)
    expect_identical(res$message, case[[2]])
  }
  # the nodes are as they were and a proper run still works
  expect_identical(as.numeric(m), 0)
  fit <- run_model(m, v, y, d, iterations = 10, adapt = 0, burn = 0)
  expect_length(fit$traces$m, 10)
})

test_that("an R function reading a node it is not given is still recomputed", {
  # shifted reads m from its environment, not through an argument
  m <- normal_node(0, mu = 0, tau = 0.01)
  one <- normal_node(1, mu = 1, tau = 1e6)
  shifted <- deterministic_node(function(a) a * m + 1, one)
  y <- normal_node(c(3.1, 2.8, 3.3), mu = shifted, tau = 4, observed = TRUE)
  set.seed(81)
  fit <- run_model(m, one, shifted, y, iterations = 3000, burn = 300,
                   adapt = 300)
  # the deterministic node always holds its function of the node's draw
  expect_equal(fit$traces$shifted, fit$traces$one * fit$traces$m + 1)
  expect_identical(fit$updaters$update[1], "slice")
  # and m has the posterior the data give it, not its prior
  post <- 0.01 + 3 * 4
  expect_within_mcse(fit$traces$m, 4 * sum(c(3.1, 2.8, 3.3) - 1) / post)
})
