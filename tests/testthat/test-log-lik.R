# The pointwise log-likelihood replays the recorded draws through the
# library's own densities; here every kind is checked against R's.

# A node's value at draw d of its trace.
draw_of <- function(trace, d) {
  switch(max(length(dim(trace)), 1), trace[d], trace[d, ], trace[d, , ])
}

# Multivariate reference densities, written out.
ref_mvnormal <- function(x, mu, tau) {
  k <- length(x)
  r <- x - mu
  0.5 * determinant(tau)$modulus[[1]] - 0.5 * k * log(2 * pi) -
    0.5 * sum(r * (tau %*% r))
}
ref_dirichlet <- function(x, alpha) {
  lgamma(sum(alpha)) - sum(lgamma(alpha)) + sum((alpha - 1) * log(x))
}
ref_wishart <- function(x, R, df) {
  k <- nrow(x)
  log_gamma_k <- 0.25 * k * (k - 1) * log(pi) +
    sum(lgamma(df / 2 + (1 - seq_len(k)) / 2))
  0.5 * df * determinant(R)$modulus[[1]] - 0.5 * df * k * log(2) -
    log_gamma_k + 0.5 * (df - k - 1) * determinant(x)$modulus[[1]] -
    0.5 * sum(diag(R %*% x))
}

