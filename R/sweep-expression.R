# What the sweep sees through expression nodes: an affine mean gives an
# exact Gaussian update, and indexing gives elements that reach rows of
# their own.

is_expression_node <- function(node) {
  identical(node_kind(node), "expression.deterministic")
}

# The name by which expression node d reads free node j, when it reads it
# directly and reads nothing else that moves with j; else NULL.
expression_role <- function(d, j, graph, moving) {
  from <- graph$parents[[d]]
  hit <- from[from$index %in% moving, , drop = FALSE]
  if (nrow(hit) == 0 || !all(hit$index == j) || !all(hit$plain) ||
      length(unique(hit$role)) != 1) {
    return(NULL)
  }
  hit$role[1]
}

# The exact Gaussian update of normal node j whose one child is normal with
# mean an expression node affine in j over data coefficients, and whose
# precision does not move with j: the coefficients as 1-based
# (output, element, coef) triples, or NULL.
affine_update <- function(j, nodes, graph, reach) {
  node <- nodes[[j]]
  if (node_kind(node) != "normal" || length(reach$descendants) != 1) {
    return(NULL)
  }
  d <- reach$descendants
  children <- setdiff(reach$blanket, j)
  if (length(children) != 1 || !is_expression_node(nodes[[d]])) return(NULL)
  child <- children
  if (node_kind(nodes[[child]]) != "normal") return(NULL)
  moving <- c(j, d)
  link <- links_of(child, graph, moving)
  if (nrow(link) != 1 || link$index != d || link$role != "mu" ||
      !link$plain) {
    return(NULL)
  }
  role <- expression_role(d, j, graph, moving)
  if (is.null(role)) return(NULL)
  structure <- plan_structure(nodes, d)
  form <- structure$affine[[role]]
  if (is.null(form) || !isTRUE(form$affine) || structure$size < 2 ||
      length(nodes[[child]]) != structure$size ||
      length(form$output) == 0) {
    return(NULL)
  }
  list(kind = "conjugate_normal", form = "affine", children = child,
       predictor = d, output = as.integer(form$output),
       element = as.integer(form$element), coef = as.double(form$coef))
}

# For an expression node d that reads free node j directly, what each of
# its output elements reads of j (one element, NA for none) and the sets of
# j's elements that share an output; NULL when d reads j otherwise.
expression_reads <- function(d, j, nodes, graph, moving) {
  role <- expression_role(d, j, graph, moving)
  if (is.null(role)) return(NULL)
  structure <- plan_structure(nodes, d)
  reach <- structure$reach[[role]]
  if (is.null(reach) || length(reach) != length(nodes[[j]])) return(NULL)
  out <- unlist(reach)
  el <- rep(seq_along(reach), lengths(reach))
  mine <- rep(NA_real_, structure$size)
  mine[out[!duplicated(out)]] <- el[!duplicated(out)]
  shared <- split(el, factor(out, levels = seq_len(structure$size)))
  shared <- unname(shared[lengths(shared) > 1])
  list(mine = mine, sets = shared)
}

# Whether the elements of different members that share rows are correlated
# enough, through the data's coefficients alone, for one draw of them all
# to mix markedly better than draws one at a time (|correlation| of 0.3 or
# more for some pair): columns that are nearly orthogonal (a slope on a
# centred predictor beside an intercept) gain nothing from the block, whose
# small systems cost more than draws element by element.
collinear_members <- function(map, member) {
  entries <- data.frame(output = map$output, element = map$element,
                        coef = map$coef, member = member)
  pairs <- merge(entries, entries, by = "output")
  pairs <- pairs[pairs$element.x <= pairs$element.y, , drop = FALSE]
  key <- paste(pairs$element.x, pairs$element.y)
  cross <- tapply(pairs$coef.x * pairs$coef.y, key, sum)
  first <- tapply(pairs$element.x, key, `[`, 1)
  second <- tapply(pairs$element.y, key, `[`, 1)
  across <- tapply(pairs$member.x != pairs$member.y, key, `[`, 1)
  square <- cross[first == second]
  names(square) <- first[first == second]
  if (!any(across)) return(FALSE)
  rho <- cross[across] / sqrt(square[as.character(first[across])] *
                                square[as.character(second[across])])
  any(abs(rho) >= 0.3, na.rm = TRUE)
}

