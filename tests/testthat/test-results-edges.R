# Results at their edges: one draw, no recorded node, overflowed draws, far
# truncation; and chains that did not move are named in a warning.

# A normal mean with two observations; fits of it share this model.
edge_model <- function(env = parent.frame()) {
  assign("b", normal_node(0, mu = 0, tau = 0.01), envir = env)
  assign("y", normal_node(c(1.2, -0.4), mu = get("b", env), tau = 1,
                          observed = TRUE), envir = env)
}

test_that("every form of the results works on one draw and on no recorded node", {
  edge_model()
  set.seed(2)
  fits <- list(
    one_draw = run_model(b, y, iterations = 1, burn = 0, adapt = 0),
    one_draw_chains = run_model(b, y, iterations = 1, burn = 0, adapt = 0,
                                chains = 2),
    nothing = run_model(b, y, iterations = 10, monitor = character(0)),
    nothing_chains = run_model(b, y, iterations = 10, chains = 2,
                               monitor = character(0)))
  for (name in names(fits)) {
    fit <- fits[[name]]
    draws <- fit$settings$draws * fit$settings$chains
    columns <- if (startsWith(name, "nothing")) 0L else 1L
    s <- summary(fit)
    expect_identical(nrow(s), columns, info = name)
    expect_output(print(fit), "tessel run", info = name)
    expect_output(print(s), "tessel run", info = name)
    expect_identical(dim(as.matrix(fit)), c(draws, columns), info = name)
    expect_identical(dim(as.array(fit)),
                     c(fit$settings$draws, fit$settings$chains, columns),
                     info = name)
    frame <- as.data.frame(fit)
    expect_identical(dim(frame), c(draws, 2L + columns), info = name)
    expect_identical(frame$chain, rep(seq_len(fit$settings$chains),
                                      each = fit$settings$draws), info = name)
    chains <- as.mcmc.list(fit)
    expect_length(chains, fit$settings$chains)
    expect_identical(coda::nvar(chains), columns, info = name)
    expect_s3_class(as.mcmc(fit), if (fit$settings$chains == 1) "mcmc"
                                  else "mcmc.list")
    expect_identical(posterior::nvariables(posterior::as_draws_array(fit)),
                     columns, info = name)
    expect_identical(posterior::ndraws(posterior::as_draws_df(fit)), draws,
                     info = name)
    expect_identical(posterior::ndraws(posterior::as_draws(fit)), draws,
                     info = name)
  }
  # one draw: its value is the mean, and nothing is claimed about mixing
  s <- summary(fits$one_draw)
  expect_identical(s$mean, as.numeric(fits$one_draw$traces$b))
  expect_true(is.na(s$ess) && is.na(s$sd))
})

test_that("loo and waic need two draws and say so; with two they work", {
  edge_model()
  set.seed(3)
  one <- run_model(b, y, iterations = 1, burn = 0, adapt = 0, log_lik = TRUE)
  for (fn in list(loo::loo, loo::waic)) {
    expect_error(fn(one), class = "tessel_error",
                 regexp = "at least 2 draws .* has 1")
  }
  two <- run_model(b, y, iterations = 2, burn = 0, adapt = 0, log_lik = TRUE)
  expect_s3_class(suppressWarnings(loo::waic(two)), "waic")
})

test_that("draws that overflowed are summarised and printed", {
  # lognormal draws whose value overflowed to Inf, in one chain of two
  z <- lognormal_node(1, mu = 0, tau = 1)
  set.seed(4)
  fit <- run_model(z, iterations = 200, burn = 100, adapt = 100, chains = 2)
  fit$traces$z[c(5, 50)] <- Inf
  s <- suppressWarnings(summary(fit))
  expect_identical(s$mean, Inf)
  expect_identical(s$`97.5%`, as.numeric(quantile(fit$traces$z, 0.975)))
  expect_true(is.na(s$ess))
  expect_output(suppressWarnings(print(fit)), "Inf")
  one <- run_model(z, iterations = 200, burn = 100, adapt = 100)
  one$traces$z[7] <- Inf
  expect_true(is.na(summary(one)$ess))
})