# One row per kind: the model (its parameters free nodes, some through a
# computed node, so every draw is scored at its own values), the sampler
# that moves it, and the expected log-likelihood at draw d from the traces
# of the free nodes.
log_lik_cases <- list(
  normal = function() {
    m <- normal_node(0, mu = 0, tau = 0.01)
    tau <- gamma_node(1, alpha = 2, beta = 2)
    shift <- deterministic_node(function(m) m + 1, m)
    y <- normal_node(c(0.2, 1.5, 2.1), mu = shift, tau = tau, observed = TRUE)
    list(nodes = list(m = m, tau = tau, shift = shift, y = y),
         ref = function(t, d) {
           dnorm(c(0.2, 1.5, 2.1), t$m[d] + 1, 1 / sqrt(t$tau[d]), log = TRUE)
         })
  },
  uniform = function() {
    w <- uniform_node(3, lower = 2.5, upper = 6)
    y <- uniform_node(c(0.5, 2.2), lower = 0, upper = w, observed = TRUE)
    list(nodes = list(w = w, y = y),
         ref = function(t, d) dunif(c(0.5, 2.2), 0, t$w[d], log = TRUE))
  },
  gamma = function() {
    rate <- gamma_node(1, alpha = 2, beta = 2)
    y <- gamma_node(c(0.5, 1.5), alpha = 2, beta = rate, observed = TRUE)
    list(nodes = list(rate = rate, y = y),
         ref = function(t, d) {
           dgamma(c(0.5, 1.5), 2, rate = t$rate[d], log = TRUE)
         })
  },
  beta = function() {
    a <- gamma_node(2, alpha = 4, beta = 2)
    y <- beta_node(c(0.2, 0.7), alpha = a, beta = 3, observed = TRUE)
    list(nodes = list(a = a, y = y),
         ref = function(t, d) dbeta(c(0.2, 0.7), t$a[d], 3, log = TRUE))
  },
  binomial = function() {
    p <- beta_node(0.4, alpha = 1, beta = 1)
    y <- binomial_node(c(2, 3, 4), n = c(5, 8, 6), p = p, observed = TRUE)
    list(nodes = list(p = p, y = y),
         ref = function(t, d) dbinom(c(2, 3, 4), c(5, 8, 6), t$p[d], log = TRUE))
  },
  bernoulli = function() {
    p <- beta_node(0.4, alpha = 1, beta = 1)
    y <- bernoulli_node(c(1, 0, 0, 1), p = p, observed = TRUE)
    list(nodes = list(p = p, y = y),
         ref = function(t, d) dbinom(c(1, 0, 0, 1), 1, t$p[d], log = TRUE))
  },
  bernoulli_logistic = function() {
    X <- cbind(1, c(-1, -0.3, 0.4, 1.2, 2))
    b <- normal_node(c(0, 0), mu = 0, tau = 0.1)
    eta <- logistic_node(X, b)
    y <- bernoulli_node(c(0, 1, 0, 1, 1), p = eta, observed = TRUE)
    list(nodes = list(b = b, eta = eta, y = y),
         ref = function(t, d) {
           lp <- as.vector(X %*% t$b[d, ])
           ifelse(c(0, 1, 0, 1, 1) == 1, plogis(lp, log.p = TRUE),
                  plogis(-lp, log.p = TRUE))
         })
  },
  poisson = function() {
    a <- normal_node(0.5, mu = 0, tau = 1)
    lambda <- deterministic_node(~ exp(a))
    y <- poisson_node(c(1, 3, 0, 2), lambda = lambda, observed = TRUE)
    list(nodes = list(a = a, lambda = lambda, y = y),
         ref = function(t, d) dpois(c(1, 3, 0, 2), exp(t$a[d]), log = TRUE))
  },
  negbin = function() {
    p <- beta_node(0.5, alpha = 2, beta = 2)
    r <- gamma_node(2, alpha = 2, beta = 1)
    y <- negbin_node(c(0, 3, 5, 1), p = p, r = r, observed = TRUE)
    list(nodes = list(p = p, r = r, y = y),
         ref = function(t, d) {
           dnbinom(c(0, 3, 5, 1), size = t$r[d], prob = t$p[d], log = TRUE)
         })
  },
  exponential = function() {
    rate <- gamma_node(1, alpha = 2, beta = 2)
    y <- exponential_node(c(0.3, 1.2, 2.5), rate = rate, observed = TRUE)
    list(nodes = list(rate = rate, y = y),
         ref = function(t, d) dexp(c(0.3, 1.2, 2.5), t$rate[d], log = TRUE))
  },
  lognormal = function() {
    m <- normal_node(0, mu = 0, tau = 1)
    tau <- gamma_node(1, alpha = 2, beta = 2)
    y <- lognormal_node(c(0.5, 1.2, 3), mu = m, tau = tau, observed = TRUE)
    list(nodes = list(m = m, tau = tau, y = y),
         ref = function(t, d) {
           dlnorm(c(0.5, 1.2, 3), t$m[d], 1 / sqrt(t$tau[d]), log = TRUE)
         })
  },
  student_t = function() {
    m <- normal_node(0, mu = 0, tau = 1)
    tau <- gamma_node(1, alpha = 2, beta = 2)
    y <- student_t_node(c(-0.5, 0.4, 3), mu = m, tau = tau, df = 4,
                        observed = TRUE)
    list(nodes = list(m = m, tau = tau, y = y),
         ref = function(t, d) {
           s <- sqrt(t$tau[d])
           dt((c(-0.5, 0.4, 3) - t$m[d]) * s, 4, log = TRUE) + log(s)
         })
  },
  truncated_normal = function() {
    m <- normal_node(1, mu = 0, tau = 1)
    tau <- gamma_node(1, alpha = 2, beta = 2)
    y <- normal_node(c(0.2, 1.1, 2.5), mu = m, tau = tau, lower = 0,
                     upper = 3, observed = TRUE)
    list(nodes = list(m = m, tau = tau, y = y),
         ref = function(t, d) {
           sd <- 1 / sqrt(t$tau[d])
           dnorm(c(0.2, 1.1, 2.5), t$m[d], sd, log = TRUE) -
             log(pnorm(3, t$m[d], sd) - pnorm(0, t$m[d], sd))
         })
  },
  truncated_t = function() {
    m <- normal_node(0.5, mu = 0, tau = 1)
    y <- student_t_node(c(0.2, 1.1, 2.5), mu = m, tau = 2, df = 3, lower = 0,
                        observed = TRUE)
    list(nodes = list(m = m, y = y),
         ref = function(t, d) {
           s <- sqrt(2)
           dt((c(0.2, 1.1, 2.5) - t$m[d]) * s, 3, log = TRUE) + log(s) -
             pt((0 - t$m[d]) * s, 3, lower.tail = FALSE, log.p = TRUE)
         })
  },
  categorical_shared = function() {
    w <- dirichlet_node(c(0.2, 0.3, 0.5), alpha = c(1, 1, 1))
    y <- categorical_node(c(1, 3, 3, 2), p = w, observed = TRUE)
    list(nodes = list(w = w, y = y),
         ref = function(t, d) {
           p <- draw_of(t$w, d)
           log(p[c(1, 3, 3, 2)] / sum(p))
         })
  },
  categorical_rows = function() {
    w <- dirichlet_node(matrix(1 / 3, 4, 3), alpha = 1)
    y <- categorical_node(c(1, 3, 3, 2), p = w, observed = TRUE)
    list(nodes = list(w = w, y = y),
         ref = function(t, d) {
           p <- draw_of(t$w, d)
           log(p[cbind(1:4, c(1, 3, 3, 2))] / rowSums(p))
         })
  },
  dirichlet = function() {
    a <- gamma_node(1, alpha = 2, beta = 2)
    alpha <- deterministic_node(function(a) a * c(1, 2, 3), a)
    x <- matrix(c(0.2, 0.3, 0.5, 0.6, 0.3, 0.1), 2, byrow = TRUE)
    y <- dirichlet_node(x, alpha = alpha, observed = TRUE)
    list(nodes = list(a = a, alpha = alpha, y = y),
         ref = function(t, d) {
           al <- t$a[d] * c(1, 2, 3)
           c(ref_dirichlet(x[1, ], al), ref_dirichlet(x[2, ], al))
         })
  },
  mvnormal = function() {
    m <- normal_node(c(0, 0), mu = 0, tau = 0.01)
    prec <- wishart_node(diag(2), R = diag(2), df = 3)
    x <- matrix(c(1.1, 0.4, 2.0, 1.2, 0.7, 0.3), ncol = 2, byrow = TRUE)
    y <- mvnormal_node(x, mu = m, tau = prec, observed = TRUE)
    list(nodes = list(m = m, prec = prec, y = y), sampler = "joint",
         ref = function(t, d) {
           mu <- draw_of(t$m, d)
           tau <- draw_of(t$prec, d)
           apply(x, 1, ref_mvnormal, mu = mu, tau = tau)
         })
  },
  wishart = function() {
    g <- gamma_node(1, alpha = 2, beta = 2)
    df <- deterministic_node(function(g) g + 2, g)
    x <- matrix(c(2, 0.5, 0.5, 1), 2)
    R <- diag(c(1, 2))
    y <- wishart_node(x, R = R, df = df, observed = TRUE)
    list(nodes = list(g = g, df = df, y = y),
         ref = function(t, d) ref_wishart(x, R, t$g[d] + 2))
  }
)

