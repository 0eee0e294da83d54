# Several normal nodes behind one exp() (or plogis()) moved as one block by
# the mode-fitted independence update, against each node's own update
# (the block limit set to 0), with JAGS (glm module) beside them: min ESS/s
# over the monitored parameters, whole runs, same data and priors.
#   R_LIBS=build/lib Rscript bench/count_blocks.R [iterations] [repeats]
suppressMessages(library(tessel))
root <- if (dir.exists("bench")) "." else ".."
source(file.path(root, "bench/compare/models.R"))
rjags::load.module("glm", quiet = TRUE)

args <- commandArgs(trailingOnly = TRUE)
iterations <- if (length(args) >= 1) as.integer(args[1]) else 5000
repeats <- if (length(args) >= 2) as.integer(args[2]) else 2

# limit 0: one update per node; else a block of up to limit elements
# whatever the rows per random effect.
with_limit <- function(limit, code) {
  ns <- asNamespace("tessel")
  old <- c(get("count_block_limit", envir = ns), get("count_block_rows", envir = ns))
  assignInNamespace("count_block_limit", limit, "tessel")
  assignInNamespace("count_block_rows", 0, "tessel")
  on.exit({
    assignInNamespace("count_block_limit", old[1], "tessel")
    assignInNamespace("count_block_rows", old[2], "tessel")
  })
  force(code)
}

# exp(b0 + b1 * x) with x far from zero: b0 and b1 strongly correlated.
bench_uncentred <- function(n = 200, seed = 9) {
  set.seed(seed)
  x <- rnorm(n, 10, 1)
  y <- rpois(n, exp(-2 + 0.25 * x))
  list(
    name = sprintf("Poisson, exp(b0 + b1 * x), x ~ N(10, 1) (%d rows)", n),
    params = c("b0", "b1"),
    tessel = function(sampler, iterations, ...) {
      b0 <- normal_node(0, mu = 0, tau = 0.01)
      b1 <- normal_node(0, mu = 0, tau = 0.01)
      lam <- deterministic_node(~ exp(b0 + b1 * x))
      yy <- poisson_node(y, lambda = lam, observed = TRUE)
      tessel_run(list(b0 = b0, b1 = b1, lam = lam, y = yy), sampler,
                 iterations, c("b0", "b1"), ...)
    },
    jags = list(
      code = "model {
        for (i in 1:n) { y[i] ~ dpois(exp(b0 + b1 * x[i])) }
        b0 ~ dnorm(0, 0.01)
        b1 ~ dnorm(0, 0.01)
      }",
      data = list(y = y, x = x, n = n),
      inits = list(b0 = 0, b1 = 0), monitor = c("b0", "b1")))
}

min_ess_s <- function(run, params) {
  draws <- run$draws[, params, drop = FALSE]
  min(coda::effectiveSize(coda::mcmc(draws))) / run$seconds
}

models <- if (nzchar(Sys.getenv("COUNT_BLOCK_SIZES"))) lapply(eval(parse(text = Sys.getenv("COUNT_BLOCK_SIZES"))), function(s) bench_poisson_re(groups = s[1], per = s[2])) else list(bench_uncentred(), bench_poisson_re(),
               bench_poisson_re(groups = 20, per = 25),
               bench_poisson_re(groups = 100, per = 5))
rows <- list()
for (r in seq_len(repeats)) {
  for (m in models) {
    block <- with_limit(1e6, m$tessel("auto", iterations))
    apart <- with_limit(0, m$tessel("auto", iterations))
    jags <- jags_run(m$jags, iterations)
    colnames(jags$draws) <- sub("^b\\[", "b[", colnames(jags$draws))
    rows[[length(rows) + 1]] <- data.frame(
      repeat_ = r, model = m$name,
      block = min_ess_s(block, m$params), apart = min_ess_s(apart, m$params),
      jags = min_ess_s(jags, m$params),
      block_s = block$seconds, apart_s = apart$seconds)
  }
}
table <- do.call(rbind, rows)
table$block_vs_apart <- table$block / table$apart
table$block_vs_jags <- table$block / table$jags
print(table, digits = 3, row.names = FALSE)
