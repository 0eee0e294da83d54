# Placeholder until the R interface lands: a normal mean with a normal prior.
library(tessel)
node <- function(x, distributed, ...) {
  attrs <- list(...)
  for (name in names(attrs)) attr(x, name) <- attrs[[name]]
  attr(x, "distributed") <- distributed
  attr(x, "env") <- globalenv()
  class(x) <- "mcmc.object"
  x
}
set.seed(42)
data <- rnorm(50, 3, 1)
y <- node(data + 0, "normal", mu = quote(m), tau = 1, observed = TRUE)
m <- node(0 + 0, "normal", mu = 0, tau = 0.01, observed = FALSE)
call <- quote(model(m, y))
attr(call, "env") <- globalenv()
trace <- .Call("runModel", call, 10000L, 1000L, 1000L, 5L, PACKAGE = "tessel")
post_tau <- 0.01 + length(data)
cat(sprintf("posterior mean of m: %.3f (exact %.3f)\n", mean(trace$m), sum(data) / post_tau))
cat(sprintf("posterior sd of m:   %.3f (exact %.3f)\n", sd(trace$m), sqrt(1 / post_tau)))