test_that("the pointwise log-likelihood of every kind is R's density at each recorded draw", {
  for (kind in names(log_lik_cases)) {
    case <- log_lik_cases[[kind]]()
    sampler <- if (is.null(case$sampler)) "auto" else case$sampler
    set.seed(41)
    # fast_log = TRUE for the run: the replay scores by the exact logarithm
    fit <- run_model(case$nodes, iterations = 40, burn = 0, adapt = 100,
                     sampler = sampler, log_lik = TRUE,
                     fast_log = TRUE)
    ll <- fit$log_lik[, 1, , drop = FALSE]
    ll <- matrix(ll, dim(ll)[1])
    expected <- matrix(vapply(seq_len(nrow(ll)), function(d) {
      case$ref(fit$traces, d)
    }, numeric(ncol(ll))), nrow(ll), byrow = TRUE)
    expect_equal(ll, expected, tolerance = 1e-10, info = kind)
    # the parameters moved, so each draw was scored at its own values
    expect_gt(length(unique(ll[, 1])), 1, label = kind)
  }
})

test_that("columns are named by element, by row of a multivariate node, or by the node", {
  set.seed(42)
  m <- normal_node(c(0, 0), mu = 0, tau = 0.01)
  rows <- mvnormal_node(matrix(c(1, 2, 3, 4), 2), mu = m, tau = diag(2),
                        observed = TRUE)
  one <- mvnormal_node(c(0.5, 1), mu = m, tau = diag(2), observed = TRUE)
  z <- normal_node(matrix(1:4 / 4, 2), mu = 0, tau = 1, observed = TRUE)
  fit <- run_model(m, rows, one, z, iterations = 10, burn = 0, adapt = 100,
                   sampler = "joint", log_lik = TRUE)
  expect_identical(dimnames(fit$log_lik)[[3]],
                   c("rows[1]", "rows[2]", "one", "z[1,1]", "z[2,1]", "z[1,2]",
                     "z[2,2]"))
})

