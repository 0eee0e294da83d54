# Expression nodes: the formula compiled in R and evaluated natively,
# checked against R evaluating the same formula on the same values.

# Operands: observed nodes (they never move) of every shape, and data.
local_operands <- function(env = parent.frame()) {
  set.seed(5)
  make <- function(x) normal_node(x, mu = 0, tau = 1, observed = TRUE)
  env$a <- make(0.7)
  env$v <- make(c(-1.5, 0.25, 2, 3.5))
  env$w <- make(c(0.5, -2, 1.25, 4))
  env$p <- make(c(0.1, 0.35, 0.5, 0.95))
  env$b <- make(c(1.5, -0.5))
  env$M <- make(matrix(c(1, -2, 3.5, 0.5), 2, 2))
  env$N <- make(matrix(c(2, 4, -1, 0.25), 2, 2))
  env$s <- 2.5
  env$d <- c(1, 2, 3, 4)
  env$di <- 1:4
  env$D <- matrix(c(1, 0, 2, 1), 2, 2)
  env$X <- cbind(1, c(-1, 0, 1, 2))
  env$g <- c(4L, 1L, 1L, 3L, 2L)
  env$gr <- c(2, 1, 2)
  env$f <- factor(c("b", "a", "b"), levels = c("a", "b"))
}

# The node's value after the library computes it, through runModel.
native_value <- function(node) {
  env <- new.env()
  assign("e", node, envir = env)
  tessel:::compute_deterministic("e", env)
  tessel:::unclass_node(node)
}

# R's value of the formula over the nodes' current values.
r_value <- function(formula, env) {
  plain <- new.env(parent = env)
  for (name in ls(env)) {
    value <- get(name, envir = env)
    if (inherits(value, "mcmc.object")) {
      assign(name, tessel:::unclass_node(value), envir = plain)
    }
  }
  eval(formula[[2]], plain)
}

test_that("every operation and function agrees with R over scalars, vectors and matrices", {
  local_operands()
  formulas <- list(
    ~ a + v, ~ v - a, ~ v * w, ~ v / w, ~ v^2, ~ a^v, ~ p^w, ~ -v, ~ +v,
    ~ M + N, ~ M * a, ~ a - M, ~ M / v, ~ v * M, ~ 1 / a^2, ~ v - 2 * w,
    ~ exp(v), ~ log(p), ~ log1p(v[2:4]), ~ expm1(v), ~ sqrt(p), ~ abs(v),
    ~ plogis(v), ~ qlogis(p), ~ pnorm(v), ~ lgamma(v), ~ exp(M),
    ~ pmin(v, w), ~ pmax(v, 0), ~ pmin(M, a), ~ pmax(a, M), ~ pmin(v, w, 0.5),
    ~ pmax(M, v),
    ~ v[g], ~ M[g], ~ M[gr, 2], ~ M[1, gr], ~ M[, 1], ~ M[2, ], ~ M[2, 1], ~ v[f],
    ~ v[c(4, 1)], ~ exp(v)[g], ~ v[g][c(5, 1)], ~ w[di] * v[g[1:4]],
    ~ X %*% b, ~ D %*% M, ~ X %*% b + d, ~ M %*% b,
    ~ sum(v), ~ mean(M), ~ sum(v * w), ~ v - mean(v), ~ mean(v[g]),
    ~ c(a, v, s), ~ c(M), ~ cbind(v, d), ~ cbind(M, a), ~ cbind(a, s),
    ~ a * (d - 2), ~ v * di, ~ v + s, ~ a, ~ s * 2, ~ 3,
    ~ v[g] + w[g] * d[g], ~ w[g] * d[g] + v[g], ~ a - v * w
  )
  for (formula in formulas) {
    node <- deterministic_node(formula)
    # Fresh values after building: the library must read them at run time.
    v[] <- v * 1.1
    M[] <- M - 0.3
    expected <- r_value(formula, environment())
    actual <- native_value(node)
    label <- deparse(formula)
    expect_equal(actual, unname(expected), tolerance = 1e-13, label = label)
    expect_equal(dim(actual), dim(expected), label = label)
  }
})

