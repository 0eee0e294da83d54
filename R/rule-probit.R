# Normal coefficients behind a probit: binomial or Bernoulli data whose p is
# pnorm() of an expression affine in them with data coefficients
# (~ pnorm(X %*% b + u[g])). Given one truncated-normal latent variable per
# trial they are Gaussian, with a precision the data and the prior fix:
# exact draws. Nodes whose columns are correlated (b0 + b1 * x) are drawn
# in one block, as affine_block() decides for normal data.
rule_probit <- list(
  name = "probit",
  description = "exact draws given truncated-normal latent variables",
  applies = function(ctx) {
    if (ctx$kind != "normal") return("it is not a normal node")
    mine <- probit_form(ctx$j, ctx$nodes, ctx$graph, ctx$reach)
    if (is.character(mine)) return(mine)
    members <- probit_members(ctx, mine)
    if (ctx$j != members[1]) {
      return(exact_item(list(kind = "probit", form = "member",
                             leader = members[1]), ctx))
    }
    sources <- setdiff(mine$free, members)
    shift <- cumsum(c(0, vapply(ctx$nodes[c(members, sources)], length,
                                numeric(1))))
    parts <- lapply(seq_along(c(members, sources)), function(m) {
      f <- mine$forms[[as.character(c(members, sources)[m])]]
      data.frame(output = f$output, element = f$element + shift[m],
                 coef = f$coef)
    })
    map <- do.call(rbind, parts)
    map <- map[order(map$output, map$element), , drop = FALSE]
    item <- list(kind = "probit",
                 form = if (length(members) > 1) "block" else "single",
                 members = members, sources = sources,
                 children = mine$child, family = mine$family,
                 output = as.integer(map$output),
                 element = as.integer(map$element),
                 coef = as.double(map$coef), constant = mine$constant)
    item <- exact_item(item, ctx)
    if (length(members) > 1) {
      item$blanket <- sort(unique(unlist(lapply(members, function(k) {
        node_blanket(ctx$graph, ctx$nodes, k, ctx$det_order)$blanket
      }))))
    }
    item
  })

# How normal node j reaches probit data: the expression node d, its one
# binomial or Bernoulli child, the free nodes the inside of pnorm() reads
# (j first) with their affine forms, and the constant part of it (the
# inside less their parts, one value per row); or why not.
probit_form <- function(j, nodes, graph, reach) {
  not_read <- "it is not read by one binomial or Bernoulli node through pnorm() of an expression"
  d <- reach$descendants
  if (length(d) != 1 || !is_expression_node(nodes[[d]])) return(not_read)
  child <- setdiff(reach$blanket, j)
  if (length(child) != 1) return(not_read)
  family <- node_kind(nodes[[child]])
  if (!(family %in% c("binomial", "bernoulli"))) return(not_read)
  link <- links_of(child, graph, c(j, d))
  if (nrow(link) != 1 || link$index != d || link$role != "p" ||
      !link$plain) {
    return(not_read)
  }
  formula <- attr(nodes[[d]], "formula", exact = TRUE)
  env <- environment(formula)
  body <- formula[[2]]
  while (is.call(body) && identical(body[[1]], as.name("("))) body <- body[[2]]
  if (!is.call(body) || !identical(body[[1]], as.name("pnorm")) ||
      length(body) != 2) {
    return("its probability is not pnorm() of one expression")
  }
  inner <- body[[2]]
  tree <- tryCatch(compile_expression(inner, env, "probit"),
                   error = function(e) NULL)
  n <- length(nodes[[child]])
  if (is.null(tree) || length(tree$value) != n) {
    return("the inside of pnorm() does not hold one value per data value")
  }
  from <- graph$parents[[d]]
  reads <- term_nodes(tree)
  index <- from$index[match(reads, from$role)]
  if (anyNA(index)) return(not_read)
  forms <- list()
  for (r in seq_along(reads)) {
    k <- index[r]
    node <- nodes[[k]]
    if (is_deterministic(node)) {
      return(sprintf("the inside of pnorm() reads deterministic node '%s'",
                     reads[r]))
    }
    if (is_observed(node)) next
    form <- affine_result(term_affine(tree, reads[r]))
    if (!isTRUE(form$affine)) {
      return(sprintf("the inside of pnorm() is not affine in '%s' (%s)",
                     reads[r], form$reason))
    }
    forms[[as.character(k)]] <- form
  }
  if (!(as.character(j) %in% names(forms))) return(not_read)
  counts <- probit_counts(nodes[[child]], family)
  if (is.character(counts)) return(counts)
  # Affine in each free node with data coefficients, the inside is affine
  # in all of them together: its value now less their parts is the rest.
  constant <- affine_rest(tree$value, n, forms, nodes)
  if (!all(is.finite(constant))) {
    return("the constant part of the inside of pnorm() is not finite")
  }
  free <- as.integer(names(forms))
  list(d = d, child = child, family = family,
       free = c(j, setdiff(free, j)), forms = forms, constant = constant)
}

# An expression's value now less the parts of the free nodes it is affine
# in (forms by node index), one value per row of n: its constant part.
affine_rest <- function(value, n, forms, nodes) {
  constant <- rep_len(as.double(value), n)
  for (k in names(forms)) {
    f <- forms[[k]]
    part <- f$coef * as.double(nodes[[as.integer(k)]])[f$element]
    constant <- constant - as.vector(tapply(
      part, factor(f$output, levels = seq_len(n)), sum, default = 0))
  }
  constant
}

# NULL when a binomial or Bernoulli node holds observed counts within fixed
# whole numbers of trials; else why not.
probit_counts <- function(child, family) {
  if (!is_observed(child)) return("its binomial or Bernoulli child is not data")
  y <- as.numeric(child)
  n <- 1
  if (family == "binomial") {
    env <- attr(child, "env", exact = TRUE)
    expr <- attr(child, "n", exact = TRUE)
    if (length(named_nodes(expr, env)) > 0) {
      return("the trials of its binomial child are not data")
    }
    n <- tryCatch(as.numeric(eval(expr, env)), error = function(e) NULL)
  }
  if (!(length(n) %in% c(1, length(y))) || anyNA(n) || anyNA(y) ||
      any(n < 0 | n != round(n) | n > 1e9) ||
      any(y < 0 | y != round(y) | y > n)) {
    return("its data are not whole numbers of successes within their trials")
  }
  NULL
}

# The nodes drawn with node j: j alone, or, when other free normal nodes
# reach the same data through the same expression and their columns are
# correlated with j's, all of them (the first in the model leads).
probit_members <- function(ctx, mine) {
  j <- ctx$j
  if (j %in% ctx$pinned) return(j)
  members <- j
  for (k in setdiff(mine$free, j)) {
    node <- ctx$nodes[[k]]
    if (k %in% ctx$pinned || node_kind(node) != "normal") next
    reach <- node_blanket(ctx$graph, ctx$nodes, k, ctx$det_order)
    form <- probit_form(k, ctx$nodes, ctx$graph, reach)
    if (is.list(form) && form$d == mine$d) members <- c(members, k)
  }
  if (length(members) == 1) return(j)
  members <- sort(members)
  shift <- cumsum(c(0, vapply(ctx$nodes[members], length, numeric(1))))
  map <- do.call(rbind, lapply(seq_along(members), function(m) {
    f <- mine$forms[[as.character(members[m])]]
    data.frame(output = f$output, element = f$element + shift[m],
               coef = f$coef)
  }))
  map <- map[order(map$output, map$element), , drop = FALSE]
  member <- findInterval(map$element - 1, shift)
  if (!collinear_members(map, member)) return(j)
  members
}
