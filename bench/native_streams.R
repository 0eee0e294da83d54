# Seeded runs of the native entry points over every original node kind, saved
# so that two builds can be compared for identical traces, acceptance ratio,
# log-density and random stream:
#   R_LIBS=<lib A> Rscript bench/native_streams.R a.rds
#   R_LIBS=<lib B> Rscript bench/native_streams.R b.rds
#   Rscript bench/native_streams.R --compare a.rds b.rds
args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 3 && args[1] == "--compare") {
  a <- readRDS(args[2])
  b <- readRDS(args[3])
  for (name in names(a)) {
    cat(sprintf("%-12s identical: %s\n", name, identical(a[[name]], b[[name]])))
  }
  quit(status = if (identical(a, b)) 0 else 1)
}
stopifnot(length(args) == 1)
library(tessel)

node <- function(x, distributed, ...) {
  attrs <- list(...)
  for (name in names(attrs)) attr(x, name) <- attrs[[name]]
  if (!grepl("deterministic", distributed) && is.null(attrs$observed)) {
    attr(x, "observed") <- FALSE
  }
  attr(x, "distributed") <- distributed
  attr(x, "env") <- globalenv()
  class(x) <- "mcmc.object"
  x
}

set.seed(42)
n <- 40
X <- cbind(1, rnorm(n))
group <- rep(1:4, each = n / 4)
env <- globalenv()
assign("X", X, env)
assign("group", group, env)
assign("mu0", node(0.1, "normal", mu = 0, tau = 0.01), env)
assign("tau0", node(1.2, "gamma", alpha = 2, beta = 1), env)
assign("p0", node(0.4, "beta", alpha = 2, beta = 2), env)
assign("u0", node(0.3, "uniform", lower = -1, upper = 2), env)
assign("flip", node(c(0, 1, 1), "bernoulli", p = quote(p0)), env)
assign("b", node(c(0.2, -0.1), "normal", mu = 0, tau = 0.5), env)
assign("B", node(matrix(0.1, 4, 2), "normal", mu = 0, tau = 0.5), env)
assign("eta", node(matrix(0, n, 1), "linear.deterministic", X = quote(X),
                   b = quote(b)), env)
assign("pr", node(matrix(0.5, n, 1), "logistic.deterministic", X = quote(X),
                  b = quote(b)), env)
assign("gr", node(matrix(0, n, 1), "linear.grouped.deterministic",
                  X = quote(X), b = quote(B), group = quote(group)), env)
assign("shift", node(0, "deterministic", call = quote(deterministic_node(f, mu0, u0)),
                     update.method = function(a, b) a + b), env)
assign("y", node(rnorm(n), "normal", mu = quote(gr), tau = quote(tau0),
                 observed = TRUE), env)
assign("z", node(as.double(rbinom(n, 1, 0.5)), "bernoulli", p = quote(pr),
                 observed = TRUE), env)
assign("k", node(as.double(rbinom(n, 5, 0.4)), "binomial", n = 5, p = quote(p0),
                 observed = TRUE), env)
assign("w", node(rnorm(n, 0.3), "normal", mu = quote(shift), tau = 1,
                 observed = TRUE), env)
assign("e", node(rnorm(n), "normal", mu = quote(eta), tau = quote(tau0),
                 observed = TRUE), env)

call <- quote(model(mu0, tau0, p0, u0, flip, b, B, eta, pr, gr, shift, y, z,
                    k, w, e))
attr(call, "env") <- env
set.seed(7)
res <- .Call("runModel", call, 3000L, 500L, 400L, 3L, PACKAGE = "tessel")
out <- list(traces = res, seed_after_run = .Random.seed)
out$logp <- .Call("logp", get("y", env), env, PACKAGE = "tessel")
out$seed_after_logp <- .Random.seed
saveRDS(out, args[1])
cat("saved", args[1], "\n")
