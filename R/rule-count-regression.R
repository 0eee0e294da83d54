# Coefficients of a Poisson or negative binomial regression with a log
# link, a normal prior and data counts: independence proposals from a
# multivariate t at the conditional mode, fitted by Newton's method (and
# again whenever the prior, offset or size it is conditioned on moves).

# The parameter through which each count family reads its mean.
count_roles <- c(poisson = "lambda", negbin.mean = "mu")

# The most elements a block of several nodes behind one exp() may hold,
# and the fewest rows per element of a member each row reads one element
# of (random effects u[g]): past either, each node keeps an update of its
# own. Measured (bench/count_blocks.R, min ESS/s against one update per
# node): b0 + b1 * x uncentred, over 1000 times better; random intercepts
# with 25 rows a group (20 or 40 groups), 2 to 8 times better; with 5 or
# 10 rows a group (10 to 50 groups), 0.15 to 0.65 times: there the t fitted
# to some dozens of elements is accepted too rarely, and the fit follows
# the effects' precision at every sweep. Where a member's prior moves, the
# block takes elliptical slice steps about an anchored fit (see
# rule-logistic-block.R) whatever the rows per effect: through tessel_glm(),
# Poisson random intercepts of 20 groups with 25, 10 and 5 rows gave 14,
# 64 and 13 times the coefficients' min ESS/s of the refitted block (25)
# and of one update per node (10, 5).
count_block_limit <- 48
count_block_rows <- 20

rule_count_regression <- list(
  name = "count_regression",
  description = sprintf("independence proposals from a t fitted at the conditional mode (the normal nodes behind one exp() in one block: up to %d elements, %d rows per random effect where no prior moves; elliptical slice steps where one does)", count_block_limit, count_block_rows),
  applies = function(ctx) {
    block <- count_affine_update(ctx)
    if (!is.null(block)) {
      return(block_item(block, ctx))
    }
    if (ctx$kind != "normal" || !is.null(dim(ctx$node))) {
      return("it is not a normal vector")
    }
    view <- child_view(ctx)
    children <- view$children
    if (length(children) != 1 || !(view$kinds %in% names(count_roles)) ||
        !view$through(count_roles[[view$kinds]]) ||
        !is_observed(ctx$nodes[[children]])) {
      return("it is not read by one observed Poisson or negative binomial (mu, size) node through its mean")
    }
    d <- view$links[[1]]$index[1]
    if (d == ctx$j) return("its data read it directly, not through a log link")
    found <- count_design(d, ctx)
    # with a design at hand, its rows tell conditionally independent
    # elements far more cheaply than the node's structure (2 s at 10^4 rows)
    if (!ctx$scalar && (if (is.character(found)) !is.null(ctx$structure())
                        else all(rowSums(found$X != 0) <= 1))) {
      return("its elements are conditionally independent")
    }
    if (is.character(found)) return(found)
    if (nrow(found$X) != length(ctx$nodes[[children]]) ||
        ncol(found$X) != length(ctx$node)) {
      return("its design does not have one row per count and one column per coefficient")
    }
    item <- list(kind = "count_regression", children = children,
                 predictor = d, family = view$kinds)
    item$offset <- found$offset
    if (isTRUE(found$expression)) {
      item$design <- as.double(found$X)
      item$rows <- nrow(found$X)
      item$offset_values <- found$values
    }
    exact_item(item, ctx)
  })

# Several normal nodes behind one exp() of an expression affine in them
# over data, read by one Poisson or negative binomial node through its
# mean, and at most count_block_limit elements in all: one update moves
# them together (affine_link_block(); the first in the plan leads). NULL
# unless so, and for a node alone: it keeps the update of one node.
count_affine_update <- function(ctx) {
  block <- link_block_update(ctx, "exp", count_roles, "count_regression",
                             count_block_limit, count_block_rows,
                             per_moving = 0)
  if (is.character(block)) return(NULL)
  if (block_priors_move(block$members, ctx)) block$move <- "elliptical"
  block
}

