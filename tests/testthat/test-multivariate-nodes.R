# Categorical, Dirichlet, multivariate normal and Wishart nodes: densities
# against hand-written ones, refusals, and sampling.

ddirichlet_log <- function(x, alpha) {
  lgamma(sum(alpha)) - sum(lgamma(alpha)) + sum((alpha - 1) * log(x))
}
dmvnorm_prec_log <- function(x, mu, tau) {
  d <- x - mu
  0.5 * log(det(tau)) - length(x) / 2 * log(2 * pi) -
    0.5 * drop(t(d) %*% tau %*% d)
}
dwishart_log <- function(x, R, df) {
  k <- nrow(x)
  (df - k - 1) / 2 * log(det(x)) - sum(diag(R %*% x)) / 2 +
    df / 2 * log(det(R)) - df * k / 2 * log(2) -
    (k * (k - 1) / 4 * log(pi) + sum(lgamma((df + 1 - seq_len(k)) / 2)))
}
rows_of <- function(m) lapply(seq_len(nrow(m)), function(i) m[i, ])

test_that("log-densities agree with hand-written ones over operand shapes", {
  p <- c(0.2, 0.5, 0.3)
  z <- c(1, 3, 3, 2)
  pm <- matrix(c(0.1, 0.6, 0.3, 0.5, 0.3, 0.2, 0.2, 0.1, 0.7, 0.2, 0.4, 0.4),
               4, byrow = TRUE)
  S <- matrix(c(0.2, 0.3, 0.5, 0.6, 0.1, 0.3), 2, byrow = TRUE)
  A <- matrix(c(2, 3, 4, 0.5, 1, 6), 2, byrow = TRUE)
  tau <- matrix(c(2, 0.5, 0.1, 0.5, 1, 0.3, 0.1, 0.3, 3), 3)
  Y <- matrix(c(1, -1, 0.5, 0.2, 0.3, -2), 2, byrow = TRUE)
  M <- matrix(c(0.5, 0, 1, -1, 0, 0), 2, byrow = TRUE)
  X3 <- matrix(c(2, 0.3, 0.1, 0.3, 1, -0.2, 0.1, -0.2, 1.5), 3)
  R3 <- matrix(c(1, 0.2, 0, 0.2, 2, 0.4, 0, 0.4, 1), 3)
  cases <- list(
    # one draw against dmultinom: a categorical is a multinomial of size 1
    list(categorical_node(2, p = p, observed = TRUE),
         dmultinom(c(0, 1, 0), prob = p, log = TRUE)),
    list(categorical_node(z, p = p, observed = TRUE), log(p[z])),
    list(categorical_node(matrix(z, 2), p = p, observed = TRUE), log(p[z])),
    # unnormalised weights are normalised
    list(categorical_node(z, p = 10 * p, observed = TRUE), log(p[z])),
    list(categorical_node(z, p = pm, observed = TRUE),
         log(pm[cbind(1:4, z)])),
    list(dirichlet_node(c(0.2, 0.3, 0.5), alpha = c(2, 3, 4), observed = TRUE),
         ddirichlet_log(c(0.2, 0.3, 0.5), c(2, 3, 4))),
    list(dirichlet_node(c(0.2, 0.3, 0.5), alpha = 0.7, observed = TRUE),
         ddirichlet_log(c(0.2, 0.3, 0.5), rep(0.7, 3))),
    list(dirichlet_node(S, alpha = c(2, 3, 4), observed = TRUE),
         sapply(rows_of(S), ddirichlet_log, alpha = c(2, 3, 4))),
    list(dirichlet_node(S, alpha = A, observed = TRUE),
         mapply(ddirichlet_log, rows_of(S), rows_of(A))),
    list(mvnormal_node(c(1, -1, 0.5), mu = c(0.5, 0, 1), tau = tau,
                       observed = TRUE),
         dmvnorm_prec_log(c(1, -1, 0.5), c(0.5, 0, 1), tau)),
    list(mvnormal_node(c(1, -1, 0.5), mu = 0.3, tau = tau, observed = TRUE),
         dmvnorm_prec_log(c(1, -1, 0.5), rep(0.3, 3), tau)),
    list(mvnormal_node(Y, mu = c(0.5, 0, 1), tau = tau, observed = TRUE),
         sapply(rows_of(Y), dmvnorm_prec_log, mu = c(0.5, 0, 1), tau = tau)),
    list(mvnormal_node(Y, mu = M, tau = tau, observed = TRUE),
         mapply(dmvnorm_prec_log, rows_of(Y), rows_of(M),
                MoreArgs = list(tau = tau))),
    list(wishart_node(X3, R = R3, df = 4.5, observed = TRUE),
         dwishart_log(X3, R3, 4.5)),
    # K = 1: a gamma with shape df / 2 and rate R / 2
    list(wishart_node(matrix(1.7), R = matrix(0.8), df = 3, observed = TRUE),
         dgamma(1.7, shape = 1.5, rate = 0.4, log = TRUE))
  )
  for (i in seq_along(cases)) {
    expect_equal(logp(cases[[i]][[1]]), sum(cases[[i]][[2]]),
                 tolerance = 1e-12, info = paste("case", i))
    # the table logarithm stays within its error per logarithm taken
    expect_lt(abs(logp(cases[[i]][[1]], fast_log = TRUE) -
                    sum(cases[[i]][[2]])), 0.02, label = paste("case", i))
  }
})

