# The sweep's exact updates of gamma, normal and beta nodes whose
# children are any mix of the families conjugate to them.

# What each child family conjugate to a node's family reads of it.
family_roles <- list(
  gamma = c(normal = "tau", lognormal = "tau", student.t = "tau",
            poisson = "lambda", exponential = "rate"),
  normal = c(normal = "mu", lognormal = "mu", student.t = "mu"),
  beta = c(binomial = "p", bernoulli = "p", negbin = "p")
)

# How the elements of Poisson child c reach free node j through the
# expression node d: list(elements = 0-based, factors), when the child's
# mean is exactly a positive data factor times one element of j per
# element; else NULL.
exposure_reach <- function(c, d, j, nodes, graph) {
  dnode <- nodes[[d]]
  if (!identical(node_kind(dnode), "expression.deterministic")) return(NULL)
  from <- graph$parents[[d]]
  if (nrow(from) == 0 || !all(from$index == j)) return(NULL)
  s <- plan_structure(nodes, d)
  if (is.null(s) || length(s$affine) != 1) return(NULL)
  a <- s$affine[[1]]
  m <- length(nodes[[c]])
  if (!isTRUE(a$affine) || !is.null(a$rest) || s$size != m ||
      !identical(as.integer(a$output), seq_len(m)) ||
      any(!is.finite(a$coef) | a$coef <= 0) ||
      any(a$element < 1 | a$element > length(nodes[[j]]))) {
    return(NULL)
  }
  list(elements = as.integer(a$element - 1L), factors = as.double(a$coef))
}

# The exact update of free node j when every child is of a family whose
# terms are conjugate to j's prior, in any mix, read plainly through the
# right parameter (directly, element by element or all sharing a scalar j; or,
# for Poisson means, a data factor times j through an expression node);
# else NULL.
family_update <- function(j, nodes, graph, reach) {
  node <- nodes[[j]]
  family <- node_kind(node)
  roles <- family_roles[[family]]
  if (is.null(roles)) return(NULL)
  n <- length(node)
  moving <- c(j, reach$descendants)
  children <- setdiff(reach$blanket, j)
  if (length(children) == 0) return(NULL)
  kinds <- vapply(nodes[children], node_kind, character(1))
  if (!all(kinds %in% names(roles))) return(NULL)
  elements <- vector("list", length(children))
  factors <- vector("list", length(children))
  for (k in seq_along(children)) {
    c <- children[k]
    l <- links_of(c, graph, moving)
    if (nrow(l) == 0 || !all(l$role == roles[[kinds[k]]]) || !all(l$plain) ||
        length(unique(l$index)) != 1) {
      return(NULL)
    }
    if (l$index[1] == j) {
      if (length(nodes[[c]]) != n && n != 1) return(NULL)
      next
    }
    if (kinds[k] != "poisson") return(NULL)
    r <- exposure_reach(c, l$index[1], j, nodes, graph)
    if (is.null(r)) return(NULL)
    elements[k] <- list(r$elements)
    factors[k] <- list(r$factors)
  }
  list(kind = paste0("conjugate_", family), family = family,
       children = children, child_kinds = unname(kinds),
       elements = elements, factors = factors)
}

# Predictors with a link or an offset: row i still reads only X[i, ] and
# offset[i], so their element reach is that of X b.
offset_predictor_kinds <- c("log.linear.deterministic",
                            "linear.offset.deterministic",
                            "logistic.offset.deterministic")

# Whether a predictor with parents `from` reads free node j plainly as its
# b and nothing that moves with j (an offset may read other nodes).
predictor_reads_only_b <- function(from, j, descendants) {
  mine <- from$index == j
  any(mine) && all(from$role[mine] == "b") && all(from$plain[mine]) &&
    !any(from$index[!mine] %in% descendants)
}

# Coefficients behind a log link over data (a log-linear predictor or an
# expression), with Poisson or negative binomial data: their posterior is close to Gaussian, so a block walk
# followed by independence proposals from the fit to the adaptation's
# states suits them. NULL (nothing added) for any other structure.
regression_block <- function(j, nodes, graph, reach, base) {
  node <- nodes[[j]]
  if (node_kind(node) != "normal" || length(node) < 2 ||
      length(reach$descendants) == 0) {
    return(NULL)
  }
  # predictors over data, or native expressions (exp(X %*% b + u[g]))
  links <- c("linear.deterministic", offset_predictor_kinds)
  kinds <- vapply(nodes[reach$descendants], node_kind, character(1))
  for (k in seq_along(kinds)) {
    d <- reach$descendants[k]
    if (kinds[k] == "expression.deterministic") next
    if (!(kinds[k] %in% links) || is.null(design_of(nodes[[d]]))) {
      return(NULL)
    }
  }
  if (!any(kinds %in% c("log.linear.deterministic",
                        "expression.deterministic"))) {
    return(NULL)
  }
  children <- setdiff(reach$blanket, j)
  counts <- vapply(nodes[children],
                   function(x) kind_info(node_kind(x))$moves == "lattice",
                   logical(1))
  if (length(children) == 0 || !all(counts) ||
      sum(vapply(nodes[children], length, numeric(1))) < 10 * length(node)) {
    return(NULL)
  }
  list(block_independence = c(list(kind = "block_independence"),
                              base[setdiff(names(base), "kind")]))
}
