# The formula front end: the nodes it builds, its posteriors against exact
# answers and JAGS, its methods and its refusals.

quiet_glm <- function(...) suppressWarnings(tessel_glm(..., progress = FALSE))

# JAGS's posterior means of a model, four chains.
jags_means <- function(model, data, params, n = 5000) {
  rjags::load.module("glm", quiet = TRUE)
  inits <- lapply(1:4, function(k) list(.RNG.name = "base::Mersenne-Twister",
                                         .RNG.seed = k))
  m <- rjags::jags.model(textConnection(model), data = data, inits = inits,
                         n.chains = 4, quiet = TRUE)
  update(m, 1000, progress.bar = "none")
  draws <- rjags::coda.samples(m, params, n, progress.bar = "none")
  list(mean = colMeans(as.matrix(draws)), mcse = summary(draws)$statistics[, "Time-series SE"])
}

# Posterior means of the same quantities from tessel and JAGS agree within
# 4 combined Monte Carlo standard errors.
expect_agree <- function(draws, jags, names) {
  ess <- coda::effectiveSize(draws)
  mcse <- apply(draws, 2, sd) / sqrt(ess)
  diff <- abs(colMeans(draws) - jags$mean[names])
  bound <- 4 * sqrt(mcse^2 + jags$mcse[names]^2)
  expect_true(all(diff < bound),
              label = paste(names, signif(diff, 3), "vs", signif(bound, 3),
                            collapse = "; "))
}

test_that("the nodes a formula builds are the ones a user would write", {
  set.seed(3)
  fit <- quiet_glm(dist ~ speed, data = cars, chains = 1, iterations = 500,
                   burn = 100, adapt = 100)
  nodes <- fit$model$nodes
  expect_setequal(names(nodes), c("b", "beta", "eta", "tau", "y"))
  expect_identical(as.numeric(nodes$y), as.numeric(cars$dist))
  # the coefficients on the user's scale are the centred ones moved back
  b <- fit$traces$beta
  expect_equal(fit$model$centre, c(0, mean(cars$speed)))
  expect_identical(fit$updaters$update[fit$updaters$node == "b"],
                   "conjugate_normal")
  # a node-built model with the same nodes gives the same draws
  X <- cbind(1, cars$speed - mean(cars$speed))
  to_user <- diag(2)
  to_user[1, 2] <- -mean(cars$speed)
  sy <- sd(cars$dist)
  b0 <- normal_node(c(mean(cars$dist), 0), mu = c(mean(cars$dist), 0),
                    tau = 1 / c(2.5 * sy, 2.5 * sy / sd(cars$speed))^2)
  beta0 <- deterministic_node(~ c(to_user %*% b0))
  eta0 <- linear_node(X, b0)
  tau0 <- gamma_node(1 / sy^2, alpha = 1, beta = sy^2)
  y0 <- normal_node(cars$dist, mu = eta0, tau = tau0, observed = TRUE)
  set.seed(3)
  hand <- run_model(b = b0, beta = beta0, eta = eta0, tau = tau0, y = y0,
                    iterations = 500, burn = 100, adapt = 100,
                    monitor = c("beta", "tau"))
  expect_equal(hand$traces$beta, fit$traces$beta)
  expect_equal(hand$traces$tau, fit$traces$tau)
})

test_that("flat priors give least squares and lmer's fixed effects", {
  set.seed(4)
  fit <- quiet_glm(dist ~ speed, data = cars, prior = tessel_prior(flat = TRUE))
  ols <- coef(lm(dist ~ speed, data = cars))
  for (k in 1:2) {
    expect_within_mcse(fit$traces$beta[, k], ols[[k]], label = names(ols)[k])
  }
  skip_if_not_installed("lme4")
  data(sleepstudy, package = "lme4")
  fit <- quiet_glm(Reaction ~ Days + (1 | Subject), sleepstudy,
                   prior = tessel_prior(flat = TRUE))
  # a balanced design: the fixed effects' posterior mean given the variances
  # is least squares, whatever the variances
  target <- lme4::fixef(lme4::lmer(Reaction ~ Days + (1 | Subject), sleepstudy))
  for (k in 1:2) {
    expect_within_mcse(fit$traces$beta[, k], target[[k]],
                       label = names(target)[k])
  }
  expect_true(all(fit$updaters$update %in%
                    c("conjugate_normal", "conjugate_gamma")))
})