test_that("values and parameters outside the support score -Inf, NaN scores NaN", {
  tau <- matrix(c(2, 0.5, 0.5, 1), 2)
  fractional <- categorical_node(2, p = c(0.5, 0.5), observed = TRUE)
  fractional[] <- 1.5  # the constructor refuses it; the kernel must too
  off_simplex <- dirichlet_node(c(0.5, 0.5), alpha = 1, observed = TRUE)
  off_simplex[] <- c(0.5, 0.6)
  not_pd <- wishart_node(diag(2), R = diag(2), df = 3, observed = TRUE)
  not_pd[] <- c(1, 2, 2, 1)
  cases <- list(
    categorical_node(4, p = c(0.2, 0.3, 0.5), observed = TRUE),
    fractional,
    categorical_node(1, p = c(0.5, -0.1, 0.6), observed = TRUE),
    categorical_node(1, p = c(0, 0, 0), observed = TRUE),
    categorical_node(1, p = c(0, 1), observed = TRUE),  # log 0
    off_simplex,
    dirichlet_node(c(0.5, 0.5), alpha = c(1, 0), observed = TRUE),
    mvnormal_node(c(0, 0), mu = 0, tau = matrix(c(1, 2, 2, 1), 2),
                  observed = TRUE),
    mvnormal_node(c(0, 0), mu = 0, tau = matrix(c(1, 0.5, 0, 1), 2),
                  observed = TRUE),  # not symmetric
    mvnormal_node(c(0, 0), mu = 0, tau = matrix(0, 2, 2), observed = TRUE),
    not_pd,
    wishart_node(diag(2), R = diag(2), df = 0.9, observed = TRUE),
    wishart_node(diag(2), R = -diag(2), df = 3, observed = TRUE)
  )
  for (i in seq_along(cases)) {
    expect_identical(suppressWarnings(logp(cases[[i]])), -Inf,
                     info = paste("case", i))
  }
  expect_true(is.nan(logp(categorical_node(1, p = c(NaN, 1), observed = TRUE))))
  expect_true(is.nan(logp(mvnormal_node(c(0, 0), mu = c(NaN, 0), tau = tau,
                                        observed = TRUE))))
})

