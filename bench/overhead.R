# The fixed cost of whole small runs: tessel_glm() on the four one-line
# models of bench/formula.R (four chains of 2,000 after burn = 500,
# adapt = 500), a run of 4 chains x 1 iteration (what surrounds the
# sweeps) and bench/formula.R's time to the first result (one chain of
# 1,000), medians of `reps` runs each; then that first result in a fresh
# R session (the call that loads what the front end needs), median of 3.
#   R_LIBS=<lib> Rscript bench/overhead.R [reps] [out.rds]
suppressMessages(library(tessel))
args <- commandArgs(TRUE)
reps <- if (length(args) >= 1) as.integer(args[1]) else 10L
out <- if (length(args) >= 2) args[2] else NULL
data(sleepstudy, cbpp, package = "lme4")
models <- list(
  birthwt = list(formula = low ~ age + lwt + smoke + ht + ui,
                 data = MASS::birthwt, family = binomial()),
  Insurance = list(formula = Claims ~ District + Group + Age + offset(log(Holders)),
                   data = MASS::Insurance, family = poisson()),
  sleepstudy = list(formula = Reaction ~ Days + (Days | Subject),
                    data = sleepstudy, family = gaussian()),
  cbpp = list(formula = cbind(incidence, size - incidence) ~ period + (1 | herd),
              data = cbpp, family = binomial())
)
elapsed <- function(expr) {
  started <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - started
}
time_of <- function(m, chains, iterations, burn, adapt) {
  set.seed(1)
  elapsed(tessel_glm(m$formula, m$data, family = m$family, chains = chains,
                     iterations = iterations, burn = burn, adapt = adapt,
                     progress = FALSE))
}
# warm up: the first call loads the namespaces the front end reads
invisible(time_of(models$birthwt, 4, 1, 0, 0))
rows <- list()
for (name in names(models)) {
  m <- models[[name]]
  full <- replicate(reps, time_of(m, 4, 2000, 500, 500))
  tiny <- replicate(reps, time_of(m, 4, 1, 0, 0))
  first <- replicate(reps, time_of(m, 1, 1000, 200, 200))
  rows[[name]] <- data.frame(model = name, run = median(full),
                             tiny = median(tiny), first = median(first))
}
res <- do.call(rbind, rows)
rownames(res) <- NULL
cat(sprintf("%-11s %9s %9s %9s\n", "model", "run(ms)", "4x1(ms)", "first(ms)"))
for (i in seq_len(nrow(res))) {
  cat(sprintf("%-11s %9.1f %9.1f %9.1f\n", res$model[i], 1000 * res$run[i],
              1000 * res$tiny[i], 1000 * res$first[i]))
}
if (!is.null(out)) saveRDS(res, out)
# The first call of a new session, in a child process on the same library.
fresh <- vapply(names(models)[c(1, 3)], function(name) {
  code <- sprintf(paste0(
    "suppressMessages(library(tessel)); data(sleepstudy, package = 'lme4'); ",
    "m <- list(birthwt = list(low ~ age + lwt + smoke + ht + ui, MASS::birthwt, binomial()), ",
    "sleepstudy = list(Reaction ~ Days + (Days | Subject), sleepstudy, gaussian()))[['%s']]; ",
    "cat(system.time(tessel_glm(m[[1]], m[[2]], family = m[[3]], chains = 1, ",
    "iterations = 1000, burn = 200, adapt = 200, progress = FALSE))[['elapsed']])"), name)
  median(vapply(1:3, function(i) {
    as.numeric(system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                       stdout = TRUE))
  }, numeric(1)))
}, numeric(1))
for (name in names(fresh)) {
  cat(sprintf("%-11s first result in a fresh session %9.1f ms\n", name,
              1000 * fresh[[name]]))
}
