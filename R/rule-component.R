# Per-component parameters of a mixture, read through a node index
# (y ~ normal(mu_k[z], tau_k[z])): a normal mean or a gamma precision per
# component drawn exactly from the statistics of the observations assigned
# to each component now.
rule_component <- list(
  name = "component",
  description = "exact draws of component means or precisions from the observations each component holds",
  applies = function(ctx) {
    family <- switch(ctx$kind, normal = "mean", gamma = "precision", NULL)
    if (is.null(family)) return("it is not a normal or gamma node")
    found <- component_children(ctx, if (family == "mean") "mu" else "tau")
    if (is.character(found)) return(found)
    exact_item(list(kind = "component", family = family,
                    children = found$children, index = found$index), ctx)
  })

# The normal children of free node j that read it as `role` through
# expressions j[z] with z a node, one child per expression: list(children,
# index = the z of each), or why not (a string).
component_children <- function(ctx, role) {
  j <- ctx$j
  nodes <- ctx$nodes
  graph <- ctx$graph
  descendants <- ctx$reach$descendants
  moving <- c(j, descendants)
  children <- setdiff(ctx$reach$blanket, j)
  none <- "its children do not read it through an index node (j[z])"
  if (length(descendants) == 0 || length(children) == 0) return(none)
  index <- integer()
  through <- integer()
  for (d in descendants) {
    z <- node_index_of(d, j, nodes, graph)
    if (is.null(z)) return(none)
    index[as.character(d)] <- z
  }
  for (c in children) {
    if (node_kind(nodes[[c]]) != "normal") {
      return("a child it reaches through an index node is not normal")
    }
    l <- links_of(c, graph, moving)
    if (nrow(l) != 1 || l$role != role || !l$plain || l$index == j) {
      return(sprintf(
        "a child does not read it as its %s alone, plainly, through j[z]",
        role))
    }
    z <- index[[as.character(l$index)]]
    if (length(nodes[[c]]) != length(nodes[[z]])) {
      return("a child and its index node differ in length")
    }
    through <- c(through, l$index)
  }
  if (anyDuplicated(through)) {
    return("two children read it through one expression")
  }
  list(children = children, index = unname(index[as.character(through)]))
}

# For expression node d that is exactly j[z] with z a node: z's index;
# else NULL.
node_index_of <- function(d, j, nodes, graph) {
  dnode <- nodes[[d]]
  if (!is_expression_node(dnode)) return(NULL)
  formula <- attr(dnode, "formula", exact = TRUE)
  tree <- tryCatch(compile_expression(formula[[2]], environment(formula),
                                      "component"),
                   error = function(e) NULL)
  if (is.null(tree) || tree$type != "op" || tree$op != "index" ||
      tree$args[[1]]$type != "node" ||
      tree$args[[2]]$type != "node_codes") {
    return(NULL)
  }
  from <- graph$parents[[d]]
  own <- from$index[from$role == tree$args[[1]]$name]
  z <- from$index[from$role == tree$args[[2]]$name]
  if (length(own) != 1 || own != j || length(z) != 1 || z == j) return(NULL)
  z
}