# Free normal nodes that enter one normal child's mean together through one
# affine expression (~ alpha + beta * x): drawn one at a time, nodes whose
# columns are nearly collinear (an intercept and an uncentred slope) barely
# move, so the first of them in the plan draws them all from their joint
# Gaussian conditional and the others are drawn in its block ("member").
# NULL unless node j is one of at least two such nodes, none of them given
# another update by name, whose columns are correlated.
affine_block <- function(ctx) {
  j <- ctx$j
  nodes <- ctx$nodes
  graph <- ctx$graph
  mine <- affine_update(j, nodes, graph, ctx$reach)
  if (is.null(mine) || j %in% ctx$pinned) return(NULL)
  d <- mine$predictor
  others <- setdiff(unique(graph$parents[[d]]$index), j)
  forms <- list()
  for (k in others) {
    node <- nodes[[k]]
    if (k %in% ctx$pinned || is_deterministic(node) || is_observed(node)) next
    reach <- node_blanket(graph, nodes, k, ctx$det_order)
    form <- affine_update(k, nodes, graph, reach)
    if (!is.null(form) && form$predictor == d &&
        identical(form$children, mine$children)) {
      forms[[as.character(k)]] <- list(form = form, reach = reach)
    }
  }
  if (length(forms) == 0) return(NULL)
  forms[[as.character(j)]] <- list(form = mine, reach = ctx$reach)
  members <- sort(as.integer(names(forms)))
  # one map over the members' elements, one after the other, by output row
  shift <- cumsum(c(0, vapply(nodes[members], length, numeric(1))))
  parts <- lapply(seq_along(members), function(m) {
    f <- forms[[as.character(members[m])]]$form
    data.frame(output = f$output, element = f$element + shift[m],
               coef = f$coef)
  })
  map <- do.call(rbind, parts)
  map <- map[order(map$output, map$element), , drop = FALSE]
  member <- findInterval(map$element - 1, shift)
  # every member decides alike: the block or none
  if (!collinear_members(map, member)) return(NULL)
  if (j != members[1]) {
    return(list(kind = "conjugate_normal", form = "member",
                leader = members[1]))
  }
  blanket <- sort(unique(unlist(lapply(forms, function(f) f$reach$blanket))))
  item <- list(kind = "conjugate_normal", form = "block", members = members,
               children = mine$children, predictor = d,
               output = as.integer(map$output),
               element = as.integer(map$element), coef = as.double(map$coef),
               block_blanket = blanket)
  # a mean that reads only the members: the rest is data
  if (all(graph$parents[[d]]$index %in% members)) item$rest <- "fixed"
  item
}

# The structures found while one plan is made: every member of a block,
# and every rule, asks for that of the same expression node again, and
# each costs a compilation and an analysis of the expression.
structure_cache <- new.env(parent = emptyenv())

# Starts a plan's cache over nodes (ended by the returned function).
start_structure_cache <- function(nodes) {
  structure_cache$nodes <- nodes
  structure_cache$found <- list()
  structure_cache$trees <- list()
  structure_cache$forms <- list()
  function() {
    structure_cache$nodes <- NULL
    structure_cache$found <- NULL
    structure_cache$trees <- NULL
    structure_cache$forms <- NULL
  }
}

# expression_structure() of expression node d, NULL where it fails; kept
# while a plan over the same nodes is made.
plan_structure <- function(nodes, d) {
  cached <- identical(structure_cache$nodes, nodes)
  key <- as.character(d)
  if (cached && !is.null(structure_cache$found[[key]])) {
    return(structure_cache$found[[key]][[1]])
  }
  found <- tryCatch(expression_structure(nodes[[d]]), error = function(e) NULL)
  if (cached) structure_cache$found[[key]] <- list(found)
  found
}