test_that("the library's factories refuse wrong types and shapes", {
  tau <- diag(2)
  cases <- list(
    list(raw_node(c(1, 2), "categorical", p = 0.5, observed = TRUE),
         "ERROR: createCategorical, p must be a vector of K probabilities or a matrix with one row of K per element."),
    list(raw_node(c(1, 2), "categorical", p = matrix(0.5, 3, 2),
                  observed = TRUE),
         "ERROR: createCategorical, p must be a vector of K probabilities or a matrix with one row of K per element."),
    list(raw_node(c(1, 2), "categorical", p = 1:3, observed = TRUE),
         "ERROR: invalid type used in categorical distribution."),
    list(raw_node(c(1, 2), "categorical", observed = TRUE),
         "ERROR: createCategorical, missing or null argument."),
    list(raw_node(1L, "categorical", p = c(0.5, 0.5), observed = TRUE),
         "ERROR: categorical must be a continuous variable type (double, vec, or mat)."),
    list(raw_node(1, "dirichlet", alpha = 1, observed = TRUE),
         "ERROR: createDirichlet, the value must be a vector, or a matrix with one simplex per row, of 2 or more components."),
    list(raw_node(c(0.5, 0.5), "dirichlet", alpha = c(1, 2, 3),
                  observed = TRUE),
         "ERROR: createDirichlet, alpha must be a number, a vector of K values or a matrix of the value's shape."),
    list(raw_node(matrix(0.5, 3, 2), "dirichlet", alpha = matrix(1, 2, 2),
                  observed = TRUE),
         "ERROR: createDirichlet, alpha must be a number, a vector of K values or a matrix of the value's shape."),
    list(raw_node(c(0.5, 0.5), "dirichlet", alpha = 1L, observed = TRUE),
         "ERROR: invalid type used in dirichlet distribution."),
    list(raw_node(c(0, 0), "mvnormal", mu = 0, tau = diag(3), observed = TRUE),
         "ERROR: createMvnormal, tau must be a K x K matrix, K the length of a draw."),
    list(raw_node(c(0, 0), "mvnormal", mu = 0, tau = 1, observed = TRUE),
         "ERROR: createMvnormal, tau must be a K x K matrix, K the length of a draw."),
    list(raw_node(c(0, 0), "mvnormal", mu = c(0, 0, 0), tau = tau,
                  observed = TRUE),
         "ERROR: createMvnormal, mu must be a number, a vector of K values or a matrix of the value's shape."),
    list(raw_node(0, "mvnormal", mu = 0, tau = matrix(1), observed = TRUE),
         "ERROR: createMvnormal, the value must be a vector (one draw) or a matrix with one draw per row."),
    list(raw_node(c(0, 0), "mvnormal", mu = 0L, tau = tau, observed = TRUE),
         "ERROR: invalid type used in mvnormal distribution."),
    list(raw_node(matrix(1, 2, 3), "wishart", R = tau, df = 3,
                  observed = TRUE),
         "ERROR: createWishart, the value must be a square matrix."),
    list(raw_node(diag(2), "wishart", R = diag(3), df = 3, observed = TRUE),
         "ERROR: createWishart, R must be a matrix of the value's size."),
    list(raw_node(diag(2), "wishart", R = tau, df = c(3, 3), observed = TRUE),
         "ERROR: createWishart, df must be a single number."),
    list(raw_node(diag(2), "wishart", R = tau, observed = TRUE),
         "ERROR: createWishart, missing or null argument.")
  )
  for (case in cases) {
    res <- capture_native(raw_logp(case[[1]]))
    expect_null(res$value)
    expect_identical(res$message, case[[2]])
  }
})

test_that("the constructors and run_model refuse what the kinds cannot hold", {
  w <- dirichlet_node(c(0.5, 0.5), alpha = 1)
  cases <- list(
    list(quote(categorical_node(0, p = c(0.5, 0.5))), "categories 1, 2, ..., K"),
    list(quote(dirichlet_node(c(0.5, 0.6), alpha = 1)), "must lie on the simplex"),
    list(quote(dirichlet_node(1, alpha = 1)), "2 or more components"),
    list(quote(mvnormal_node(1, mu = 0, tau = diag(1))), "for one value use normal_node()"),
    list(quote(wishart_node(matrix(c(1, 2, 2, 1), 2), R = diag(2), df = 3)),
         "symmetric positive definite"),
    list(quote(run_model(z = categorical_node(c(1, 2), p = matrix(0.5, 3, 2)),
                         iterations = 10, burn = 0, adapt = 0)),
         "in node 'z', p = matrix(0.5, 3, 2) is a 3 x 2 matrix but the node is a vector of 2; p must be a vector of K weights"),
    list(quote(run_model(w, y = mvnormal_node(c(0, 0), mu = w, tau = diag(3)),
                         iterations = 10, burn = 0, adapt = 0)),
         "tau must be a 2 x 2 precision matrix"),
    list(quote(logp(wishart_node(diag(2), R = diag(2), df = c(3, 4)))),
         "df must be a single value")
  )
  for (case in cases) {
    err <- condition_of(eval(case[[1]]))
    expect_s3_class(err, "tessel_error")
    expect_match(conditionMessage(err), case[[2]], fixed = TRUE,
                 info = deparse(case[[1]]))
  }
})

