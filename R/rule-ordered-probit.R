# Normal coefficients behind ordered probit data: an observed
# ordered_node(link = "probit") whose eta is linear_node(X, b) (with or
# without a fixed offset) or an expression affine in normal nodes with data
# coefficients (~ X %*% b + u[g]). Given one truncated-normal latent
# variable per (weighted) row, between the cutpoints of its category, they
# are Gaussian: exact draws. The cutpoints keep their own updates, which
# move them given the coefficients with the latents integrated out.
rule_ordered_probit <- list(
  name = "ordered_probit",
  description = "exact draws given truncated-normal latents between cutpoints",
  applies = function(ctx) {
    if (ctx$kind != "normal") return("it is not a normal node")
    mine <- ordered_probit_form(ctx)
    if (is.character(mine)) return(mine)
    exact_item(list(kind = "ordered_probit", children = mine$child,
                    sources = mine$sources,
                    output = as.integer(mine$map$output),
                    element = as.integer(mine$map$element),
                    coef = as.double(mine$map$coef),
                    constant = as.double(mine$constant),
                    categories = as.double(mine$y),
                    weights = as.double(mine$weights)), ctx)
  })

# How normal node j reaches ordered probit data: the child, the other free
# nodes eta reads (sources), the affine map of j's elements then theirs,
# the constant part of eta, the categories and whole-number weights; or
# why not.
ordered_probit_form <- function(ctx) {
  j <- ctx$j
  nodes <- ctx$nodes
  graph <- ctx$graph
  not_read <- "it is not read by one ordered probit node through its eta"
  d <- ctx$reach$descendants
  child <- setdiff(ctx$reach$blanket, j)
  if (length(d) != 1 || length(child) != 1) return(not_read)
  node <- nodes[[child]]
  if (node_kind(node) != "ordered") return(not_read)
  if (!identical(attr(node, "link", exact = TRUE), "probit")) {
    return("its ordered child's link is not probit")
  }
  link <- links_of(child, graph, c(j, d))
  if (nrow(link) != 1 || link$index != d || link$role != "eta" ||
      !link$plain) {
    return(not_read)
  }
  if (!is_observed(node) || anyNA(as.numeric(node))) {
    return("its ordered child is not data without missing values")
  }
  y <- as.numeric(node)
  n <- length(y)
  weights <- attr(node, "weights", exact = TRUE)
  if (is.null(weights)) weights <- rep(1, n)
  if (any(weights != round(weights)) || any(weights > 1e9)) {
    return("its ordered child's weights are not whole numbers")
  }
  form <- ordered_eta_form(j, d, n, nodes, graph, ctx$reach$descendants)
  if (is.character(form)) return(form)
  c(form, list(child = child, y = y, weights = as.double(weights)))
}

# eta = constant + A (j, sources) for predictor or expression node d with
# n rows: the map sorted by row, j's elements numbered first; or why not.
ordered_eta_form <- function(j, d, n, nodes, graph, descendants) {
  dnode <- nodes[[d]]
  kind <- node_kind(dnode)
  if (kind %in% c("linear.deterministic", "linear.offset.deterministic")) {
    X <- plain_predictor(d, j, nodes, graph, "linear.deterministic")
    constant <- 0
    if (is.null(X) &&
        identical(predictor_offset(d, j, nodes, graph, descendants,
                                   "linear.offset.deterministic"), "fixed")) {
      X <- design_of(dnode)
      constant <- as.double(eval(attr(dnode, "offset", exact = TRUE),
                                 attr(dnode, "env", exact = TRUE)))
    }
    if (is.null(X) || nrow(X) != n || ncol(X) != length(nodes[[j]])) {
      return("its eta is not a linear predictor over data in it alone")
    }
    map <- data.frame(output = rep(seq_len(n), each = ncol(X)),
                      element = rep(seq_len(ncol(X)), n),
                      coef = as.vector(t(X)))
    return(list(map = map, constant = rep_len(constant, n),
                sources = integer()))
  }
  if (!is_expression_node(dnode)) {
    return("its eta is neither a linear predictor nor an expression")
  }
  formula <- attr(dnode, "formula", exact = TRUE)
  tree <- tryCatch(compile_expression(formula[[2]], environment(formula),
                                      "ordered_probit"),
                   error = function(e) NULL)
  if (is.null(tree) || length(tree$value) != n) {
    return("its eta does not hold one value per data value")
  }
  from <- graph$parents[[d]]
  reads <- term_nodes(tree)
  index <- from$index[match(reads, from$role)]
  if (anyNA(index)) return("its eta reads what it does not name")
  forms <- list()
  for (r in seq_along(reads)) {
    k <- index[r]
    if (is_deterministic(nodes[[k]])) {
      return(sprintf("its eta reads deterministic node '%s'", reads[r]))
    }
    if (is_observed(nodes[[k]])) next
    form <- affine_result(term_affine(tree, reads[r]))
    if (!isTRUE(form$affine)) {
      return(sprintf("its eta is not affine in '%s' (%s)", reads[r],
                     form$reason))
    }
    forms[[as.character(k)]] <- form
  }
  if (!(as.character(j) %in% names(forms))) {
    return("its eta is not affine in it")
  }
  free <- as.integer(names(forms))
  free <- c(j, setdiff(free, j))
  # the value now less the free nodes' parts is the rest
  constant <- affine_rest(tree$value, n, forms, nodes)
  if (!all(is.finite(constant))) {
    return("the constant part of its eta is not finite")
  }
  shift <- cumsum(c(0, vapply(nodes[free], length, numeric(1))))
  map <- do.call(rbind, lapply(seq_along(free), function(m) {
    f <- forms[[as.character(free[m])]]
    data.frame(output = f$output, element = f$element + shift[m],
               coef = f$coef)
  }))
  map <- map[order(map$output, map$element), , drop = FALSE]
  list(map = map, constant = constant, sources = as.integer(free[-1]))
}