test_that("what an expression cannot compute is refused, naming the term", {
  local_operands()
  x5 <- c(1, 2, 3, 4, 5)
  g9 <- c(1L, 9L)
  dna <- c(1, NA, 3, 4)
  label <- "text"
  nodes <- list(vv = v)
  frame <- data.frame(v = d)
  supported <- "For anything else use the R-function form"
  cases <- list(
    list(~ foo(v), "in 'foo\\(v\\)', foo\\(\\) with 1 argument cannot be computed"),
    list(~ log(p, 2), "log\\(\\) with 2 arguments cannot be computed"),
    list(~ ifelse(v > 0, v, 0), "ifelse\\(\\) with 3 arguments"),
    list(~ v %% 2, "%%\\(\\) with 2 arguments"),
    list(~ exp(x = v), "arguments are matched by position; drop the name 'x'"),
    list(~ v + x5, "in 'v \\+ x5', the operands have 4 and 5 elements; only a single value is recycled"),
    list(~ pmin(v, x5), "in 'pmin\\(v, x5\\)', the operands have 4 and 5"),
    list(~ M + matrix(1, 1, 4), "in 'M \\+ matrix\\(1, 1, 4\\)', non-conformable"),
    list(~ v[g9], "in 'v\\[g9\\]', 'g9' holds 9, outside the elements 1 to 4"),
    list(~ v[0], "'0' holds 0, outside the elements 1 to 4"),
    list(~ v[d > 2], "'d > 2' is logical; index by integer codes"),
    list(~ v[d / 2], "'d/2' must hold whole numbers"),
    list(~ v[label], "'label' holds text"),
    list(~ v[w], "the index 'w' is a normal node, whose values are not whole numbers"),
    list(~ v[f] + f, "'f' is a factor, which can only index a node"),
    list(~ f, "a factor can only index a node"),
    list(~ v[1, 2], "'v' is not a matrix"),
    list(~ M[gr, gr], "only one of the two indices may pick several"),
    list(~ M[D], "the index 'D' must be a vector"),
    list(~ v %*% M, "%\\*% needs a matrix on the left"),
    list(~ X %*% v, "%\\*% needs a matrix on the left with as many columns"),
    list(~ cbind(v, x5), "the columns have 4 and 5 rows"),
    list(~ v + nowhere, "cannot evaluate 'nowhere'"),
    list(~ v * label, "'label' is character; an expression reads numeric data"),
    list(~ v + dna, "'dna' has missing values"),
    list(~ nodes$vv + 1, "'nodes\\$vv \\+ 1' reaches a node through an expression rather than by its name")
  )
  for (case in cases) {
    err <- condition_of(deterministic_node(case[[1]]))
    expect_s3_class(err, "tessel_argument_error")
    expect_match(conditionMessage(err), case[[2]],
                 label = deparse(case[[1]]))
    expect_match(conditionMessage(err), "^deterministic_node: ")
  }
  # Unsupported operations point to the general form.
  for (formula in list(~ foo(v), ~ v %% 2, ~ exp(x = v))) {
    expect_match(conditionMessage(condition_of(deterministic_node(formula))),
                 supported, fixed = TRUE)
  }
  expect_error(deterministic_node(y ~ v), "must be one-sided",
               class = "tessel_argument_error")
  expect_error(deterministic_node(~ v, v), "give no other arguments",
               class = "tessel_argument_error")
  expect_error(deterministic_node(~ v, .dim = 4), "give no other arguments",
               class = "tessel_argument_error")
})

