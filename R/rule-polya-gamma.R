# Logistic regression coefficients with a normal prior, behind a logistic
# predictor over data (with or without an offset) or an expression
# plogis(...) affine in normal nodes (X %*% b + u[herd], b0 + b1 * x):
# exact draws given Polya-Gamma latent variables.
rule_polya_gamma <- list(
  name = "polya_gamma",
  description = "exact draws given Polya-Gamma latent variables",
  applies = function(ctx) {
    if (ctx$kind != "normal") return("it is not a normal node")
    view <- child_view(ctx)
    children <- view$children
    affine <- logit_affine_update(ctx)
    if (!is.null(affine)) {
      return(block_item(affine, ctx))
    }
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

# Normal node j whose one child, binomial or Bernoulli, reads as its p an
# expression plogis(eta) with eta affine in free normal nodes over data
# (and nothing else that moves): one update draws the latent variables once
# and then every node eta reads, the first of them in the plan leading.
# All of them are drawn as one Gaussian block, or, past 48 elements, nodes
# of several elements of which each row reads at most one (random effects
# u[g]) element by element and the others (coefficients) as one block.
# NULL unless so.
logit_affine_update <- function(ctx) {
  block <- affine_link_block(ctx, "plogis",
                             c(binomial = "p", bernoulli = "p"),
                             "polya_gamma")
  if (is.null(block) || identical(block$form, "member")) return(block)
  # Up to 48 elements in all, one block of every member costs little beside
  # the latent draws and mixes far better than random effects drawn apart
  # from the intercept they are confounded with (cbpp, 4 coefficients and
  # 15 herd effects: 0.39 effective draws per draw of the coefficients
  # against 0.09, bench/bench_logit_latent.cpp).
  forms <- block$forms
  elementwise <- vapply(seq_along(block$members), function(m) {
    block$sizes[m] > 1 && !anyDuplicated(forms[[m]]$output)
  }, logical(1)) & sum(block$sizes) > 48
  map <- block$map
  list(kind = "polya_gamma", form = "affine", children = block$child,
       predictor = block$predictor, family = block$family,
       members = block$members,
       elementwise = as.integer(elementwise),
       output = as.integer(map$output), element = as.integer(map$element),
       coef = as.double(map$coef), constant = block$constant,
       block_blanket = block$blanket,
       block_descendants = block$descendants)
}

# Normal node j whose one child, of a family in `roles` (family = the
# parameter it reads), reads there an expression op(eta) with eta affine in
# free normal nodes over data and nothing else that moves: every node eta
# reads is a member of one update, the first of them in the plan leading
# (or j, if its update was named). NULL unless so; for a member that does
# not lead, list(kind, form = "member", leader); for the leader, its child,
# predictor and family, the members (leader first) with their sizes and
# affine forms, the map over their elements (numbered one member after the
# other) as (output, element, coef) rows by row, the constant (eta with
# every member at zero), and the blanket and descendants of the block.
# With whole = TRUE a member that does not lead gets all of that too, and
# its leader.
affine_link_block <- function(ctx, op, roles, kind, whole = FALSE) {
  j <- ctx$j
  nodes <- ctx$nodes
  graph <- ctx$graph
  d <- ctx$reach$descendants
  if (ctx$kind != "normal" || length(d) != 1 ||
      !is_expression_node(nodes[[d]])) {
    return(NULL)
  }
  child <- setdiff(ctx$reach$blanket, j)
  if (length(child) != 1) return(NULL)
  family <- node_kind(nodes[[child]])
  if (!(family %in% names(roles))) return(NULL)
  link <- links_of(child, graph, c(j, d))
  if (nrow(link) != 1 || link$index != d || link$role != roles[[family]] ||
      !link$plain) {
    return(NULL)
  }
  formula <- attr(nodes[[d]], "formula", exact = TRUE)
  tree <- tryCatch(compile_expression(formula[[2]], environment(formula),
                                      kind),
                   error = function(e) NULL)
  if (is.null(tree) || tree$type != "op" || tree$op != op) return(NULL)
  inner <- tree$args[[1]]
  size <- length(tree$value)
  if (length(inner$value) != size || length(nodes[[child]]) != size) {
    return(NULL)
  }
  # every node the expression reads is a member: a free normal node read
  # plainly, whose only child is this one, no other's update by name
  parents <- graph$parents[[d]]
  reads <- term_nodes(inner)
  if (!all(parents$plain) || !setequal(parents$role, reads)) return(NULL)
  members <- parents$index[match(reads, parents$role)]
  if (!(j %in% members)) return(NULL)
  reaches <- list()
  forms <- list()
  reported <- integer()
  for (m in seq_along(members)) {
    k <- members[m]
    node <- nodes[[k]]
    if (node_kind(node) != "normal" || is_deterministic(node) ||
        is_observed(node) || (k != j && k %in% ctx$pinned)) {
      return(NULL)
    }
    # what the densities see; a node that only reports the member (its
    # value on another scale) is recomputed with the others
    full <- node_blanket(graph, nodes, k, ctx$det_order)
    reach <- live_reach(graph, nodes, full)
    reported <- c(reported, full$descendants)
    if (!identical(as.integer(reach$descendants), as.integer(d)) ||
        !identical(as.integer(setdiff(reach$blanket, k)), as.integer(child))) {
      return(NULL)
    }
    form <- logit_affine_form(term_affine(inner, reads[m]))
    if (!isTRUE(form$affine) || length(form$output) == 0) return(NULL)
    reaches[[m]] <- reach
    forms[[m]] <- form
  }
  order <- order(members)
  members <- members[order]
  reads <- reads[order]
  forms <- forms[order]
  leader <- if (j %in% ctx$pinned) j else members[1]
  if (j != leader && !whole) {
    return(list(kind = kind, form = "member", leader = leader))
  }
  first <- match(leader, members)
  keep <- c(first, setdiff(seq_along(members), first))
  members <- members[keep]
  reads <- reads[keep]
  forms <- forms[keep]
  # the expression with every member at zero: what the data add
  env <- new.env(parent = environment(formula))
  values <- list()
  for (m in seq_along(members)) {
    value <- unclass_node(nodes[[members[m]]])
    values[[m]] <- as.double(value)
    value[] <- 0
    assign(reads[m], value, envir = env)
  }
  constant <- tryCatch(as.double(eval(inner$expr, env)),
                       error = function(e) NULL)
  if (is.null(constant) || !(length(constant) %in% c(1, size)) ||
      !all(is.finite(constant))) {
    return(NULL)
  }
  constant <- rep_len(constant, size)
  # one map over the members' elements, one after the other, by row
  shift <- cumsum(c(0, lengths(values)))
  map <- do.call(rbind, lapply(seq_along(members), function(m) {
    data.frame(output = forms[[m]]$output,
               element = forms[[m]]$element + shift[m],
               coef = forms[[m]]$coef)
  }))
  map <- map[order(map$output, map$element), , drop = FALSE]
  # the data's part and the members' parts must give the expression as it is
  theta <- unlist(values)
  eta <- constant
  sums <- rowsum(map$coef * theta[map$element], map$output)
  at <- as.integer(rownames(sums))
  eta[at] <- eta[at] + sums[, 1]
  now <- as.double(inner$value)
  if (any(abs(eta - now) > 1e-8 * (1 + abs(now)))) return(NULL)
  blanket <- sort(unique(unlist(lapply(reaches, `[[`, "blanket"))))
  list(child = child, predictor = d, family = family,
       members = as.integer(members), sizes = lengths(values),
       forms = forms, map = map, constant = constant, blanket = blanket,
       descendants = ctx$det_order[ctx$det_order %in% reported],
       leader = leader)
}

# affine_result() for forms whose (output, element) pairs are all distinct,
# as X %*% b gives them, without its text keys (a second for 10^4 x 20);
# others go through it.
logit_affine_form <- function(form) {
  if (!is.null(form$reason) || nrow(form$coef) == 0) {
    return(affine_result(form))
  }
  coef <- form$coef
  key <- (coef[, 1] - 1) * max(coef[, 2]) + coef[, 2]
  if (anyDuplicated(key)) return(affine_result(form))
  o <- order(key)
  list(affine = TRUE, output = as.integer(coef[o, 1]),
       element = as.integer(coef[o, 2]), coef = as.double(coef[o, 3]),
       rest = form$rest)
}
