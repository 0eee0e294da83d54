# Grouped linear deterministic nodes: factory and group checks, row-wise
# products with each group's coefficients, and a hierarchical regression.

grp_node <- function(x, X, b, group, env = parent.frame()) {
  raw_node(x, "linear.grouped.deterministic", X = X, b = b, group = group, env = env)
}

X3 <- matrix(c(1, 2, 3, 4, 5, 6), 3, 2)
B2 <- matrix(c(1, 2, 3, 4), 2, 2)  # one row per group

test_that("factory and group checks come in order, each with its message", {
  prefix <- "ERROR: createLinearGroupedDeterministic, "
  msg <- function(text) paste0(prefix, text)
  v <- function() matrix(0, 3, 1)
  no_group <- raw_node(v(), "linear.grouped.deterministic",
                       X = quote(stop("X was forced")), b = B2)
  cases <- list(
    list(node = no_group, message = msg("missing or null argument.")),
    list(node = grp_node(c(0, 0, 0), X3, B2, c(1L, 2L, 2L)),
         message = msg("x must be a real valued matrix.")),
    list(node = grp_node(v(), matrix(1:6, 3, 2), B2, c(1L, 2L, 2L)),
         message = msg("X must be a matrix.")),
    list(node = grp_node(v(), c(1, 2, 3), B2, c(1L, 2L, 2L)), message = msg("X must be a matrix.")),
    list(node = grp_node(v(), X3, c(1, 2), c(1L, 1L, 1L)),
         message = msg("b must be a real valued matrix.")),
    list(node = grp_node(v(), X3, B2, c(1, 2, 2)), message = msg("group must be an integer vector.")),
    list(node = grp_node(v(), X3, B2, 1L), message = msg("group must be an integer vector.")),
    list(node = grp_node(v(), X3, B2, matrix(c(1L, 2L, 2L), 3, 1)),
         message = msg("group must be an integer vector.")),
    list(node = grp_node(v(), X3, B2, array(integer(0), 0)),
         message = "max(): given object has no elements"),
    list(node = grp_node(v(), X3, B2, c(1L, 0L, 2L)),
         message = msg("group index is out of range of rows of matrix b.")),
    list(node = grp_node(v(), X3, B2, c(-1L, 1L, 2L)),
         message = msg("group index is out of range of rows of matrix b.")),
    list(node = grp_node(v(), X3, B2, c(1L, 3L, 2L)),
         message = msg("group index is out of range of rows of matrix b.")),
    list(node = grp_node(v(), X3, B2, c(1L, NA, 2L)),
         message = msg("group index is out of range of rows of matrix b.")),
    list(node = grp_node(v(), X3, B2, c(1L, 2L)),
         message = msg("group index does not match number of rows of X.")),
    list(node = grp_node(v(), X3, B2, c(TRUE, TRUE, TRUE, TRUE)),
         message = msg("group index does not match number of rows of X.")),
    # Sizes of b and of the value are first met at the update.
    list(node = grp_node(v(), X3, matrix(1, 2, 3), c(1L, 2L, 2L)),
         message = "element-wise multiplication: incompatible matrix dimensions: 3x2 and 3x3"),
    list(node = grp_node(matrix(0, 2, 2), X3, B2, c(1L, 2L, 2L)),
         message = "Mat::init(): mismatch between size of auxiliary memory and requested size")
  )
  for (case in cases) expect_equal(run_message(case$node), case$message)
})

test_that("each row is multiplied by its group's coefficient row", {
  node <- grp_node(matrix(0, 3, 1), X3, B2, c(1L, 2L, 2L))
  raw_run(node, iterations = 1L)
  expect_identical(as.vector(node), c(sum(X3[1, ] * B2[1, ]), sum(X3[2, ] * B2[2, ]),
                                      sum(X3[3, ] * B2[2, ])))

  set.seed(6)
  X <- matrix(rnorm(40), 10, 4)
  b <- matrix(rnorm(12), 3, 4)
  group <- sample(3L, 10, replace = TRUE)
  row <- grp_node(matrix(0, 1, 10), X, b, group)
  raw_run(row, iterations = 1L)
  expect_identical(dim(row), c(1L, 10L))
  expect_equal(as.vector(row), rowSums(X * b[group, ]))
})

test_that("a hierarchical grouped regression recovers per-group lm() fits", {
  set.seed(30)
  G <- 3
  rows <- 300
  group <- rep(seq_len(G), each = rows)
  X <- cbind(1, rnorm(G * rows))
  truth <- matrix(c(-1, 0.5, 2, 1.5, -0.5, 0.8), G, 2)
  tau_y <- 4
  y <- rowSums(X * truth[group, ]) + rnorm(G * rows, sd = 1 / sqrt(tau_y))

  # b[g, j] ~ N(m, 1), m ~ N(0, 1 / 0.01), y ~ N(row i of X . b[group[i], ], 1 / tau_y).
  b <- raw_node(matrix(0, G, 2), "normal", mu = quote(m), tau = 1, observed = FALSE)
  m <- raw_node(0 + 0, "normal", mu = 0, tau = 0.01, observed = FALSE)
  eta <- grp_node(matrix(0, G * rows, 1), X, quote(b), group)
  obs <- raw_node(y + 0, "normal", mu = quote(eta), tau = tau_y, observed = TRUE)
  set.seed(31)
  out <- raw_run(b, m, eta, obs, iterations = 40000L, burn = 2000L, adapt = 2000L,
                 thin = 10L)
  draws <- matrix(out$b, dim(out$b)[1])  # columns b[1, 1], b[2, 1], ... (column-major)

  # The model is linear and Gaussian: its exact posterior over (vec(b), m).
  Z <- cbind(do.call(cbind, lapply(1:2, function(j) sapply(1:G, function(g) X[, j] * (group == g)))), 0)
  D <- cbind(diag(2 * G), -1)
  prec <- crossprod(D) + diag(c(rep(0, 2 * G), 0.01)) + tau_y * crossprod(Z)
  exact <- solve(prec, tau_y * crossprod(Z, y))[1:(2 * G)]
  per_group <- as.vector(t(sapply(1:G, function(g) coef(lm(y[group == g] ~ X[group == g, 2])))))

  ess <- coda::effectiveSize(draws)
  mcse <- apply(draws, 2, sd) / sqrt(ess)
  expect_true(all(ess > 200))
  expect_true(all(abs(colMeans(draws) - exact) < 4 * mcse))
  # With many rows per group the shrinkage towards m is small.
  expect_true(all(abs(colMeans(draws) - per_group) < 4 * mcse + abs(exact - per_group)))
  expect_true(all(abs(exact - per_group) < 0.01))
})
