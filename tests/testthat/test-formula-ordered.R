# tessel_glm()'s cumulative family: the housing regressions against JAGS
# under flat priors, two levels as the binary regression, the methods'
# shapes, and the refusals.

test_that("housing through tessel_glm agrees with JAGS under flat priors, logit and probit", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("rjags")
  h <- MASS::housing
  for (link in c("probit", "logit")) {
    set.seed(7)
    fit <- tessel_glm(Sat ~ Infl + Type + Cont, h, weights = Freq,
                      family = cumulative(link),
                      prior = tessel_prior(flat = TRUE), chains = 2,
                      iterations = 5000, progress = FALSE)
    expected <- if (link == "probit") "ordered_probit" else "slice"
    expect_identical(fit$updaters$update[fit$updaters$node == "beta"],
                     expected)
    ours <- cbind(fit$traces$beta, fit$traces$cutpoints)
    theirs <- housing_jags(link, 10000)
    expect_same_posterior(ours, theirs)
    expect_identical(names(fixef(fit)), colnames(model.matrix(~ Infl + Type + Cont, h))[-1])
  }
})

test_that("two levels are the binary regression, its cutpoint the intercept's negative", {
  set.seed(8)
  n <- 200
  d <- data.frame(x = rnorm(n))
  d$k <- rbinom(n, 1, pnorm(0.3 + 0.8 * d$x))
  d$o <- factor(d$k, levels = 0:1, ordered = TRUE)
  set.seed(9)
  ord <- tessel_glm(o ~ x, d, family = cumulative("probit"),
                    prior = tessel_prior(flat = TRUE), chains = 2,
                    iterations = 4000, progress = FALSE)
  bin <- tessel_glm(k ~ x, d, family = binomial("probit"),
                    prior = tessel_prior(flat = TRUE), chains = 2,
                    iterations = 4000, progress = FALSE)
  ours <- cbind(x = as.vector(ord$traces$beta),
                cut = as.vector(ord$traces$cutpoints))
  theirs <- cbind(x = bin$traces$beta[, 2], cut = -bin$traces$beta[, 1])
  expect_same_posterior(ours, theirs)
})

test_that("predictions are category probabilities, replicated data category codes, with group terms too", {
  set.seed(10)
  n <- 60L
  d <- data.frame(x = rnorm(n), g = factor(rep(letters[1:5], 12)))
  d$y <- cut(d$x + rnorm(5)[d$g] + rnorm(n), c(-Inf, -0.5, 0.5, Inf),
             labels = c("lo", "mid", "hi"), ordered_result = TRUE)
  fit <- tessel_glm(y ~ x + (1 | g), d, family = cumulative("probit"),
                    chains = 2, iterations = 300, burn = 100, adapt = 100,
                    progress = FALSE)
  expect_identical(fit$updaters$update[match(c("beta", "u_g"), fit$updaters$node)],
                   c("ordered_probit", "ordered_probit"))
  p <- predict(fit, type = "response")
  expect_identical(dim(p)[1], 3L * n)
  expect_identical(as.character(p$category[1:3]), c("lo", "mid", "hi"))
  expect_equal(as.vector(tapply(p$mean, p$row, sum)), rep(1, n))
  fresh <- predict(fit, newdata = data.frame(x = 0, g = "new"), type = "response")
  expect_identical(nrow(fresh), 3L)
  expect_identical(nrow(predict(fit)), n)
  yrep <- posterior_predict(fit)
  expect_identical(dim(yrep), c(600L, n))
  expect_true(all(yrep %in% 1:3))
  skip_if_not_installed("loo")
  expect_s3_class(suppressWarnings(loo::loo(fit)), "loo")
  expect_error(fitted(fit), "category's probability", fixed = TRUE)
})

test_that("the cumulative family refuses what it cannot fit", {
  d <- data.frame(x = 1:6, f = factor(c("a", "b", "c", "a", "b", "c")))
  d$o <- factor(d$f, ordered = TRUE)
  d$one <- factor(rep("a", 6), ordered = TRUE)
  d$empty <- factor(c("a", "c", "a", "c", "a", "c"), levels = c("a", "b", "c"),
                    ordered = TRUE)
  cases <- list(
    list(formula = f ~ x, why = "needs an ordered factor response"),
    list(formula = x ~ f, why = "needs an ordered factor response"),
    list(formula = one ~ x, why = "at least 2 levels"),
    list(formula = empty ~ x, why = "level 'b' of the response has no observations"),
    list(formula = o ~ x + offset(x), why = "takes no offset()"),
    list(formula = o ~ x, weights = c(1, 2), why = "one finite number of 0 or more per row"))
  for (case in cases) {
    expect_error(tessel_glm(case$formula, d, family = "ordered",
                            weights = case$weights, chains = 1),
                 case$why, fixed = TRUE, label = deparse(case$formula))
  }
  expect_error(tessel_glm(x ~ o, d, weights = rep(1, 6), chains = 1),
               "'weights' are taken by the cumulative family only", fixed = TRUE)
  expect_error(cumulative("cloglog"), "should be one of")
})