test_that("the library checks data again when the run starts", {
  local_operands()
  x <- c(1, 2, 3, 4)
  code <- c(1L, 2L, 3L, 4L)
  e <- deterministic_node(~ v * x)
  x <- c(1, 2, 3)
  expect_error(run_model(e, iterations = 1, burn = 0, adapt = 0),
               "in expression term 'v \\* x', operands of 4 elements and 3 elements",
               class = "tessel_library_error")
  e <- deterministic_node(~ w[code])
  code <- c(1L, 7L, 2L, 2L)
  expect_error(run_model(e, iterations = 1, burn = 0, adapt = 0),
               "in expression term 'w\\[code\\]', index 1 holds 7, outside 1..4",
               class = "tessel_library_error")
  x <- c(1, 2, 3, 4)
  e <- deterministic_node(~ a * x)
  x <- 1:3 + 0
  expect_error(run_model(e, iterations = 1, burn = 0, adapt = 0),
               "the expression gives 3 elements but its node holds 4",
               class = "tessel_library_error")
})

test_that("data are read where they are, as reals, and factors as their codes", {
  local_operands()
  rat <- factor(c("r2", "r1", "r2", "r3"), levels = c("r1", "r2", "r3"))
  ints <- c(3L, 1L, 2L, 2L)
  flags <- c(TRUE, FALSE, TRUE, TRUE)
  e <- deterministic_node(~ v[rat] * ints + flags)
  v[] <- c(10, 20, 30, 40)
  expect_equal(native_value(e), c(20, 10, 20, 30) * ints + flags)
  program <- attr(e, "expression")
  expect_identical(program$inputs[[which(program$labels == "rat")]],
                   quote(base::as.integer(rat)))
  print_out <- capture.output(print(e))
  expect_match(print_out[1], "<expression node: computed, vector of 4>")
  expect_match(print_out[2], "computes: ~v[rat] * ints + flags", fixed = TRUE)
  # A column of a data frame is data even when it shares a node's name.
  frame <- data.frame(v = c(1, 2, 3, 4))
  e <- deterministic_node(~ w * frame$v)
  expect_equal(native_value(e), tessel:::unclass_node(w) * frame$v)
  # ... also in a run where a free node has that name.
  v <- normal_node(c(0, 0, 0, 0), mu = 0, tau = 1)
  e <- deterministic_node(~ v * frame$v)
  fit <- run_model(v, e, iterations = 10, burn = 0, adapt = 0)
  expect_equal(fit$traces$e, sweep(fit$traces$v, 2, frame$v, `*`))
})

# A growth-curve model, 30 subjects measured at 5 ages, with its mean
# written either as an expression or as an R function.
local_growth_model <- function(env = parent.frame(), expression = TRUE) {
  set.seed(42)
  n_sub <- 30
  ages <- c(8, 15, 22, 29, 36)
  rat <- rep(seq_len(n_sub), each = length(ages))
  age <- rep(ages, n_sub)
  a_true <- rnorm(n_sub, 240, 15)
  b_true <- rnorm(n_sub, 6, 0.6)
  y_data <- rnorm(length(rat), a_true[rat] + b_true[rat] * (age - 22), 6)
  env$data <- list(y = y_data, rat = rat, age = age, N = length(rat),
                   S = n_sub)
  local({
    alpha_c <- normal_node(240, mu = 0, tau = 1e-6)
    beta_c <- normal_node(5, mu = 0, tau = 1e-6)
    tau_alpha <- gamma_node(0.004, alpha = 0.1, beta = 0.1)
    tau_beta <- gamma_node(1, alpha = 0.1, beta = 0.1)
    tau_y <- gamma_node(0.03, alpha = 0.1, beta = 0.1)
    alpha <- normal_node(rep(240, n_sub), mu = alpha_c, tau = tau_alpha)
    beta <- normal_node(rep(5, n_sub), mu = beta_c, tau = tau_beta)
    mu <- if (expression) {
      deterministic_node(~ alpha[rat] + beta[rat] * (age - 22))
    } else {
      deterministic_node(function(a, b) a[rat] + b[rat] * (age - 22),
                         alpha, beta)
    }
    y <- normal_node(y_data, mu = mu, tau = tau_y, observed = TRUE)
    list(alpha_c = alpha_c, beta_c = beta_c, tau_alpha = tau_alpha,
         tau_beta = tau_beta, tau_y = tau_y, alpha = alpha, beta = beta,
         mu = mu, y = y)
  })
}