test_that("each family's posterior agrees with JAGS under the same priors", {
  skip_if_not_installed("rjags")
  skip_if_not_installed("MASS")
  cases <- list(
    list(formula = low ~ age + lwt, data = MASS::birthwt,
         family = binomial(), jags = "dbern(ilogit(eta[i]))"),
    list(formula = low ~ age + lwt, data = MASS::birthwt,
         family = binomial("probit"), jags = "dbern(phi(eta[i]))"),
    list(formula = Claims ~ District + Age + offset(log(Holders)),
         data = MASS::Insurance, family = poisson(),
         jags = "dpois(exp(eta[i]))"),
    list(formula = Days ~ Sex + Age, data = MASS::quine,
         family = negative_binomial(),
         jags = "dnegbin(size / (size + exp(eta[i])), size)")
  )
  for (case in cases) {
    set.seed(5)
    data <- case$data
    fit <- quiet_glm(case$formula, data, family = case$family,
                     iterations = 3000)
    X <- fit$model$X
    priors <- fit$model$priors
    offset <- fit$model$offset
    if (length(offset) == 0) offset <- numeric(nrow(X))
    size <- if (case$family$family == "negbin") {
      "size ~ dgamma(1, 1)"
    } else ""
    model <- sprintf("model {
      for (j in 1:P) { beta[j] ~ dnorm(m[j], t[j]) }
      %s
      for (i in 1:N) {
        eta[i] <- inprod(X[i, ], beta) + off[i]
        y[i] ~ %s
      }
    }", size, case$jags)
    # the priors are on the coefficients of the centred predictors, so
    # JAGS samples those, and tessel's are moved back to compare
    jags <- jags_means(model,
                       list(X = sweep(X, 2, fit$model$centre),
                            y = fit$model$response$y, off = offset,
                            N = nrow(X), P = ncol(X), m = priors$mean,
                            t = 1 / priors$sd^2),
                       "beta")
    centred <- fit$traces$beta %*% t(solve(fit$model$to_user))
    names <- paste0("beta[", seq_len(ncol(X)), "]")
    colnames(centred) <- names
    expect_agree(centred, jags, names)
  }
})

test_that("predictions, replicated data and the log-likelihood read the draws", {
  skip_if_not_installed("lme4")
  data(sleepstudy, package = "lme4")
  set.seed(6)
  fit <- quiet_glm(Reaction ~ Days + (1 | Subject), sleepstudy,
                   iterations = 1000, log_lik = TRUE)
  S <- 4000
  # fitted() is the mean of the draws of the mean at the data
  fixed_part <- fit$traces$beta %*% t(cbind(1, sleepstudy$Days))
  # the group intercepts are centred on the fixed intercept: their
  # deviations enter the mean
  expect_true(fit$model$groups[[1]]$centred)
  m <- fit$traces$m_Subject
  u <- fit$traces$u_Subject[, as.integer(sleepstudy$Subject)] - m
  expect_equal(fitted(fit), colMeans(fixed_part + u))
  expect_equal(residuals(fit), sleepstudy$Reaction - fitted(fit))
  new <- data.frame(Days = c(0, 5, 5), Subject = c("308", "308", "none"))
  p <- predict(fit, new)
  expect_named(p, c("mean", "sd", "2.5%", "97.5%"))
  expect_equal(p$mean[1:2],
               colMeans(fit$traces$beta %*% t(cbind(1, c(0, 5))) +
                          fit$traces$u_Subject[, 1] - m))
  # a level not in the data: the population's spread is added
  no_groups <- predict(fit, new, re.form = NA)
  expect_equal(no_groups$mean, colMeans(fit$traces$beta %*%
                                          t(cbind(1, new$Days))))
  expect_gt(p$sd[3], 2 * no_groups$sd[3])
  expect_lt(abs(p$mean[3] - no_groups$mean[3]), 4 * p$sd[3] / sqrt(S))
  yrep <- posterior_predict(fit)
  expect_identical(dim(yrep), c(4000L, nrow(sleepstudy)))
  expect_identical(dim(posterior_predict(fit, new)), c(4000L, 3L))
  # the front end's log-likelihood is the library's own
  ll <- glm_log_lik(fit)
  expect_equal(ll, matrix(fit$log_lik, dim(ll)), ignore_attr = TRUE)
})

test_that("the log-likelihood of every family is the library's own", {
  skip_if_not_installed("MASS")
  cases <- list(
    list(cbind(ncases, ncontrols) ~ agegp, esoph, binomial()),
    list(low ~ age, MASS::birthwt, binomial("probit")),
    list(Claims ~ Group + offset(log(Holders)), MASS::Insurance, poisson()),
    list(Days ~ Sex, MASS::quine, negative_binomial())
  )
  for (case in cases) {
    data <- case[[2]]
    set.seed(7)
    fit <- quiet_glm(case[[1]], data, family = case[[3]], chains = 2,
                     iterations = 200, burn = 100, adapt = 100, log_lik = TRUE)
    ll <- glm_log_lik(fit)
    expect_equal(ll, matrix(fit$log_lik, dim(ll)), ignore_attr = TRUE,
                 tolerance = 1e-10, label = case[[3]]$family)
  }
})

test_that("the posterior predictive of a normal mean is its Student t", {
  set.seed(8)
  y <- rnorm(30, 10, 2)
  fit <- quiet_glm(y ~ 1, data.frame(y = y), prior = tessel_prior(
    flat = TRUE, precision = c(2, 3)), iterations = 5000)
  yrep <- posterior_predict(fit, data.frame(x = 1))[, 1]
  n <- length(y)
  shape <- 2 + (n - 1) / 2
  rate <- 3 + sum((y - mean(y))^2) / 2
  df <- 2 * shape
  scale2 <- rate / shape * (1 + 1 / n)
  expect_moments(yrep, mean(y), scale2 * df / (df - 2), label = "predictive")
})

