# A linear regression of stopping distance on speed (R's cars data):
# normal priors on the coefficients, a gamma prior on the precision and a
# normal likelihood whose mean is a linear predictor node. The posterior is
# printed beside lm()'s least-squares estimates.
library(tessel)
X <- cbind(1, cars$speed - mean(cars$speed))         # centred speed
b <- normal_node(c(0, 0), mu = 0, tau = 1e-4)          # coefficients
tau <- gamma_node(0.01, alpha = 0.01, beta = 0.01)     # precision, 1 / variance
mu <- linear_node(X, b)                                # X %*% b
dist <- normal_node(cars$dist, mu = mu, tau = tau, observed = TRUE)
set.seed(1)
fit <- run_model(b, tau, mu, dist, iterations = 20000, burn = 2000, adapt = 2000, thin = 10,
                 chains = 4)

post <- summary(fit, nodes = c("b", "tau"))
ls <- summary(lm(cars$dist ~ X[, 2]))
table <- data.frame(
  posterior_mean = post$mean,
  posterior_sd = post$sd,
  lm_estimate = c(ls$coefficients[, "Estimate"], 1 / ls$sigma^2),
  lm_se = c(ls$coefficients[, "Std. Error"], NA),
  row.names = c("intercept", "slope (ft per mph)", "precision")
)
print(post)
cat("\nbeside lm():\n")
print(noquote(apply(table, 2, formatC, digits = 4, format = "g")), right = TRUE)
