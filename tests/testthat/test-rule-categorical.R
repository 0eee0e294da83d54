# Exact K-point draws of categorical nodes, and indexes that are nodes.

# Frequencies of each category of each column of draws against exact
# probabilities (draws of an exact update of independent elements are
# independent, so binomial errors apply; 4 standard errors).
expect_frequencies <- function(draws, probs, label) {
  n <- nrow(draws)
  for (i in seq_len(ncol(draws))) {
    for (k in seq_len(ncol(probs))) {
      p <- probs[i, k]
      se <- sqrt(max(p * (1 - p), 1e-12) / n)
      expect_lt(abs(mean(draws[, i] == k) - p), 4 * se + 1e-12,
                label = sprintf("%s: element %d, category %d", label, i, k))
    }
  }
}

test_that("categorical elements are drawn from their K-point conditionals", {
  # z_i ~ categorical(p), y_i ~ N(m[z_i], 1) with m data: each element's
  # conditional is p_k N(y_i; m_k, 1), normalised
  p <- c(0.2, 0.3, 0.5)
  m <- c(-2, 0, 2.5)
  y_data <- c(-1.5, 0.4, 1.9, 0.9)
  z <- categorical_node(c(1, 1, 1, 1), p = p)
  mz <- deterministic_node(~ m[z])
  y <- normal_node(y_data, mu = mz, tau = 1, observed = TRUE)
  set.seed(31)
  # (mz holds one value per element of y: recorded when asked for)
  fit <- run_model(z, mz, y, iterations = 20000, burn = 100, adapt = 100,
                   progress = FALSE, monitor = c("z", "mz"))
  expect_identical(fit$updaters$update, "categorical")
  probs <- t(vapply(y_data, function(v) {
    w <- p * dnorm(v, m, 1)
    w / sum(w)
  }, numeric(3)))
  expect_frequencies(fit$traces$z, probs, "independent elements")
  # the node computed from z follows the drawn state
  expect_identical(unname(fit$traces$mz), matrix(m[fit$traces$z],
                                                  nrow(fit$traces$z)))
})

test_that("elements that share a child are drawn one at a time from the whole blanket", {
  # y ~ N(m[z1] + m[z2], 1): the elements are not independent; the joint
  # posterior of (z1, z2) by enumeration of its 9 states
  p <- c(0.5, 0.3, 0.2)
  m <- c(-1, 0.5, 2)
  z <- categorical_node(c(1, 1), p = p)
  s <- deterministic_node(~ sum(m[z]))
  y <- normal_node(1.2, mu = s, tau = 0.5, observed = TRUE)
  set.seed(32)
  fit <- run_model(z, s, y, iterations = 20000, burn = 500, adapt = 100,
                   progress = FALSE)
  expect_identical(fit$updaters$update, "categorical")
  joint <- outer(1:3, 1:3, function(a, b) {
    p[a] * p[b] * dnorm(1.2, m[a] + m[b], sqrt(1 / 0.5))
  })
  joint <- joint / sum(joint)
  marginals <- rbind(rowSums(joint), colSums(joint))
  for (i in 1:2) {
    for (k in 1:3) {
      # Gibbs draws of this chain are correlated: the MC error of the
      # indicator through its effective size
      expect_within_mcse(as.numeric(fit$traces$z[, i] == k), marginals[i, k],
                         label = sprintf("element %d, category %d", i, k))
    }
  }
})

test_that("an index node out of range is a rejected state, never a read", {
  # three categories indexing two means: category 3 has no mean, so no
  # update may keep it, the exact draws and the node's own proposal alike
  set.seed(33)
  y_data <- c(rnorm(5, -2), rnorm(5, 2))
  for (update in c("categorical", "proposal")) {
    mu <- normal_node(c(-2, 2), mu = 0, tau = 0.1)
    z <- categorical_node(rep(1:2, each = 5), p = c(0.3, 0.3, 0.4))
    mz <- deterministic_node(~ mu[z])
    y <- normal_node(y_data, mu = mz, tau = 1, observed = TRUE)
    fit <- run_model(mu, z, mz, y, iterations = 3000, burn = 200, adapt = 200,
                     progress = FALSE, updaters = list(z = update))
    expect_true(all(fit$traces$z %in% 1:2), label = update)
    expect_true(all(is.finite(fit$traces$mz)), label = update)
  }
  # the joint sampler's proposals alike
  fit <- run_model(mu, z, mz, y, iterations = 2000, burn = 200, adapt = 200,
                   progress = FALSE, sampler = "joint")
  expect_true(all(fit$traces$z %in% 1:2))
})

test_that("an index that is a node must be a plain node of whole values", {
  mu <- normal_node(c(-1, 1), mu = 0, tau = 1)
  v <- normal_node(c(1, 2), mu = 0, tau = 1)
  z <- categorical_node(c(1, 2), p = c(0.5, 0.5))
  zz <- categorical_node(c(1, 3), p = c(0.3, 0.3, 0.4))
  d <- deterministic_node(~ z * 1)
  cases <- list(
    list(~ mu[v], "the index 'v' is a normal node, whose values are not whole numbers"),
    list(~ mu[d], "the index 'd' is a deterministic node"),
    list(~ mu[z + 0], "the index 'z \\+ 0' computes with a node"),
    list(~ mu[zz], "the index node 'zz' holds 3 now, outside the elements 1 to 2")
  )
  for (case in cases) {
    err <- condition_of(deterministic_node(case[[1]]))
    expect_s3_class(err, "tessel_argument_error")
    expect_match(conditionMessage(err), case[[2]], label = deparse(case[[1]]))
  }
  # counts and two indexes index too; the graph knows what reads z
  n <- poisson_node(c(2, 1), lambda = 1)
  B <- matrix(1:6, 3, 2)
  e1 <- deterministic_node(~ mu[n])
  e2 <- deterministic_node(~ B[3, z])
  one <- categorical_node(2, p = c(0.2, 0.3, 0.5))
  e3 <- deterministic_node(~ B[one, ] * 2)
  expect_equal(as.numeric(e1), c(1, -1))
  expect_equal(as.numeric(e2), c(B[3, 1], B[3, 2]))
  expect_equal(as.numeric(e3), B[2, ] * 2)
  M <- categorical_node(matrix(1, 2, 2), p = c(0.5, 0.5))
  expect_error(deterministic_node(~ mu[M]), "the index 'M' must be a vector",
               class = "tessel_argument_error")
  plan <- without_model_warnings(sweep_plan(mu, n, z, e1, e2))
  expect_identical(plan$update[plan$node == "n"], "lattice")
})