test_that("loo and waic run on a Poisson regression, whose predictor is recomputed", {
  set.seed(43)
  n <- 60
  x <- runif(n, -1, 1)
  counts <- rpois(n, exp(0.5 + 0.8 * x))
  X <- cbind(1, x)
  b <- normal_node(c(0, 0), mu = 0, tau = 0.01)
  eta <- log_linear_node(X, b)
  y <- poisson_node(counts, lambda = eta, observed = TRUE)
  fit <- run_model(b, eta, y, iterations = 400, burn = 200, adapt = 200,
                   chains = 2, log_lik = TRUE)
  # the predictor is not recorded by default; the replay recomputes it
  expect_null(fit$traces$eta)
  ll <- fit$log_lik
  expect_identical(dim(ll), c(400L, 2L, 60L))
  d <- 123
  expected <- dpois(counts, exp(as.vector(X %*% fit$traces$b[400 + d, ])),
                    log = TRUE)
  expect_equal(unname(ll[d, 2, ]), expected, tolerance = 1e-10)
  res <- loo::loo(fit)
  expect_s3_class(res, "psis_loo")
  expect_true(all(is.finite(res$estimates)))
  # two parameters: the effective number is near 2
  expect_lt(abs(res$estimates["p_loo", "Estimate"] - 2), 1.5)
  expect_true(all(is.finite(loo::waic(fit)$estimates)))
})

# A replay that fails part-way, by an R error or an interrupt raised in an
# R function node, leaves every node as it was.
test_that("a failure during the replay leaves the nodes' values as they were", {
  a <- normal_node(1, mu = 0, tau = 1)
  calls <- 0
  action <- NULL
  twice <- deterministic_node(function(a) {
    calls <<- calls + 1
    if (calls == 3 && !is.null(action)) action()
    2 * a
  }, a)
  y <- normal_node(c(1.5, 2.5), mu = twice, tau = 1, observed = TRUE)
  model <- list(nodes = list(a, twice, y), names = c("a", "twice", "y"),
                run_order = c(1L, 3L, 2L), options = list())
  raw <- list(a = c(0.25, 0.5, 0.75, 1.25), y = NULL, twice = NULL)
  ll <- tessel:::pointwise_log_lik(model, raw)
  expect_identical(dim(ll), c(4L, 1L, 2L))
  expect_equal(unname(ll[, 1, ]),
               outer(2 * raw$a, c(1.5, 2.5), function(m, v) dnorm(v, m, 1, log = TRUE)))
  expect_identical(as.double(a), 1)
  expect_identical(as.double(twice), 2)

  failures <- list(
    error = list(action = function() stop("no value here"),
                 catch = function(expr) tryCatch(expr, error = conditionMessage)),
    interrupt = list(action = function() .Call("stopRun", PACKAGE = "tessel"),
                     catch = function(expr) {
                       tryCatch(expr, interrupt = function(e) "interrupted")
                     }))
  for (name in names(failures)) {
    calls <- 0
    action <- failures[[name]]$action
    out <- failures[[name]]$catch(tessel:::pointwise_log_lik(model, raw))
    expect_true(is.character(out), info = name)
    expect_match(out, if (name == "error") "no value here" else "interrupted",
                 info = name)
    expect_identical(as.double(a), 1, info = name)
    expect_identical(as.double(twice), 2, info = name)
  }
})

test_that("an R function that allocates while the draws are replayed leaves the result intact", {
  # each call allocates enough to run the garbage collector during the
  # replay; the result array must stay protected through it
  a <- normal_node(1, mu = 0, tau = 1)
  twice <- deterministic_node(function(a) {
    scratch <- numeric(2e4)
    2 * a + scratch[1]
  }, a)
  y <- normal_node(c(1.5, 2.5), mu = twice, tau = 1, observed = TRUE)
  model <- list(nodes = list(a, twice, y), names = c("a", "twice", "y"),
                run_order = c(1L, 3L, 2L), options = list())
  draws <- seq(-2, 2, length.out = 3000)
  raw <- list(a = draws, y = NULL, twice = NULL)
  ll <- tessel:::pointwise_log_lik(model, raw)
  expect_identical(dim(ll), c(3000L, 1L, 2L))
  expect_equal(unname(ll[, 1, ]),
               outer(2 * draws, c(1.5, 2.5),
                     function(m, v) dnorm(v, m, 1, log = TRUE)))
})