test_that("an expression node runs the same chain as the R-function node", {
  model_expr <- local_growth_model()
  model_fun <- local_growth_model(expression = FALSE)
  # The sweep sees through the expression and would draw alpha and beta
  # exactly; held to the updates an R function allows, the chains meet.
  same <- list(alpha = "block", beta = "block")
  set.seed(3)
  a <- run_model(model_expr, iterations = 5000, burn = 1000, adapt = 1000,
                 thin = 5, updaters = same)
  set.seed(3)
  b <- run_model(model_fun, iterations = 5000, burn = 1000, adapt = 1000,
                 thin = 5, updaters = same)
  # Same arithmetic on the same random stream: the draws coincide.
  for (name in names(a$traces)) {
    expect_equal(a$traces[[name]], b$traces[[name]], tolerance = 1e-10,
                 label = name)
  }
  expect_identical(a$acceptance, b$acceptance)
})

test_that("the growth-curve model with an expression node agrees with JAGS", {
  skip_if_not_installed("rjags")
  model <- local_growth_model()
  set.seed(7)
  fit <- run_model(model, iterations = 400000, burn = 50000, adapt = 20000,
                   thin = 100)
  params <- c("alpha_c", "beta_c", "tau_alpha", "tau_beta", "tau_y")
  ours <- summary(fit, nodes = c(params, "alpha", "beta"))
  jags_model <- "model {
    for (i in 1:N) {
      y[i] ~ dnorm(alpha[rat[i]] + beta[rat[i]] * (age[i] - 22), tau_y)
    }
    for (s in 1:S) {
      alpha[s] ~ dnorm(alpha_c, tau_alpha)
      beta[s] ~ dnorm(beta_c, tau_beta)
    }
    alpha_c ~ dnorm(0, 1.0E-6)
    beta_c ~ dnorm(0, 1.0E-6)
    tau_alpha ~ dgamma(0.1, 0.1)
    tau_beta ~ dgamma(0.1, 0.1)
    tau_y ~ dgamma(0.1, 0.1)
  }"
  jags <- rjags::jags.model(
    textConnection(jags_model), data = data,
    inits = list(.RNG.name = "base::Mersenne-Twister", .RNG.seed = 7,
                 alpha_c = 240, beta_c = 5),
    quiet = TRUE)
  update(jags, 2000, progress.bar = "none")
  draws <- rjags::coda.samples(jags, c(params, "alpha", "beta"), 10000,
                               progress.bar = "none")
  theirs <- summary(draws)$statistics[rownames(ours), ]
  tolerance <- 4 * sqrt(ours$mcse^2 + theirs[, "Time-series SE"]^2)
  off <- abs(ours$mean - theirs[, "Mean"]) > tolerance
  expect_false(any(off), label = paste(rownames(ours)[off], collapse = ", "))
})

test_that("large data: 10^5 rows in 2000 groups, and wildly scaled values", {
  set.seed(8)
  g <- sample(2000, 1e5, replace = TRUE)
  x <- rnorm(1e5, 0, 1e4)
  make <- function(x) normal_node(x, mu = 0, tau = 1, observed = TRUE)
  alpha <- make(rnorm(2000, 0, 1e8))
  beta <- make(rnorm(2000, 0, 1e-8))
  e <- deterministic_node(~ alpha[g] + beta[g] * x - mean(alpha))
  alpha[] <- alpha * 2
  plain <- tessel:::unclass_node
  expect_equal(native_value(e),
               plain(alpha)[g] + plain(beta)[g] * x - mean(plain(alpha)),
               tolerance = 1e-13)
})

