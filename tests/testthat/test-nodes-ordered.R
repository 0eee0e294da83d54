# Ordered categorical nodes: log-densities against R's distribution
# functions, refusals, and the housing posterior against JAGS and polr.

# log(F(c[x] - eta) - F(c[x - 1] - eta)) element by element, each category
# probability taken from the tail it lies in, so R's own reference keeps
# its digits where the terms are tiny.
ordered_ref <- function(x, eta, cuts, link = "logit") {
  lcdf <- if (link == "logit") {
    function(z) plogis(z, log.p = TRUE)
  } else {
    function(z) pnorm(z, log.p = TRUE)
  }
  k <- length(cuts) + 1
  eta <- rep_len(as.numeric(eta), length(x))
  vapply(seq_along(x), function(i) {
    xi <- x[i]
    e <- eta[i]
    if (xi == 1) return(lcdf(cuts[1] - e))
    if (xi == k) return(lcdf(e - cuts[k - 1]))
    a <- cuts[xi] - e
    b <- cuts[xi - 1] - e
    # the smaller tail areas: below when the interval is below the centre
    if (b > 0) {
      hi <- lcdf(-b)
      lo <- lcdf(-a)
    } else {
      hi <- lcdf(a)
      lo <- lcdf(b)
    }
    hi + log1p(-exp(lo - hi))
  }, numeric(1))
}

test_that("log-densities agree with R's over scalar, vector and matrix operands", {
  x <- c(1, 2, 3, 4, 2, 3)
  eta <- c(-1.3, 0.2, 0.9, 2.5, -0.4, 1.7)
  cuts <- c(-0.8, 0.3, 1.4)
  xm <- matrix(x, 2)
  cases <- list(
    list("scalar", 2, 0.4, cuts),
    list("scalar, top category", 4, -0.1, cuts),
    list("vector, shared eta", x, 0.6, cuts),
    list("vector", x, eta, cuts),
    list("matrix", xm, matrix(eta, 2), cuts),
    list("matrix, vector eta", xm, eta, cuts),
    list("two categories", c(1, 2, 2, 1), c(-2, 0, 3, 1), 0.5),
    # far tails: eta far from every cutpoint, and a narrow interval
    list("tails", c(1, 4, 2, 3, 1), c(45, -45, 30, -28, -40),
         c(-0.8, 0.3, 1.4)),
    list("narrow", c(2, 2), c(0, 6), c(1e-3, 2e-3)))
  for (link in c("logit", "probit")) {
    for (case in cases) {
      ref <- ordered_ref(as.numeric(case[[2]]), case[[3]], case[[4]], link)
      y <- ordered_node(case[[2]], eta = case[[3]], cutpoints = case[[4]],
                        link = link, observed = TRUE)
      for (fast in c(FALSE, TRUE)) {
        expect_equal(logp(y, fast_log = fast), sum(ref), tolerance = 1e-12,
                     label = paste(link, case[[1]], "fast_log", fast))
      }
    }
  }
})

test_that("a weight stands for that many identical rows", {
  x <- c(1, 3, 2, 3)
  eta <- c(0.4, -1, 2, 0.1)
  w <- c(3, 1, 0, 2)
  cuts <- c(-0.2, 0.9)
  for (link in c("logit", "probit")) {
    weighted <- ordered_node(x, eta = eta, cutpoints = cuts, link = link,
                             weights = w, observed = TRUE)
    expanded <- ordered_node(rep(x, w), eta = rep(eta, w), cutpoints = cuts,
                             link = link, observed = TRUE)
    expect_equal(logp(weighted), logp(expanded), tolerance = 1e-12,
                 label = link)
  }
})

test_that("unordered cutpoints and other mistakes are refused, naming what to fix", {
  refusals <- list(
    list(quote(ordered_node(c(1, 2), eta = 0, cutpoints = c(0.5, -0.5),
                            observed = TRUE)),
         "must increase strictly, but cutpoint 2 \\(-0.5\\) is not above cutpoint 1"),
    list(quote(ordered_node(c(1, 2), eta = 0, cutpoints = c(0, 1, 1),
                            observed = TRUE)),
         "cutpoint 3 \\(1\\) is not above cutpoint 2"),
    list(quote(ordered_node(c(1, 2), eta = 0, cutpoints = c(0, NA),
                            observed = TRUE)),
         "must be finite"),
    list(quote(ordered_node(c(1, 2), eta = 0, cutpoints = 0, link = "cloglog")),
         "'link' must be \"logit\" or \"probit\""),
    list(quote(ordered_node(c(1, 2.5), eta = 0, cutpoints = 0)),
         "categories 1, 2, ..., K"),
    list(quote(ordered_node(c(1, 2), eta = 0, cutpoints = 0,
                            weights = c(1, 1))),
         "'weights' are for observed data only"),
    list(quote(ordered_node(c(1, 2), eta = 0, cutpoints = 0, observed = TRUE,
                            weights = c(1, -1))),
         "'weights' must be one finite number of 0 or more"))
  for (case in refusals) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
  # what is known only as the model is put together: a category above K,
  # an eta of the wrong length, cutpoints from a node that start unordered
  y <- ordered_node(c(1, 4, 2), eta = 0, cutpoints = c(-1, 1),
                    observed = TRUE)
  expect_error(logp(y), "element 2 is category 4, but cutpoints = c\\(-1, 1\\) gives 3 categories")
  y <- ordered_node(c(1, 3, 2), eta = c(0, 1), cutpoints = c(-1, 1),
                    observed = TRUE)
  expect_error(logp(y), "eta must be a single value or one per element")
  cuts <- normal_node(c(1, -1), mu = 0, tau = 1)
  y <- ordered_node(c(1, 3, 2), eta = 0, cutpoints = cuts, observed = TRUE)
  expect_error(run_model(cuts, y, iterations = 100, burn = 0, adapt = 0),
               "in node 'y', cutpoints = cuts must increase strictly")
})

