# The cost of finding the model graph (the library's binding plus the walk
# of R functions) and of the first sweeps' check of R-function nodes, for
# models with k free nodes each read by an R-function node.
#   Rscript bench/graph.R        (after the package is installed)
library(tessel)

time_of <- function(expr, times = 20) {
  expr <- substitute(expr)
  env <- parent.frame()
  elapsed <- replicate(times, system.time(eval(expr, env))[["elapsed"]])
  stats::median(elapsed)
}

cat(sprintf("%4s %16s %22s %22s\n", "k", "graph (ms)", "20 sweeps (ms)",
            "20 + 1000 sweeps (ms)"))
for (k in c(5, 20, 50)) {
  set.seed(1)
  nodes <- list()
  for (i in seq_len(k)) {
    # each triple in an environment of its own, so each d reads its own a
    env <- new.env()
    local(envir = env, {
      a <- normal_node(0, mu = 0, tau = 1)
      d <- deterministic_node(function(a) a + 1, a)
      y <- normal_node(rnorm(10), mu = d, tau = 1, observed = TRUE)
    })
    a <- env$a
    d <- env$d
    y <- env$y
    nodes[[paste0("a", i)]] <- a
    nodes[[paste0("d", i)]] <- d
    nodes[[paste0("y", i)]] <- y
  }
  graph <- time_of(tessel:::model_graph(nodes))
  short <- time_of(run_model(nodes, iterations = 20, burn = 0, adapt = 0,
                             progress = FALSE), times = 5)
  long <- time_of(run_model(nodes, iterations = 1020, burn = 0, adapt = 0,
                            progress = FALSE), times = 5)
  cat(sprintf("%4d %16.1f %22.1f %22.1f\n", k, 1000 * graph, 1000 * short,
              1000 * long))
}
