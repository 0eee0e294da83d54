# Continuing a run from its result: every chain from its last state, with
# the kernel its sampler had tuned, and no adaptation by default.

# The README regression (cars), built afresh in env.
local_cars <- function(env = parent.frame()) {
  force(env)
  local({
    X <- cbind(1, cars$speed - mean(cars$speed))
    b <- normal_node(c(0, 0), mu = 0, tau = 1e-4)
    tau <- gamma_node(0.01, alpha = 0.01, beta = 0.01)
    mu <- linear_node(X, b)
    dist <- normal_node(cars$dist, mu = mu, tau = tau, observed = TRUE)
  }, envir = env)
  invisible(env)
}

# Group rows of a regression under a uniform prior: the sweep moves them
# element by element.
local_groups <- function(env = parent.frame()) {
  force(env)
  local({
    set.seed(31)
    g <- rep(1:4, each = 25)
    X <- cbind(1, rnorm(100))
    truth <- cbind(c(-2, 0, 1, 3), c(0.5, -1, 2, 0))
    y_data <- rowSums(X * truth[g, ]) + rnorm(100)
    B <- uniform_node(matrix(0, 4, 2), lower = -10, upper = 10)
    eta <- linear_grouped_node(X, B, g)
    y <- normal_node(y_data, mu = eta, tau = 1, observed = TRUE)
  }, envir = env)
  invisible(env)
}

# Draws x elements, whatever the trace's shape.
asub_draws <- function(trace) {
  if (is.null(dim(trace))) return(matrix(trace))
  matrix(trace, nrow = dim(trace)[1])
}

test_that("a continued chain draws exactly what the uninterrupted run would have", {
  # One chain runs on R's own stream: a run of one recorded move, continued
  # from its result, must reproduce the longer run move for move. That holds
  # only if the start, the tuned kernel and the adaptation all carry over.
  cases <- list(
    "joint sampler" = list(
      build = local_cars, nodes = c("b", "tau", "mu", "dist"),
      args = list(sampler = "joint"), trace = "b", kinds = NULL),
    "sweep: block walk and slice" = list(
      build = local_cars, nodes = c("b", "tau", "mu", "dist"),
      args = list(updaters = list(b = "block", tau = "slice")), trace = "b",
      kinds = c(b = "block", tau = "slice")),
    "sweep: element-wise walk" = list(
      build = local_groups, nodes = c("B", "eta", "y"), args = list(),
      trace = "B", kinds = c(B = "elementwise"))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    run <- function(env, ...) {
      nodes <- mget(case$nodes, envir = env)
      do.call(run_model, c(nodes, case$args,
                           list(burn = 0, progress = FALSE, ...)))
    }
    first <- case$build(new.env())
    second <- case$build(new.env())
    set.seed(9)
    short <- run(first, iterations = 1, adapt = 600)
    continued <- run(first, iterations = 300, inits = short)
    set.seed(9)
    whole <- run(second, iterations = 301, adapt = 600)
    expect_identical(continued$settings$adapt, 0L, label = name)
    expect_identical(asub_draws(continued$traces[[case$trace]]),
                     asub_draws(whole$traces[[case$trace]])[-1, , drop = FALSE],
                     label = name)
    # No adaptation: the kernel comes out as it went in.
    expect_identical(continued$tuning, short$tuning, label = name)
    if (!is.null(case$kinds)) {
      kinds <- vapply(short$tuning[[1]]$updates, `[[`, "", "kind")
      expect_identical(kinds, case$kinds, label = name)
    }
  }
})

test_that("inits = fit continues each chain from its own last state with the acceptance of the tuned run", {
  local_cars()
  set.seed(21)
  fit <- run_model(b, tau, mu, dist, iterations = 4000, burn = 500,
                   adapt = 2000, sampler = "joint", chains = 3,
                   progress = FALSE)
  more <- run_model(b, tau, mu, dist, iterations = 4000, burn = 0,
                    sampler = "joint", inits = fit, progress = FALSE)
  expect_identical(more$settings$adapt, 0L)
  expect_identical(more$settings$chains, 3L)
  n <- 4000
  for (k in 1:3) {
    expect_equal(more$inits[[k]], fit$last[[k]][c("b", "tau")])
    scale <- fit$tuning[[k]]$scale
    # The first move starts at chain k's last state, with chain k's scales:
    # rejected, or within 5 of its proposal sds in every element.
    last <- c(fit$last[[k]]$b, fit$last[[k]]$tau)
    first <- (k - 1) * n + 1
    drawn <- c(more$traces$b[first, ], more$traces$tau[first])
    steps <- abs(drawn - last) / rep(scale[c("b", "b", "tau")])
    expect_true(all(steps == 0) || all(steps < 5 & steps > 0),
                label = paste("chain", k,
                              paste(signif(steps, 3), collapse = " ")))
    # Binomial error of a rate over n moves, its variance allowed four
    # times over for the correlation of a random walk's acceptances.
    p <- fit$acceptance[k]
    tolerance <- 4 * 2 * sqrt(p * (1 - p) / n)
    expect_lt(abs(more$acceptance[k] - p), tolerance,
              label = sprintf("chain %d: %.4f against %.4f", k,
                              more$acceptance[k], p))
  }
  expect_identical(unname(lapply(more$tuning, `[[`, "scale")),
                   unname(lapply(fit$tuning, `[[`, "scale")))
})

