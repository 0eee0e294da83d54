# The README's model: its posterior agrees with JAGS on the same data and
# priors, within Monte Carlo error.

test_that("the README regression agrees with JAGS", {
  skip_if_not_installed("rjags")
  speed <- cars$speed - mean(cars$speed)
  X <- cbind(1, speed)
  b <- normal_node(c(0, 0), mu = 0, tau = 1e-4)
  tau <- gamma_node(0.01, alpha = 0.01, beta = 0.01)
  mu <- linear_node(X, b)
  dist <- normal_node(cars$dist, mu = mu, tau = tau, observed = TRUE)
  set.seed(1)
  fit <- run_model(b, tau, mu, dist, iterations = 20000, burn = 2000,
                   adapt = 2000, thin = 10)
  ours <- summary(fit, nodes = c("b", "tau"))

  model <- "model {
    for (i in 1:N) { y[i] ~ dnorm(b[1] + b[2] * x[i], tau) }
    for (j in 1:2) { b[j] ~ dnorm(0, 1.0E-4) }
    tau ~ dgamma(0.01, 0.01)
  }"
  jags <- rjags::jags.model(textConnection(model),
                            data = list(y = cars$dist, x = speed, N = nrow(cars)),
                            inits = list(.RNG.name = "base::Mersenne-Twister",
                                         .RNG.seed = 1),
                            quiet = TRUE)
  update(jags, 1000, progress.bar = "none")
  draws <- rjags::coda.samples(jags, c("b", "tau"), 5000, progress.bar = "none")
  theirs <- summary(draws)$statistics[rownames(ours), ]
  tolerance <- 4 * sqrt(ours$mcse^2 + theirs[, "Time-series SE"]^2)
  expect_true(all(abs(ours$mean - theirs[, "Mean"]) < tolerance),
              info = paste(format(ours$mean), format(theirs[, "Mean"]),
                           collapse = "; "))
  # with vague priors the coefficients are lm's, up to the prior's pull on
  # the intercept (about 0.02 here) and Monte Carlo error
  ls_fit <- coef(lm(cars$dist ~ speed))
  expect_true(all(abs(ours$mean[1:2] - ls_fit) < 4 * ours$mcse[1:2] + 0.05))
})
