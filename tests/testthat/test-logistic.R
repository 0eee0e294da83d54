# Logistic deterministic nodes: factory checks, values from the logistic
# function up to the overflow of exp, and a logistic regression against JAGS.

logit_node <- function(x, X, b, env = parent.frame()) {
  raw_node(x, "logistic.deterministic", X = X, b = b, env = env)
}

X3 <- matrix(c(1, 2, 3, 4, 5, 6), 3, 2)

test_that("factory checks come in order, each with its message", {
  prefix <- "ERROR: createLogisticDeterministic, "
  no_X <- raw_node(matrix(0, 3, 1), "logistic.deterministic", b = c(1, 2))
  cases <- list(
    list(node = no_X, message = paste0(prefix, "missing or null argument.")),
    list(node = logit_node(c(0, 0, 0), X3, c(1, 2)),
         message = paste0(prefix, "x must be a real valued matrix.")),
    list(node = logit_node(matrix(0, 3, 1), c(1, 2, 3), c(1, 2)),
         message = paste0(prefix, "X must be a matrix.")),
    list(node = logit_node(matrix(0, 3, 1), X3, 1),
         message = paste0(prefix, "b must be a real valued vector.")),
    list(node = logit_node(matrix(0, 3, 1), X3, c(1, 2, 3)),
         message = "matrix multiplication: incompatible matrix dimensions: 3x2 and 3x1"),
    list(node = logit_node(matrix(0, 2, 1), X3, c(1, 2)),
         message = "Mat::init(): mismatch between size of auxiliary memory and requested size")
  )
  for (case in cases) expect_equal(run_message(case$node), case$message)
})

test_that("values: 0.5 at zero, exactly 1 and 0 at +/-800, plogis elsewhere", {
  X <- matrix(c(0, 800, -800, 1.5, -3, 0, 0, 0, 2, 0.25), 5, 2)
  node <- logit_node(matrix(0, 1, 5), X, c(1, -2))
  raw_run(node, iterations = 1L)
  expect_identical(dim(node), c(1L, 5L))
  p <- as.vector(node)
  expect_identical(p[1:3], c(0.5, 1, 0))
  expect_equal(p, plogis(as.vector(X %*% c(1, -2))))
  expect_true(all(p >= 0 & p <= 1))

  Xi <- matrix(c(3L, -1L, 0L, 7L, 2L, 2L, -5L, 1L), 4, 2)
  as_int <- logit_node(matrix(0, 4, 1), Xi, c(0.3, -0.7))
  as_dbl <- logit_node(matrix(0, 4, 1), Xi + 0, c(0.3, -0.7))
  raw_run(as_int, as_dbl, iterations = 1L)
  expect_equal(as.vector(as_int), as.vector(as_dbl))
})

test_that("a logistic regression agrees with JAGS on the same model and data", {
  set.seed(20)
  n <- 200
  X <- cbind(1, rnorm(n))
  y <- rbinom(n, 1, plogis(X %*% c(-0.5, 1.2)))

  b <- raw_node(c(0, 0), "normal", mu = 0, tau = 0.01, observed = FALSE)
  p <- logit_node(matrix(0.5, n, 1), X, quote(b))
  obs <- raw_node(y + 0, "bernoulli", p = quote(p), observed = TRUE)
  set.seed(21)
  out <- raw_run(b, p, obs, iterations = 40000L, burn = 2000L, adapt = 2000L, thin = 10L)
  ours <- out$b

  model <- "model {
    for (j in 1:2) { b[j] ~ dnorm(0, 0.01) }
    for (i in 1:n) {
      logit(p[i]) <- inprod(X[i, ], b)
      y[i] ~ dbern(p[i])
    }
  }"
  jm <- rjags::jags.model(textConnection(model), data = list(X = X, y = y, n = n),
                          inits = list(.RNG.name = "base::Mersenne-Twister", .RNG.seed = 22),
                          n.chains = 1, quiet = TRUE)
  update(jm, 1000, progress.bar = "none")
  theirs <- as.matrix(rjags::coda.samples(jm, "b", n.iter = 10000,
                                          progress.bar = "none")[[1]])

  mcse <- function(d) apply(d, 2, sd) / sqrt(coda::effectiveSize(d))
  expect_true(all(coda::effectiveSize(ours) > 200))
  tol <- 4 * sqrt(mcse(ours)^2 + mcse(theirs)^2)
  diff <- abs(colMeans(ours) - colMeans(theirs))
  expect_true(all(diff < tol), label = paste(
    "differences", paste(signif(diff, 3), collapse = " "),
    "vs", paste(signif(tol, 3), collapse = " ")))
})
