# The update plan of the sweep: an ordered table of rules, one per update.
# Each rule says what its update is and, for a free node in its place in
# the model, either the description the library builds the update from or
# why the update does not apply. The first rule that applies is the node's
# update; any rule that applies may be asked for by name.

# A rule (one file each, R/rule-*.R) is a list: `name`, a one-line
# `description`, and `applies(ctx)`, which returns the library's
# description of the update (a list) or one sentence saying why the update
# does not apply (a string).

# The rules in the order they are tried: exact and kind-specific updates
# first, then the general ones.
update_rules <- function() {
  rules <- list(rule_bernoulli, rule_lattice, rule_categorical,
                rule_dirichlet_counts, rule_conjugate_wishart, rule_proposal,
                rule_conjugate_normal, rule_conjugate_mvnormal,
                rule_conjugate_gamma, rule_component,
                rule_conjugate_beta, rule_logistic_block, rule_logistic_mode,
                rule_polya_gamma, rule_probit, rule_ordered_probit,
                rule_count_regression, rule_elementwise,
                rule_block_independence, rule_slice, rule_block, rule_impute)
  names(rules) <- vapply(rules, `[[`, character(1), "name")
  rules
}

# Every update's name and one-line description.
update_names <- function() {
  vapply(update_rules(), `[[`, character(1), "description")
}

# What the rules read about free node j: the node, its kind's facts, its
# blanket and, computed once when first asked for, how its elements split.
# `asked` is TRUE when the update was named by the user, so preferences
# between general updates give way.
rule_context <- function(j, nodes, graph, det_order, node_names,
                         asked = FALSE, pinned = integer()) {
  ctx <- new.env(parent = emptyenv())
  ctx$j <- j
  ctx$det_order <- det_order
  # free nodes whose update the user named: no other node's update moves
  # them
  ctx$pinned <- pinned
  ctx$node <- nodes[[j]]
  ctx$kind <- node_kind(ctx$node)
  ctx$info <- kind_info(ctx$kind)
  # A kind the table does not know gets a general update, and the library
  # names it when it builds the node.
  ctx$moves <- if (is.null(ctx$info$moves)) "continuous" else ctx$info$moves
  ctx$nodes <- nodes
  ctx$names <- node_names
  ctx$graph <- graph
  reach <- node_blanket(graph, nodes, j, det_order)
  # the rules read what the densities see; the update recomputes every
  # descendant
  ctx$reach <- live_reach(graph, nodes, reach)
  ctx$base <- c(list(node = j, descendants = reach$descendants,
                     blanket = reach$blanket), node_transform(ctx$node))
  ctx$scalar <- length(ctx$node) == 1
  ctx$asked <- asked
  ctx$structure <- function() {
    if (!exists("elements", envir = ctx, inherits = FALSE)) {
      ctx$elements <- list(element_structure(j, nodes, graph, ctx$reach))
    }
    ctx$elements[[1]]
  }
  ctx
}

# A rule's description of an update, with the fields every update reads.
rule_item <- function(kind, ctx, ...) {
  c(list(kind = kind), ctx$base, ...)
}

# An exact update's own fields first, then the common ones.
exact_item <- function(exact, ctx) {
  c(exact, ctx$base[setdiff(names(ctx$base), "kind")])
}

# The same for an update that moves several nodes at once: its log-densities
# and recomputed nodes are those of all its members, where it gives them.
block_item <- function(exact, ctx) {
  item <- exact_item(exact, ctx)
  if (!is.null(exact$block_blanket)) item$blanket <- exact$block_blanket
  if (!is.null(exact$block_descendants)) {
    item$descendants <- exact$block_descendants
  }
  item$block_blanket <- NULL
  item$block_descendants <- NULL
  item
}

# Why a general update does not move a node of this kind, or NULL.
continuous_refusal <- function(ctx) {
  switch(ctx$moves,
         continuous = NULL,
         lattice = "a count node takes only \"lattice\"",
         two_point = "a Bernoulli node takes only \"bernoulli\"",
         proposal = "this kind takes only \"proposal\"",
         "its kind does not move")
}

# The first rule that applies to free node j, with why the ones tried
# before it did not: list(item, rule, refused = named reasons).
choose_rule <- function(j, nodes, graph, det_order, node_names,
                        pinned = integer()) {
  ctx <- rule_context(j, nodes, graph, det_order, node_names,
                      pinned = pinned)
  refused <- character()
  for (rule in update_rules()) {
    found <- rule$applies(ctx)
    if (is.list(found)) {
      return(list(item = found, rule = rule, refused = refused))
    }
    refused[[rule$name]] <- found
  }
  # the last rules apply to every node that moves
  stop("no update applies to node ", j, call. = FALSE)
}

# The update named `asked` for free node j: its item, or why it does not
# apply (a string).
ask_rule <- function(asked, j, nodes, graph, det_order, node_names,
                     pinned = integer()) {
  ctx <- rule_context(j, nodes, graph, det_order, node_names, asked = TRUE,
                      pinned = pinned)
  update_rules()[[asked]]$applies(ctx)
}
