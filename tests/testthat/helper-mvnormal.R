# Multivariate normal data for the tests of exact multivariate updates.

# n draws (rows) of a multivariate normal with mean mu and covariance S.
draw_mvnormal <- function(n, mu, S) {
  matrix(rnorm(n * length(mu)), n) %*% chol(S) + rep(mu, each = n)
}