test_that("a normal truncated far into its tail is scored and sampled", {
  # standard normal truncated at 39 sd and more: the tail's mass underflows
  # a double, its logarithm does not
  cases <- data.frame(lower = c(39, 45, -Inf, 2), upper = c(Inf, 46, -40, 3),
                      x = c(39.5, 45.1, -40.2, 2.5))
  for (i in seq_len(nrow(cases))) {
    k <- cases[i, ]
    node <- normal_node(k$x, mu = 0, tau = 1, lower = k$lower,
                        upper = k$upper, observed = TRUE)
    mass <- if (k$lower > 0) {
      pnorm(k$lower, lower.tail = FALSE, log.p = TRUE) +
        log1p(-exp(pnorm(k$upper, lower.tail = FALSE, log.p = TRUE) -
                     pnorm(k$lower, lower.tail = FALSE, log.p = TRUE)))
    } else {
      pnorm(k$upper, log.p = TRUE)
    }
    expect_equal(logp(node), dnorm(k$x, log = TRUE) - mass,
                 tolerance = 1e-12, info = i)
  }
  # free, both samplers: the mean of the tail beyond 39, 39.0256
  exact <- exp(dnorm(39, log = TRUE) -
                 pnorm(39, lower.tail = FALSE, log.p = TRUE))
  for (sampler in c("auto", "joint")) {
    t <- normal_node(39.5, mu = 0, tau = 1, lower = 39)
    set.seed(5)
    fit <- run_model(t, iterations = 4000, burn = 500, adapt = 1000,
                     sampler = sampler)
    s <- summary(fit)
    expect_true(all(fit$traces$t > 39))
    expect_lt(abs(s$mean - exact), 4 * s$mcse, label = sampler)
  }
})

test_that("a chain that did not move is named in a warning, a single chain too", {
  # an untuned walk a million times wider than the posterior
  start <- normal_node(c(0, 0), mu = 0, tau = 1e12)
  set.seed(6)
  expect_warning(
    fit <- run_model(start, iterations = 300, burn = 0, adapt = 0,
                     updaters = list(start = "block")),
    class = "tessel_stuck_warning",
    regexp = "'start' accepted 0.0% of its moves")
  expect_warning(run_model(start, iterations = 300, burn = 0, adapt = 0,
                           sampler = "joint"),
                 class = "tessel_stuck_warning", regexp = "'start' accepted")
  expect_warning(summary(fit), class = "tessel_stuck_warning")
  expect_warning(print(fit), class = "tessel_stuck_warning") |>
    expect_output("tessel run")

  # four chains held where they started by a slice that cannot move: R-hat
  # is NA, and each chain is named
  held <- normal_node(1, mu = 0, tau = 1)
  wall <- deterministic_node(function(h) if (h == 1) 1 else 0.1, held)
  obs2 <- uniform_node(0.5, lower = 0, upper = wall, observed = TRUE)
  w <- NULL
  fit4 <- withCallingHandlers(
    run_model(held, wall, obs2, iterations = 50, burn = 0, adapt = 100,
              chains = 4, inits = rep(list(list(held = 1)), 4)),
    tessel_stuck_warning = function(cnd) {
      w <<- conditionMessage(cnd)
      invokeRestart("muffleWarning")
    })
  expect_match(w, "'held' in chain 1 kept the same value in all 50 draws")
  expect_match(w, "chain 4")

  # exact updates and well-mixed walks are never flagged
  edge_model()
  set.seed(7)
  expect_no_warning(run_model(b, y, iterations = 200, burn = 100, adapt = 200,
                              chains = 2), class = "tessel_stuck_warning")
  expect_no_warning(run_model(b, y, iterations = 200, burn = 100, adapt = 200,
                              sampler = "joint"),
                    class = "tessel_stuck_warning")
})
