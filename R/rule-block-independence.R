# Coefficients behind a log link over count data: a block walk, then
# independence proposals from the Gaussian fitted to the adaptation.
rule_block_independence <- list(
  name = "block_independence",
  description = "adaptive block walk, then independence proposals from the fitted posterior",
  applies = function(ctx) {
    why <- continuous_refusal(ctx)
    if (!is.null(why)) return(why)
    if (!ctx$scalar && !is.null(ctx$structure())) {
      return("its elements are conditionally independent")
    }
    found <- regression_block(ctx$j, ctx$nodes, ctx$graph, ctx$reach,
                              ctx$base)
    if (is.null(found)) {
      return("it is not a coefficient vector behind a log link over count data")
    }
    found$block_independence
  })