test_that("free cutpoints never leave their order, and a free ordered node follows its probabilities", {
  set.seed(3)
  # a normal vector as cutpoints: moves out of order score -Inf
  cuts <- normal_node(c(-1, 1), mu = 0, tau = 0.5)
  y <- ordered_node(c(1, 2, 3, 2, 2), eta = 0, cutpoints = cuts,
                    observed = TRUE)
  fit <- run_model(cuts, y, iterations = 2000, burn = 200, adapt = 200)
  expect_true(all(fit$traces$cuts[, 2] > fit$traces$cuts[, 1]))
  # a free node with fixed eta and cutpoints: draws from its probabilities
  eta <- c(-1, 0.5)
  cut <- c(-0.5, 0.7)
  z <- ordered_node(c(1, 3), eta = eta, cutpoints = cut)
  expect_warning(
    fit <- run_model(z, iterations = 20000, burn = 500, adapt = 500),
    "samples its prior")
  draws <- fit$traces$z
  for (i in 1:2) {
    p <- diff(c(0, plogis(cut - eta[i]), 1))
    for (k in 1:3) {
      expect_within_mcse(as.numeric(draws[, i] == k), p[k],
                         label = sprintf("element %d, category %d", i, k))
    }
  }
})

test_that("the housing ordered regression matches JAGS under both links, and polr", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("rjags")
  h <- MASS::housing
  X <- model.matrix(~ Infl + Type + Cont, h)[, -1]
  p <- ncol(X)
  pattern <- housing_counts()
  rjags::load.module("glm", quiet = TRUE)
  for (link in c("logit", "probit")) {
    set.seed(11)
    b <- normal_node(rep(0, p), mu = 0, tau = 1e-4)
    eta <- linear_node(X, b)
    c1 <- normal_node(-0.5, mu = 0, tau = 1e-4)
    gap <- normal_node(0, mu = 0, tau = 1e-4)
    cuts <- ordered_cutpoints(c1, gap)
    # the log-Jacobian of exp(gap): a flat prior on the cutpoints
    jacobian <- logdensity_node(~ gap)
    y <- ordered_node(as.numeric(h$Sat), eta = eta, cutpoints = cuts,
                      link = link, observed = TRUE, weights = h$Freq)
    fit <- run_model(b, c1, gap, eta, cuts, jacobian, y, iterations = 20000,
                     burn = 1000, adapt = 1000)
    # coefficient vectors of ordered logit data get slice steps too, those
    # of probit data exact draws given latents
    expect_identical(fit$updaters$update,
                     c(if (link == "logit") "slice" else "ordered_probit",
                       "slice", "slice"))
    ours <- cbind(fit$traces$b, fit$traces$cuts)
    f <- if (link == "logit") "ilogit" else "phi"
    jags <- rjags::jags.model(textConnection(sprintf("model {
        for (i in 1:n) {
          mu[i] <- inprod(X[i, ], b)
          q[i, 1] <- %1$s(cut[1] - mu[i])
          q[i, 2] <- %1$s(cut[2] - mu[i]) - q[i, 1]
          q[i, 3] <- 1 - %1$s(cut[2] - mu[i])
          y[i, 1:3] ~ dmulti(q[i, 1:3], total[i])
        }
        for (j in 1:p) { b[j] ~ dnorm(0, 1.0E-4) }
        for (k in 1:2) { c0[k] ~ dnorm(0, 1.0E-4) }
        cut[1:2] <- sort(c0)
      }", f)), data = list(y = pattern$counts,
                           total = rowSums(pattern$counts), X = pattern$X,
                           n = nrow(pattern$X), p = p),
      inits = list(b = rep(0, p), c0 = c(-0.5, 0.5),
                   .RNG.name = "base::Mersenne-Twister", .RNG.seed = 7),
      quiet = TRUE, n.adapt = 500)
    update(jags, 500, progress.bar = "none")
    theirs <- as.matrix(rjags::coda.samples(jags, c("b", "cut"), 5000,
                                            progress.bar = "none")[[1]])
    for (k in seq_len(ncol(ours))) {
      se <- sqrt(sd(ours[, k])^2 / coda::effectiveSize(ours[, k]) +
                   sd(theirs[, k])^2 / coda::effectiveSize(theirs[, k]))
      expect_lt(abs(mean(ours[, k]) - mean(theirs[, k])), 4 * se,
                label = paste(link, colnames(theirs)[k]))
      expect_lt(abs(sd(ours[, k]) / sd(theirs[, k]) - 1), 0.1,
                label = paste(link, colnames(theirs)[k], "sd"))
    }
    if (link == "logit") {
      # polr's maximum and standard errors: under flat priors and 1,681
      # rows the posterior is close to normal around them (its mean differs
      # from the maximum by a small fraction of a standard deviation)
      pol <- MASS::polr(Sat ~ Infl + Type + Cont, weights = Freq, data = h,
                        Hess = TRUE)
      est <- c(coef(pol), pol$zeta)
      se <- sqrt(diag(vcov(pol)))
      sds <- apply(ours, 2, sd)
      expect_true(all(abs(colMeans(ours) - est) < 0.25 * se),
                  label = "posterior means near polr's estimates")
      expect_true(all(abs(sds / se - 1) < 0.1),
                  label = "posterior sds near polr's standard errors")
    }
  }
})
