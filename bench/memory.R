# Peak resident memory of long runs against the size of the traces they
# return. Each case runs in its own R process under /usr/bin/time -v; the
# baseline is the same script recording one draw. Set TESSEL_BENCH_BEFORE_LIB
# to a library holding another build of tessel to measure it side by side.
#   Rscript bench/memory.R
cases <- list(
  list(label = "vector of 10, 1e6 draws", setup = "x <- normal_node(numeric(10), mu = 0, tau = 1)",
       draws = 1e6, cells = 10),
  list(label = "scalar, 1e7 draws", setup = "x <- normal_node(0, mu = 0, tau = 1)",
       draws = 1e7, cells = 1),
  list(label = "30 x 2 matrix, 2e5 draws", setup = "x <- normal_node(matrix(0, 30, 2), mu = 0, tau = 1)",
       draws = 2e5, cells = 60)
)

peak_mb <- function(lib, setup, iterations, sampler) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "suppressMessages(library(tessel))",
    "set.seed(1)",
    setup,
    sprintf("fit <- suppressWarnings(run_model(x, iterations = %.0f, burn = 0, adapt = 0, progress = FALSE, sampler = '%s'))",
            iterations, sampler),
    "invisible(fit)"
  ), script)
  env <- c(sprintf("R_LIBS=%s", lib))
  out <- suppressWarnings(system2("/usr/bin/time",
    c("-v", file.path(R.home("bin"), "Rscript"), "--vanilla", script),
    stdout = TRUE, stderr = TRUE, env = env))
  line <- grep("Maximum resident set size", out, value = TRUE)
  if (length(line) == 0) stop(paste(out, collapse = "\n"))
  as.numeric(sub(".*: *", "", line)) / 1024
}

libs <- c(current = Sys.getenv("R_LIBS", .libPaths()[1]))
before <- Sys.getenv("TESSEL_BENCH_BEFORE_LIB")
if (nzchar(before)) libs <- c(before = before, libs)

cat(sprintf("%-26s %-8s %-7s %10s %10s %10s %8s\n", "case", "build",
            "sampler", "traces MB", "base MB", "peak MB", "ratio"))
for (case in cases) {
  traces <- case$draws * case$cells * 8 / 2^20
  for (build in names(libs)) {
    for (sampler in c("joint", "auto")) {
      base <- peak_mb(libs[[build]], case$setup, 1, sampler)
      peak <- peak_mb(libs[[build]], case$setup, case$draws, sampler)
      cat(sprintf("%-26s %-8s %-7s %10.1f %10.1f %10.1f %8.2f\n", case$label,
                  build, sampler, traces, base, peak, (peak - base) / traces))
    }
  }
}
cat("ratio = (peak - base) / traces; target <= 1.5\n")