test_that("group terms give the nodes and summaries of lme4's forms", {
  skip_if_not_installed("lme4")
  data(sleepstudy, package = "lme4")
  fit <- quiet_glm(Reaction ~ Days + (Days | Subject), sleepstudy, chains = 2,
                   iterations = 200, burn = 100, adapt = 100)
  expect_true(all(c("B_Subject", "Omega_Subject") %in% names(fit$model$nodes)))
  expect_identical(dim(fit$model$nodes$B_Subject), c(18L, 2L))
  r <- ranef(fit)
  expect_named(r, "Subject")
  expect_identical(dim(r$Subject), c(18L, 2L))
  expect_equal(coef(fit)$Subject$Days, fixef(fit)[["Days"]] + r$Subject$Days)
  vc <- VarCorr(fit)
  expect_identical(dim(vc[["Days | Subject"]]$covariance), c(2L, 2L))
  expect_output(print(vc), "Subject")
  independent <- quiet_glm(Reaction ~ Days + (Days || Subject), sleepstudy,
                           chains = 2, iterations = 200, burn = 100,
                           adapt = 100)
  expect_true(all(c("u_Subject_Intercept", "u_Subject_Days",
                    "tau_Subject_Intercept", "tau_Subject_Days") %in%
                    names(independent$model$nodes)))
  expect_identical(dim(ranef(independent)$Subject), c(18L, 2L))
  expect_output(suppressWarnings(print(independent)), "priors:")
  expect_identical(nobs(independent), 180L)
  expect_identical(formula(independent), Reaction ~ Days + (Days || Subject))
})

test_that("nested and crossed group terms give one effect per level", {
  skip_if_not_installed("lme4")
  data(Penicillin, Pastes, package = "lme4")
  set.seed(11)
  crossed <- quiet_glm(diameter ~ 1 + (1 | plate) + (1 | sample), Penicillin,
                       prior = tessel_prior(flat = TRUE))
  expect_identical(length(crossed$model$nodes$u_plate), 24L)
  expect_identical(length(crossed$model$nodes$u_sample), 6L)
  # balanced and crossed: the intercept's posterior mean is the grand mean
  expect_within_mcse(crossed$traces$beta, mean(Penicillin$diameter))
  nested <- quiet_glm(strength ~ 1 + (1 | batch/cask), Pastes, chains = 2,
                      iterations = 300, burn = 100, adapt = 100)
  cask <- nested$model$groups[[which(vapply(nested$model$groups, `[[`, "",
                                            "group") == "cask:batch")]]
  expect_identical(length(cask$levels), 30L)
  expect_identical(names(ranef(nested)), c("cask:batch", "batch"))
  expect_true(all(nested$updaters$update %in%
                    c("conjugate_normal", "conjugate_gamma")))
})

test_that("what the front end cannot express is refused in words", {
  bad <- data.frame(y = c(1, 2, 3, 4), x = c(1, NA, 3, NA), g = factor(1:4))
  cases <- list(
    list(quote(tessel_glm(y ~ x, bad)), "'x' has missing values \\(rows 2, 4\\)"),
    list(quote(tessel_glm(y ~ s(x), bad)), "s\\(\\) is not available"),
    list(quote(tessel_glm(y ~ 1, bad, family = Gamma())),
         "the family 'Gamma' is not available"),
    list(quote(tessel_glm(y ~ 1, bad, family = poisson("identity"))),
         "takes the 'log' link"),
    list(quote(tessel_glm(y ~ 1, bad, family = binomial())),
         "0/1 or counts of successes"),
    list(quote(tessel_glm(y ~ 1, bad, prior = list())),
         "must come from tessel_prior"),
    list(quote(tessel_glm(~ x, bad)), "two-sided formula")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "tessel_error")
  }
})

test_that("missing responses leave the posterior of the observed ones", {
  skip_if_not_installed("lme4")
  data(sleepstudy, package = "lme4")
  set.seed(12)
  holes <- sleepstudy
  gone <- sample(nrow(holes), 15)
  holes$Reaction[gone] <- NA
  imputed <- quiet_glm(Reaction ~ Days + (Days | Subject), holes)
  complete <- quiet_glm(Reaction ~ Days + (Days | Subject), holes[-gone, ])
  # the group effects and the precisions keep their exact updates with the
  # data completed at every sweep
  expect_true(all(imputed$updaters$update %in%
                    c("conjugate_normal", "conjugate_mvnormal",
                      "conjugate_wishart", "conjugate_gamma", "impute")))
  a <- cbind(imputed$traces$beta, imputed$traces$tau)
  b <- cbind(complete$traces$beta, complete$traces$tau)
  se <- function(d) apply(d, 2, sd) / sqrt(coda::effectiveSize(d))
  expect_true(all(abs(colMeans(a) - colMeans(b)) < 4 * sqrt(se(a)^2 + se(b)^2)))
  expect_identical(dim(glm_log_lik(imputed)), c(8000L, nrow(holes) - 15L))
})