test_that("the README regression continued with adapt = 0 keeps its acceptance and ESS", {
  local_cars()
  set.seed(1)
  fit <- run_model(b, tau, mu, dist, iterations = 20000, burn = 2000,
                   adapt = 2000, thin = 10, sampler = "joint",
                   progress = FALSE)
  more <- run_model(b, tau, mu, dist, iterations = 20000, burn = 0, adapt = 0,
                    thin = 10, sampler = "joint", inits = fit,
                    progress = FALSE)
  p <- fit$acceptance
  expect_gt(p, 0.2)
  expect_lt(abs(more$acceptance - p), 4 * 2 * sqrt(p * (1 - p) / 20000))
  ess_fit <- coda::effectiveSize(fit$traces$b)
  ess_more <- coda::effectiveSize(more$traces$b)
  # 2000 draws each; an ESS estimate from them varies by some tens of
  # percent, not by the factor of 30 of an untuned walk.
  expect_true(all(ess_more > 0.5 * ess_fit & ess_more > 100),
              label = paste(round(ess_more), collapse = " "))
  # and the posterior is the same: the means agree within their MC error
  for (j in 1:2) {
    se <- sqrt(var(fit$traces$b[, j]) / ess_fit[j] +
                 var(more$traces$b[, j]) / ess_more[j])
    expect_lt(abs(mean(more$traces$b[, j]) - mean(fit$traces$b[, j])), 4 * se)
  }
})

test_that("a tuned state that does not fit the model is refused, naming the node", {
  local_cars()
  set.seed(4)
  swept <- run_model(b, tau, mu, dist, iterations = 50, burn = 0, adapt = 200,
                     updaters = list(b = "block", tau = "slice"),
                     progress = FALSE)
  joint <- run_model(b, tau, mu, dist, iterations = 50, burn = 0, adapt = 200,
                     sampler = "joint", progress = FALSE)
  edit <- function(fit, f) {
    fit$tuning[[1]] <- f(fit$tuning[[1]])
    fit
  }
  continue <- function(fit, ...) {
    condition_of(run_model(b, tau, mu, dist, iterations = 10, burn = 0,
                           progress = FALSE, inits = fit, ...))
  }
  cases <- list(
    "another update chosen" = list(
      continue(swept, updaters = list(b = "slice", tau = "slice")),
      "node 'b' has a slice update, but its tuned state is of a block update"),
    "a factor of the wrong size" = list(
      continue(edit(swept, function(t) {
        t$updates$b$chol <- diag(3)
        t
      }), updaters = list(b = "block", tau = "slice")),
      "node 'b' does not fit its block update: its 'chol' has 9 values, not 3"),
    "a width that is not finite" = list(
      continue(edit(swept, function(t) {
        t$updates$tau$log_width <- NaN
        t
      }), updaters = list(b = "block", tau = "slice")),
      "node 'tau' does not fit its slice update: its 'log_width' must hold finite"),
    "a part that is not numeric" = list(
      continue(edit(swept, function(t) {
        t$updates$tau$steps <- "many"
        t
      }), updaters = list(b = "block", tau = "slice")),
      "node 'tau' has a part 'steps' that is not numeric"),
    "an update missing" = list(
      continue(edit(swept, function(t) {
        t$updates$tau <- NULL
        t
      }), updaters = list(b = "block", tau = "slice")),
      "no update of node 'tau'"),
    "a node no longer sampled" = list(
      condition_of(run_model(b, mu, dist, fixed = "tau", iterations = 10,
                             burn = 0, updaters = list(b = "block"),
                             progress = FALSE, inits = swept)),
      "updates of nodes this model does not update"),
    "a joint scale missing" = list(
      continue(edit(joint, function(t) {
        t$scale <- t$scale["b"]
        t
      }), sampler = "joint"),
      "no scale for node 'tau'"),
    "a joint scale that is not positive" = list(
      continue(edit(joint, function(t) {
        t$scale[["b"]] <- -1
        t
      }), sampler = "joint"),
      "scale of node 'b' must be a finite, positive number"),
    "the state of the other sampler" = list(
      continue(edit(joint, function(t) swept$tuning[[1]]), sampler = "joint"),
      "is of the sweep sampler, not the joint sampler")
  )
  for (name in names(cases)) {
    e <- cases[[name]][[1]]
    expect_s3_class(e, "tessel_library_error")
    expect_match(conditionMessage(e), cases[[name]][[2]], fixed = TRUE,
                 label = name)
  }
  # A failed continuation leaves the nodes where the earlier run ended.
  expect_equal(as.double(b), as.double(joint$last[[1]]$b))
})