# The item of a block of the normal nodes behind op(<affine>) read by one
# node of a family in `roles` (see affine_link_block()), as the count
# regression's update builds it, or why not (a string): fewer than two
# members, more than `limit` elements, or a member each row reads one
# element of (random effects) with fewer than `per` rows (trials, for
# binomial data) per element (`per_moving` of them where a member's prior
# moves).
link_block_update <- function(ctx, op, roles, kind, limit, per,
                              per_moving = per) {
  d <- ctx$reach$descendants
  if (ctx$kind != "normal" || length(d) != 1) {
    return("it is not a normal node read through one expression")
  }
  reads <- ctx$graph$parents[[d]]$index
  total <- sum(vapply(reads, function(k) length(ctx$nodes[[k]]), numeric(1)))
  if (length(reads) < 2) return("its expression reads no other node")
  if (total > limit) {
    return(sprintf("its expression reads more than %d elements", limit))
  }
  block <- affine_link_block(ctx, op, roles, kind, whole = TRUE)
  if (is.null(block)) {
    return(sprintf("it is not in a %s() affine in normal nodes alone over data, read by one %s node",
                   op, paste(names(roles), collapse = " or ")))
  }
  rows <- length(block$constant)
  weight <- rep(1, rows)
  if (block$family == "binomial") {
    child <- ctx$nodes[[block$child]]
    trials <- eval_param(attr(child, "n", exact = TRUE), attr(child, "env"))
    if (isTRUE(trials$ok) && is.numeric(unclass_node(trials$value))) {
      weight <- rep_len(as.double(unclass_node(trials$value)), rows)
    }
  }
  if (block_priors_move(block$members, ctx)) per <- per_moving
  for (m in seq_along(block$members)) {
    output <- block$forms[[m]]$output
    if (block$sizes[m] > 1 && !anyDuplicated(output) &&
        sum(weight[output]) < per * block$sizes[m]) {
      return(sprintf("its random effects have fewer than %d %s each", per,
                     if (block$family == "binomial") "trials" else "rows"))
    }
  }
  if (ctx$j != block$leader) {
    return(list(kind = kind, form = "member", leader = block$leader))
  }
  X <- matrix(0, rows, sum(block$sizes))
  map <- block$map
  at <- map$output + (map$element - 1) * rows
  sums <- rowsum(as.double(map$coef), at)
  X[as.integer(rownames(sums))] <- sums[, 1]
  list(kind = kind, form = "affine", children = block$child,
       predictor = block$predictor, family = block$family,
       members = block$members, offset = "fixed", design = as.double(X),
       rows = rows, offset_values = block$constant,
       block_blanket = block$blanket, block_descendants = block$descendants)
}

# Whether the prior of any of the nodes `members` reads other nodes (a
# free precision of random effects): a block's fit must then follow it.
block_priors_move <- function(members, ctx) {
  any(vapply(as.integer(members), function(k) {
    length(ctx$graph$parents[[k]]$index) > 0
  }, logical(1)))
}

# The design of predictor d of free node j: list(X, offset = NULL, "fixed",
# "moving" or "predictor", expression, values) when d is exp(X b + offset)
# over a data matrix X, as a log-linear node or an expression
# exp(affine in j); else why not (a string).
count_design <- function(d, ctx) {
  dnode <- ctx$nodes[[d]]
  kind <- node_kind(dnode)
  j <- ctx$j
  descendants <- ctx$reach$descendants
  from <- ctx$graph$parents[[d]]
  if (kind == "log.linear.deterministic") {
    X <- design_of(dnode)
    if (is.null(X) || !predictor_reads_only_b(from, j, descendants)) {
      return("its log-linear predictor is not over a data matrix")
    }
    if (is.null(attr(dnode, "offset", exact = TRUE))) {
      return(list(X = X))
    }
    offset <- predictor_offset(d, j, ctx$nodes, ctx$graph, descendants,
                               "log.linear.deterministic")
    if (is.null(offset)) {
      return("its offset is not one value per row, or moves with it")
    }
    return(list(X = X, offset = offset))
  }
  if (kind != "expression.deterministic") {
    return("it is not read through a log-linear predictor or exp() of an expression")
  }
  role <- expression_role(d, j, ctx$graph, c(j, descendants))
  formula <- attr(dnode, "formula", exact = TRUE)
  body <- formula[[2]]
  if (is.null(role) || !is.call(body) || !identical(body[[1]], as.name("exp")) ||
      length(body) != 2) {
    return("its expression is not exp() of a sum that reads it")
  }
  inner <- formula
  inner[[2]] <- body[[2]]
  attr(dnode, "formula") <- inner
  s <- tryCatch(expression_structure(dnode), error = function(e) NULL)
  form <- s$affine[[role]]
  if (is.null(form) || !isTRUE(form$affine) || length(form$output) == 0) {
    return("the logarithm of its expression is not affine in it over data")
  }
  n <- s$size
  X <- matrix(0, n, length(ctx$node))
  at <- form$output + (form$element - 1) * n
  sums <- rowsum(as.double(form$coef), at)
  X[as.integer(rownames(sums))] <- sums[, 1]
  found <- list(X = X, expression = TRUE)
  if (is.null(form$rest)) return(found)
  if (any(from$index != j)) {
    # the rest reads other nodes: read back from the predictor each sweep
    found$offset <- "predictor"
    return(found)
  }
  values <- tryCatch(eval(form$rest, environment(formula)),
                     error = function(e) NULL)
  if (!is.numeric(values) || !(length(values) %in% c(1, n)) ||
      any(!is.finite(values))) {
    return("the rest of its expression is not one finite value per row")
  }
  found$offset <- "fixed"
  found$values <- as.double(values)
  found
}