test_that("a regression over 10^4 rows with badly scaled coefficients has its conjugate posterior", {
  set.seed(9)
  n <- 10000
  x <- rnorm(n, 0, 1000)
  offset <- rnorm(n)
  tau <- 4
  y_data <- rnorm(n, 2 + 3e-3 * x + offset, 1 / sqrt(tau))
  b0 <- normal_node(0, mu = 0, tau = 1e-4)
  b1 <- normal_node(0, mu = 0, tau = 1e-4)
  mu <- deterministic_node(~ b0 + b1 * x + offset)
  y <- normal_node(y_data, mu = mu, tau = tau, observed = TRUE)
  set.seed(1)
  fit <- run_model(b0, b1, mu, y, iterations = 20000, burn = 5000,
                   adapt = 5000, thin = 10)
  X <- cbind(1, x)
  precision <- crossprod(X) * tau + diag(1e-4, 2)
  covariance <- solve(precision)
  mean <- solve(precision, crossprod(X, y_data - offset) * tau)
  expect_moments(fit$traces$b0, mean[1], covariance[1, 1], label = "b0")
  expect_moments(fit$traces$b1, mean[2], covariance[2, 2], label = "b1")
})

test_that("expression nodes are linked and ordered like the other deterministic nodes", {
  v <- normal_node(c(0.5, 1), mu = 0, tau = 1)
  e1 <- deterministic_node(~ v + 1)
  e2 <- deterministic_node(~ exp(e1) * 2)
  set.seed(4)
  fit <- run_model(e2, v, e1, iterations = 20, burn = 0, adapt = 0)
  # e2 is given first but computed after e1, from the values just moved.
  expect_equal(fit$traces$e1, fit$traces$v + 1)
  expect_equal(fit$traces$e2, exp(fit$traces$v + 1) * 2)
  expect_error(run_model(v, e2, iterations = 1, burn = 0, adapt = 0),
               "node 'e2' reads the deterministic node 'e1', which is not passed",
               class = "tessel_argument_error")
})

test_that("a random-effects logistic model with an expression predictor agrees with JAGS", {
  skip_if_not_installed("rjags")
  set.seed(21)
  G <- 10
  g <- rep(seq_len(G), each = 4)
  x <- rep(c(-1.5, -0.5, 0.5, 1.5), G)
  trials <- 20
  k <- rbinom(length(g), trials, plogis(-0.5 + rnorm(G, 0, 0.8)[g] + 1.2 * x))
  b0 <- normal_node(0, mu = 0, tau = 0.01)
  b1 <- normal_node(0, mu = 0, tau = 0.01)
  s_u <- uniform_node(1, lower = 0, upper = 10)
  tau_u <- deterministic_node(~ 1 / s_u^2)
  u <- normal_node(rep(0, G), mu = 0, tau = tau_u)
  p <- deterministic_node(~ plogis(b0 + u[g] + b1 * x))
  y <- binomial_node(k, n = trials, p = p, observed = TRUE)
  set.seed(5)
  fit <- run_model(b0, b1, s_u, u, tau_u, p, y, iterations = 800000,
                   burn = 20000, adapt = 10000, thin = 100)
  ours <- summary(fit, nodes = c("b0", "b1", "s_u", "u"))
  jags <- rjags::jags.model(textConnection("model {
      for (i in 1:N) {
        k[i] ~ dbin(ilogit(b0 + u[g[i]] + b1 * x[i]), trials)
      }
      for (j in 1:G) { u[j] ~ dnorm(0, tau_u) }
      tau_u <- 1 / s_u^2
      s_u ~ dunif(0, 10)
      b0 ~ dnorm(0, 0.01)
      b1 ~ dnorm(0, 0.01)
    }"),
    data = list(k = k, g = g, x = x, trials = trials, N = length(k), G = G),
    inits = list(.RNG.name = "base::Mersenne-Twister", .RNG.seed = 5),
    quiet = TRUE)
  update(jags, 2000, progress.bar = "none")
  draws <- rjags::coda.samples(jags, c("b0", "b1", "s_u", "u"), 20000,
                               progress.bar = "none")
  theirs <- summary(draws)$statistics[rownames(ours), ]
  tolerance <- 4 * sqrt(ours$mcse^2 + theirs[, "Time-series SE"]^2)
  off <- abs(ours$mean - theirs[, "Mean"]) > tolerance
  expect_false(any(off), label = paste(rownames(ours)[off], collapse = ", "))
})