sample_free <- function(node, iterations = 20000) {
  set.seed(11)
  fit <- run_model(z = node, iterations = iterations, burn = 1000,
                   adapt = 1000, progress = FALSE, sampler = "joint")
  fit$traces$z
}

test_that("free nodes under their priors alone recover the prior's moments", {
  p <- c(0.2, 0.5, 0.3)
  draws <- sample_free(categorical_node(c(1, 1), p = p))
  expect_true(all(draws %in% 1:3))
  m <- sum(1:3 * p)
  for (j in 1:2) {
    expect_moments(draws[, j], m, sum((1:3 - m)^2 * p), label = "categorical")
  }
  alpha <- c(0.5, 2, 3.5)  # a0 = 6, a small component near 0
  draws <- sample_free(dirichlet_node(rep(1, 3) / 3, alpha = alpha))
  expect_true(all(abs(rowSums(draws) - 1) < 1e-12) && all(draws > 0))
  a0 <- sum(alpha)
  for (j in 1:3) {
    expect_moments(draws[, j], alpha[j] / a0,
                   alpha[j] * (a0 - alpha[j]) / (a0^2 * (a0 + 1)),
                   label = paste("dirichlet", j))
  }
  # badly scaled: alpha = 0.02 puts a component within 1e-50 of 0, where
  # a step may underflow it; the chain must neither stick nor leave the
  # simplex
  alpha <- c(0.02, 1, 1)
  draws <- sample_free(dirichlet_node(rep(1, 3) / 3, alpha = alpha))
  expect_true(all(draws > 0) && min(draws[, 1]) < 1e-50)
  for (j in 1:3) {
    expect_within_mcse(draws[, j], alpha[j] / sum(alpha),
                       label = paste("small alpha dirichlet", j))
  }
  # badly scaled: standard deviations 10 and 0.01, correlation 0.9
  sigma <- matrix(c(100, 0.9 * 10 * 0.01, 0.9 * 10 * 0.01, 1e-4), 2)
  draws <- sample_free(mvnormal_node(c(0, 0), mu = c(5, -1),
                                     tau = solve(sigma)))
  for (j in 1:2) {
    expect_moments(draws[, j], c(5, -1)[j], sigma[j, j],
                   label = paste("mvnormal", j))
  }
  R <- matrix(c(2, 0.5, 0.5, 1), 2)
  df <- 6
  S <- solve(R)
  draws <- sample_free(wishart_node(diag(2), R = R, df = df))
  for (ij in list(c(1, 1), c(2, 1), c(2, 2))) {
    i <- ij[1]
    j <- ij[2]
    expect_moments(draws[, i, j], df * S[i, j],
                   df * (S[i, j]^2 + S[i, i] * S[j, j]),
                   label = paste("wishart", i, j))
  }
  expect_identical(draws[, 1, 2], draws[, 2, 1])
  # badly scaled: variances 10^8 apart
  R <- diag(c(1e4, 1e-4))
  draws <- sample_free(wishart_node(diag(2), R = R, df = df))
  for (ij in list(c(1, 1), c(2, 1), c(2, 2))) {
    i <- ij[1]
    j <- ij[2]
    expect_within_mcse(draws[, i, j], df * solve(R)[i, j],
                       label = paste("badly scaled wishart", i, j))
  }
})

test_that("a Dirichlet prior with 10^4 categorical data gives its conjugate posterior", {
  set.seed(5)
  n <- 10000
  p_true <- c(0.6, 0.3, 0.08, 0.02)
  z_data <- sample(1:4, n, replace = TRUE, prob = p_true)
  alpha <- c(1, 1, 1, 1)
  w <- dirichlet_node(rep(0.25, 4), alpha = alpha)
  z <- categorical_node(z_data, p = w, observed = TRUE)
  set.seed(6)
  fit <- run_model(w, z, iterations = 10000, burn = 1000, adapt = 1000,
                   progress = FALSE, sampler = "joint")
  post <- alpha + tabulate(z_data, 4)
  a0 <- sum(post)
  for (j in 1:4) {
    expect_moments(fit$traces$w[, j], post[j] / a0,
                   post[j] * (a0 - post[j]) / (a0^2 * (a0 + 1)),
                   label = paste("component", j))
  }
})