test_that("a block walk's tuned state keeps its factor and scatter as lower triangles", {
  # Two dense K x K matrices per chain were 244 MB for K = 2000 and four
  # chains; the triangles are half of that, and what continuing needs.
  set.seed(51)
  K <- 12
  x <- normal_node(numeric(K), mu = 0, tau = 1)
  y <- normal_node(rnorm(K), mu = x, tau = 1, observed = TRUE)
  run <- function(...) {
    without_model_warnings(run_model(x = x, y = y, updaters = list(x = "block"),
                                     burn = 0, progress = FALSE, chains = 2,
                                     ...))
  }
  fit <- run(iterations = 10, adapt = 2000)
  for (k in 1:2) {
    state <- fit$tuning[[k]]$updates$x
    expect_length(state$chol, K * (K + 1) / 2)
    expect_length(state$scatter, K * (K + 1) / 2)
    expect_null(dim(state$chol))
    expect_identical(state$learned, 1)
  }
  # the whole matrices, as results kept them before, continue the same way
  lower <- lower.tri(diag(K), diag = TRUE)
  dense <- fit
  for (k in 1:2) {
    state <- dense$tuning[[k]]$updates$x
    chol <- matrix(0, K, K)
    chol[lower] <- state$chol
    scatter <- matrix(0, K, K)
    scatter[lower] <- state$scatter
    scatter[upper.tri(scatter)] <- t(scatter)[upper.tri(scatter)]
    dense$tuning[[k]]$updates$x$chol <- chol
    dense$tuning[[k]]$updates$x$scatter <- scatter
  }
  set.seed(52)
  packed_more <- run(iterations = 200, inits = fit)
  set.seed(52)
  dense_more <- run(iterations = 200, inits = dense)
  expect_identical(dense_more$traces$x, packed_more$traces$x)
  expect_identical(dense_more$tuning, packed_more$tuning)
})

test_that("a result of the other sampler is continued from its last state with fresh adaptation", {
  local_cars()
  set.seed(6)
  joint <- run_model(b, tau, mu, dist, iterations = 100, burn = 0, adapt = 200,
                     sampler = "joint", progress = FALSE)
  swept <- run_model(b, tau, mu, dist, iterations = 100, burn = 0,
                     updaters = list(b = "block", tau = "slice"),
                     inits = joint, progress = FALSE)
  expect_identical(swept$settings$adapt, 1000L)
  expect_equal(swept$inits[[1]], joint$last[[1]][c("b", "tau")])
  # an explicit adapt is kept, and the tuned kernel is adapted further
  again <- run_model(b, tau, mu, dist, iterations = 100, burn = 0, adapt = 200,
                     updaters = list(b = "block", tau = "slice"),
                     inits = swept, progress = FALSE)
  expect_identical(again$settings$adapt, 200L)
  expect_identical(again$tuning[[1]]$updates$tau$steps,
                   swept$tuning[[1]]$updates$tau$steps + 200)
})

test_that("a badly scaled regression on large data continues with its tuned kernels", {
  # 20000 rows, a slope of order 1e-3 on a predictor of scale 1000 and an
  # intercept of order 10, where an untuned walk barely moves; continued
  # walks must keep their tuned acceptance, and the block walk the
  # posterior, which is lm()'s under these flat priors.
  set.seed(41)
  n <- 20000
  x <- rnorm(n, 0, 1000)
  y_data <- 10 + 0.002 * x + rnorm(n, 0, 2)
  X <- cbind(1, x)
  ls <- summary(lm(y_data ~ x))$coefficients
  for (sampler in c("joint", "block")) {
    b <- normal_node(c(10, 0), mu = 0, tau = 1e-6)
    mu <- linear_node(X, b)
    y <- normal_node(y_data, mu = mu, tau = 0.25, observed = TRUE)
    args <- if (sampler == "joint") {
      list(sampler = "joint")
    } else {
      list(updaters = list(b = "block"))
    }
    run <- function(...) {
      do.call(run_model, c(list(b = b, mu = mu, y = y, progress = FALSE),
                           args, list(...)))
    }
    set.seed(42)
    fit <- run(iterations = 3000, burn = 500, adapt = 2000)
    more <- run(iterations = 3000, burn = 0, inits = fit)
    expect_identical(more$settings$adapt, 0L)
    rate <- function(r) {
      if (sampler == "joint") r$acceptance else r$updaters$acceptance[1]
    }
    p <- rate(fit)
    expect_gt(p, 0.1)
    expect_lt(abs(rate(more) - p), 4 * 2 * sqrt(p * (1 - p) / 3000),
              label = paste(sampler, rate(more), p))
    # The joint walk mixes too slowly here for a posterior check from 3000
    # draws; the block walk's continuation must give lm()'s posterior.
    if (sampler == "joint") next
    for (j in 1:2) {
      draws <- more$traces$b[, j]
      ess <- coda::effectiveSize(draws)
      expect_lt(abs(mean(draws) - ls[j, "Estimate"]),
                4 * sd(draws) / sqrt(ess), label = paste(sampler, j))
      # an sd from ess draws has a relative error of about 1 / sqrt(2 ess)
      expect_lt(abs(sd(draws) / ls[j, "Std. Error"] - 1), 4 / sqrt(2 * ess),
                label = paste(sampler, "sd", j))
    }
  }
})