test_that("the design's runModel entry point samples a model with an expression node", {
  rat <- c(1L, 1L, 2L, 2L, 3L)
  x <- c(-1, 1, -1, 1, 0.5)
  alpha <- normal_node(c(0, 0, 0), mu = 0, tau = 1)
  beta <- normal_node(c(0, 0, 0), mu = 0, tau = 1)
  mu <- deterministic_node(~ alpha[rat] + beta[rat] * x)
  y <- normal_node(c(1, 2, 0.5, 1, 3), mu = mu, tau = 4, observed = TRUE)
  set.seed(6)
  traces <- raw_run(alpha, beta, mu, y, iterations = 50L)
  expect_named(traces, c("alpha", "beta", "mu", "y"))
  expect_gt(attr(traces, "acceptance.ratio"), 0)
  expect_equal(traces$mu,
               traces$alpha[, rat] + traces$beta[, rat] * rep(x, each = 50))
})

test_that("an expression's non-finite value is refused at the start and stops the run where it appears, as an R function's is", {
  for (sampler in c("auto", "joint")) {
    # at the start: the node, the element, the inputs' values and the advice
    starts <- list(
      list(~ log(a - 1e6), "computed NaN at element 1 of 1 with a = 0.5"),
      list(~ c(a, 1 / (a - 0.5)), "computed Inf at element 2 of 2 with a = 0.5"),
      list(~ cbind(a, log(a - m)),
           "computed -Inf at row 1, column 2 of 2 with a = 0.5, m = 0.5"))
    for (case in starts) {
      a <- normal_node(0.5, mu = 0, tau = 1)
      m <- 0.5
      d <- deterministic_node(case[[1]])
      y <- normal_node(1, mu = a, tau = 1, observed = TRUE)
      err <- condition_of(suppressWarnings(
        run_model(a, d, y, iterations = 10, burn = 0, adapt = 0,
                  sampler = sampler)))
      expect_s3_class(err, "tessel_argument_error")
      expect_match(conditionMessage(err), paste0(
        "run_model: deterministic node 'd' (~ ", deparse(case[[1]][[2]]), ") ",
        case[[2]], "; it must compute finite values for every value its ",
        "inputs can take: restrict the inputs' priors, or guard the ",
        "expression."), fixed = TRUE, info = paste(sampler, case[[2]]))
    }
    # during the run: sqrt(a) is NaN for half of a's prior
    set.seed(6)
    a <- uniform_node(0.5, lower = -1, upper = 1)
    p <- deterministic_node(~ sqrt(a))
    y <- bernoulli_node(c(1, 0, 1, 1, 0, 1, 1, 1), p = p, observed = TRUE)
    err <- condition_of(suppressWarnings(
      run_model(a, p, y, iterations = 2000, burn = 0, adapt = 0,
                sampler = sampler)))
    expect_s3_class(err, "tessel_error")
    expect_match(conditionMessage(err), paste(
      "run_model: deterministic node 'p' (~ sqrt(a)) computed NaN at",
      "element 1 of 1 with a = -"), fixed = TRUE, info = sampler)
    # the nodes hold the last accepted state, inside the expression's domain
    expect_gte(as.numeric(a), 0)
    expect_equal(as.numeric(p), sqrt(as.numeric(a)))
  }
  # the native entry point computes as it always has
  a <- normal_node(0.5, mu = 0, tau = 1)
  d <- deterministic_node(~ log(a - 1e6))
  call <- quote(model(a, d))
  attr(call, "env") <- environment()
  raw <- suppressWarnings(.Call("runModel", call, 5L, 0L, 0L, 1L,
                                PACKAGE = "tessel"))
  expect_true(all(is.nan(raw$d)))
})