test_that("a multivariate normal mean with known precision and 10^4 draws gives its conjugate posterior", {
  set.seed(8)
  tau <- matrix(c(4, 1.5, 1.5, 2), 2)
  n <- 10000
  y_data <- matrix(rnorm(2 * n), n) %*% chol(solve(tau)) +
    matrix(c(1, -2), n, 2, byrow = TRUE)
  prior_tau <- diag(2) / 100
  m <- mvnormal_node(c(0, 0), mu = c(0, 0), tau = prior_tau)
  y <- mvnormal_node(y_data, mu = m, tau = tau, observed = TRUE)
  set.seed(9)
  fit <- run_model(m, y, iterations = 10000, burn = 1000, adapt = 1000,
                   progress = FALSE, sampler = "joint")
  post_prec <- prior_tau + n * tau
  post_cov <- solve(post_prec)
  post_mean <- drop(post_cov %*% (n * tau %*% colMeans(y_data)))
  for (j in 1:2) {
    expect_moments(fit$traces$m[, j], post_mean[j], post_cov[j, j],
                   label = paste("component", j))
  }
})

test_that("a Wishart prior on a multivariate normal precision gives its conjugate posterior", {
  set.seed(12)
  n <- 100
  sigma <- matrix(c(1, 0.6, 0.6, 2), 2)
  mu <- c(1, -1)
  y_data <- matrix(rnorm(2 * n), n) %*% chol(sigma) +
    matrix(mu, n, 2, byrow = TRUE)
  R <- diag(2)
  df <- 4
  prec <- wishart_node(diag(2), R = R, df = df)
  y <- mvnormal_node(y_data, mu = mu, tau = prec, observed = TRUE)
  set.seed(13)
  fit <- run_model(prec, y, iterations = 20000, burn = 2000, adapt = 2000,
                   progress = FALSE, sampler = "joint")
  d <- sweep(y_data, 2, mu)
  S <- solve(R + crossprod(d))  # posterior: Wishart(R + sum d d', df + n)
  post_df <- df + n
  for (ij in list(c(1, 1), c(2, 1), c(2, 2))) {
    i <- ij[1]
    j <- ij[2]
    expect_within_mcse(fit$traces$prec[, i, j], post_df * S[i, j],
                       label = paste("precision", i, j))
  }
})

test_that("a two-component normal mixture agrees with JAGS", {
  skip_if_not_installed("rjags")
  set.seed(21)
  n <- 60
  y_data <- rnorm(n, c(-2, 2)[sample(1:2, n, TRUE, c(0.3, 0.7))], 1)
  start_z <- ifelse(y_data < 0, 1, 2)
  w <- dirichlet_node(c(0.5, 0.5), alpha = c(1, 1))
  mu <- normal_node(c(-1, 1), mu = 0, tau = 0.01)
  z <- categorical_node(start_z, p = w)
  m <- deterministic_node(function(mu, z) mu[z], mu, z)
  y <- normal_node(y_data, mu = m, tau = 1, observed = TRUE)
  set.seed(22)
  fit <- run_model(w, mu, z, m, y, iterations = 40000, burn = 2000,
                   adapt = 2000, thin = 4, progress = FALSE, sampler = "joint")
  ours <- summary(fit, nodes = c("mu", "w"))

  model <- "model {
    for (i in 1:N) { z[i] ~ dcat(w); y[i] ~ dnorm(mu[z[i]], 1) }
    w ~ ddirch(c(1, 1))
    for (k in 1:2) { mu[k] ~ dnorm(0, 0.01) }
  }"
  jags <- rjags::jags.model(textConnection(model),
                            data = list(y = y_data, N = n),
                            inits = list(mu = c(-1, 1), z = start_z,
                                         .RNG.name = "base::Mersenne-Twister",
                                         .RNG.seed = 1),
                            quiet = TRUE)
  update(jags, 1000, progress.bar = "none")
  draws <- rjags::coda.samples(jags, c("mu", "w"), 10000, progress.bar = "none")
  theirs <- summary(draws)$statistics[rownames(ours), ]
  tolerance <- 4 * sqrt(ours$mcse^2 + theirs[, "Time-series SE"]^2)
  expect_true(all(abs(ours$mean - theirs[, "Mean"]) < tolerance),
              info = paste(format(ours$mean), format(theirs[, "Mean"]),
                           collapse = "; "))
  # the components stay apart: no label switching to blur the comparison
  expect_true(all(fit$traces$mu[, 1] < fit$traces$mu[, 2]))
})
