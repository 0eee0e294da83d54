# Fixtures for the R interface tests.

# A normal mean with known precision and its exact posterior.
local_normal_mean <- function(env = parent.frame(), n = 20, tau = 0.25) {
  set.seed(11)
  data <- rnorm(n, 3, 1 / sqrt(tau))
  prior_tau <- 1e-2
  assign("y_data", data, envir = env)
  assign("m", eval(quote(normal_node(0, mu = 0, tau = 1e-2)), env), envir = env)
  assign("y", eval(bquote(normal_node(y_data, mu = m, tau = .(tau),
                                      observed = TRUE)), env), envir = env)
  post_tau <- prior_tau + n * tau
  list(mean = tau * sum(data) / post_tau, sd = sqrt(1 / post_tau))
}

# The message of the condition that expr raises, with its class.
condition_of <- function(expr) {
  tryCatch({
    expr
    NULL
  }, error = function(e) e)
}

# Runs expr without the model checks' warnings, for fixtures whose free
# nodes are read by nothing on purpose.
without_model_warnings <- function(expr) {
  withCallingHandlers(expr, tessel_warning = function(w) {
    invokeRestart("muffleWarning")
  })
}
