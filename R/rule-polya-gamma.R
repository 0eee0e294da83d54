# Logistic regression coefficients with a normal prior, behind a logistic
# predictor over data (with or without an offset): exact draws given
# Polya-Gamma latent variables.
rule_polya_gamma <- list(
  name = "polya_gamma",
  description = "exact draws given Polya-Gamma latent variables",
  applies = function(ctx) {
    if (ctx$kind != "normal") return("it is not a normal node")
    view <- child_view(ctx)
    children <- view$children
    if (length(children) != 1 ||
        !(view$kinds %in% c("binomial", "bernoulli")) || !view$through("p")) {
      return("it is not read by one binomial or Bernoulli node through a logistic predictor")
    }
    d <- view$links[[1]]$index[1]
    X <- plain_predictor(d, ctx$j, ctx$nodes, ctx$graph,
                         "logistic.deterministic")
    offset <- NULL
    if (is.null(X)) {
      offset <- predictor_offset(d, ctx$j, ctx$nodes, ctx$graph,
                                 ctx$reach$descendants,
                                 "logistic.offset.deterministic")
      if (!is.null(offset)) X <- design_of(ctx$nodes[[d]])
    }
    if (is.null(X) || !is.null(dim(ctx$node)) || length(ctx$node) != ncol(X) ||
        length(ctx$nodes[[children]]) != nrow(X)) {
      return("it is not read by one binomial or Bernoulli node through a logistic predictor over data")
    }
    item <- list(kind = "polya_gamma", children = children, predictor = d,
                 family = view$kinds)
    item$offset <- offset
    exact_item(item, ctx)
  })
