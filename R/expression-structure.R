# What an expression node's program reveals to a sampler: the nodes it
# reads, which of its elements each input element reaches, and whether it
# is affine in a node with data coefficients.

# expression_structure(node) for an expression node gives
#   reads:  names of the nodes the expression reads (in its environment);
#   reach:  for each read node, a list with one integer vector per element
#           of that node: the elements of the expression it reaches;
#   affine: for each read node, either list(affine = FALSE, reason = text),
#           or list(affine = TRUE, output, element, coef, rest): the value
#           is, for each output element k, the sum of coef times the node's
#           element over the rows with output == k, plus `rest`, an R
#           expression that does not read the node (NULL for none),
#           recycled over the elements.
# Data are evaluated when it is called, in the formula's environment.
expression_structure <- function(node) {
  fn <- "expression_structure"
  if (!identical(node_kind(node), "expression.deterministic")) {
    argument_error(sprintf("%s: 'node' must be an expression node.", fn))
  }
  formula <- attr(node, "formula", exact = TRUE)
  tree <- compile_expression(formula[[2]], environment(formula), fn)
  reads <- term_nodes(tree)
  n <- length(tree$value)
  reach <- list()
  affine <- list()
  for (v in reads) {
    size <- length(find_node_value(tree, v))
    deps <- term_deps(tree, v)
    reach[[v]] <- unname(lapply(
      split(as.integer(deps[, 1]), factor(deps[, 2], levels = seq_len(size))),
      function(out) sort(unique(out))))
    affine[[v]] <- affine_result(term_affine(tree, v))
  }
  list(reads = reads, reach = reach, affine = affine, size = n)
}

term_nodes <- function(term) {
  if (term$type %in% c("node", "node_codes")) return(term$name)
  if (term$type != "op") return(character())
  unique(unlist(lapply(term$args, term_nodes)))
}

find_node_value <- function(term, v) {
  if (term$type %in% c("node", "node_codes") && term$name == v) {
    return(term$value)
  }
  if (term$type == "op") {
    for (arg in term$args) {
      found <- find_node_value(arg, v)
      if (!is.null(found)) return(found)
    }
  }
  NULL
}

term_size <- function(term) length(term$value)

# Linear positions an index term picks from its target.
index_positions <- function(term) {
  target <- term$args[[1]]
  if (term$op == "index") return(term$args[[2]]$value)
  d <- dim(target$value)
  picks <- lapply(1:2, function(k) {
    code <- term$args[[k + 1]]
    if (code$type == "missing") seq_len(d[k]) else code$value
  })
  n <- max(lengths(picks))
  rows <- rep_len(picks[[1]], n)
  cols <- rep_len(picks[[2]], n)
  rows + (cols - 1L) * d[1]
}

# Whether an index term reads its codes from a node.
moving_index <- function(term) {
  any(vapply(term$args[-1], function(a) identical(a$type, "node_codes"),
             logical(1)))
}

# Through codes a node holds, any output element may read any element of
# the target that v reaches; each output element reads the code node's
# element that picks it (its own, or the single one that picks them all).
moving_deps <- function(term, v) {
  n <- term_size(term)
  deps <- term_deps(term$args[[1]], v)
  out <- list(matrix(integer(), 0, 2))
  if (nrow(deps) > 0) {
    reached <- unique(deps[, 2])
    out[[2]] <- cbind(rep(seq_len(n), each = length(reached)),
                      rep(reached, n))
  }
  for (code in term$args[-1]) {
    if (!identical(code$type, "node_codes") || code$name != v) next
    el <- if (length(code$value) == 1) rep(1L, n) else seq_len(n)
    out[[length(out) + 1]] <- cbind(seq_len(n), el)
  }
  unique(do.call(rbind, out))
}

# Output elements of a part when it enters an operation of n elements:
# a single value reaches them all.
spread <- function(out, part_n, n) {
  if (part_n == 1 && n > 1) {
    list(index = rep(seq_along(out), each = n), out = rep(seq_len(n),
                                                          times = length(out)))
  } else {
    list(index = seq_along(out), out = out)
  }
}

# Pairs (output element, element of node v) that the term reads.
term_deps <- function(term, v) {
  none <- matrix(integer(), 0, 2)
  n <- term_size(term)
  if (term$type == "node") {
    if (term$name != v) return(none)
    return(cbind(seq_len(n), seq_len(n)))
  }
  if (term$type != "op") return(none)
  op <- term$op
  class <- expression_op_class(op)
  if (class == "index" && moving_index(term)) return(moving_deps(term, v))
  if (class == "index") {
    deps <- term_deps(term$args[[1]], v)
    if (nrow(deps) == 0) return(none)
    pos <- index_positions(term)
    by_pos <- split(deps[, 2], factor(deps[, 1],
                                      levels = seq_len(term_size(term$args[[1]]))))
    picked <- by_pos[pos]
    return(cbind(rep(seq_len(n), lengths(picked)), unlist(picked)))
  }
  parts <- lapply(term$args, term_deps, v = v)
  if (class == "product") {
    d <- dim(term$args[[1]]$value)
    r <- d[1]
    p <- d[2]
    k <- n / r
    a <- parts[[1]]
    b <- parts[[2]]
    i <- (a[, 1] - 1L) %% r + 1L
    from_a <- cbind(rep(i, each = k) + rep((seq_len(k) - 1L) * r, nrow(a)),
                    rep(a[, 2], each = k))
    col <- (b[, 1] - 1L) %/% p + 1L
    from_b <- cbind(rep((col - 1L) * r, each = r) + rep(seq_len(r), nrow(b)),
                    rep(b[, 2], each = r))
    return(unique(rbind(from_a, from_b)))
  }
  if (class == "reduction") {
    d <- parts[[1]]
    return(unique(cbind(rep(1L, nrow(d)), d[, 2])))
  }
  if (class == "combine") {
    rows <- if (op == "cbind") nrow(term$value) else 1L
    offset <- 0L
    out <- list(none)
    for (k in seq_along(parts)) {
      arg_n <- term_size(term$args[[k]])
      fill <- op == "cbind" && arg_n == 1 && !is.matrix(term$args[[k]]$value)
      d <- parts[[k]]
      if (fill) {
        s <- spread(d[, 1], 1, rows)
        d <- cbind(s$out, d[s$index, 2])
        arg_n <- rows
      }
      out[[k + 1]] <- cbind(d[, 1] + offset, d[, 2])
      offset <- offset + arg_n
    }
    return(unique(do.call(rbind, out)))
  }
  # Element-wise operations, with a single value recycled.
  out <- list(none)
  for (k in seq_along(parts)) {
    d <- parts[[k]]
    s <- spread(d[, 1], term_size(term$args[[k]]), n)
    out[[k + 1]] <- cbind(s$out, d[s$index, 2])
  }
  unique(do.call(rbind, out))
}

# An affine form in v: list(coef = matrix of output, element, coef; rest),
# or list(reason = text) when the term is not affine with data coefficients.
# While a plan is made each rule asks for the forms of the same compiled
# tree again: each is found once.
term_affine <- function(term, v) {
  forms <- structure_cache$forms
  if (is.null(forms)) return(affine_of_term(term, v))
  for (hit in forms) {
    if (identical(hit$v, v) && identical(hit$term, term)) return(hit$form)
  }
  form <- affine_of_term(term, v)
  structure_cache$forms[[length(forms) + 1]] <- list(term = term, v = v,
                                                     form = form)
  form
}

affine_of_term <- function(term, v) {
  n <- term_size(term)
  if (!(v %in% term_nodes(term))) {
    return(list(coef = empty_coef(), rest = term$expr))
  }
  if (term$type == "node") {
    return(list(coef = cbind(seq_len(n), seq_len(n), 1), rest = NULL))
  }
  class <- expression_op_class(term$op)
  switch(class,
    unary = affine_unary(term, v),
    arithmetic = affine_arithmetic(term, v),
    pairwise = affine_not(term, sprintf("'%s' is inside %s()", v, term$op)),
    index = affine_index(term, v),
    product = affine_product(term, v),
    reduction = affine_reduction(term, v),
    combine = affine_combine(term, v),
    stop(sprintf("no affine rule for the expression class '%s'.", class),
         call. = FALSE))
}

affine_not <- function(term, why) {
  list(reason = sprintf("in '%s', %s", term_text(term$expr), why))
}

affine_unary <- function(term, v) {
  if (term$op == "neg") return(affine_sum(term, v))
  affine_not(term, sprintf("'%s' is inside %s()", v, term$op))
}

affine_arithmetic <- function(term, v) {
  switch(term$op,
    "+" = , "-" = affine_sum(term, v),
    "*" = , "/" = affine_scaled(term, v),
    affine_not(term, sprintf("'%s' is inside %s", v,
                             if (term$op == "^") "a power"
                             else sprintf("%s()", term$op))))
}

# Sums, differences and negation: the operands' forms, recycled and signed.
affine_sum <- function(term, v) {
  args <- term$args
  forms <- lapply(args, term_affine, v = v)
  for (f in forms) if (!is.null(f$reason)) return(f)
  n <- term_size(term)
  sizes <- vapply(args, term_size, numeric(1))
  coefs <- lapply(seq_along(forms), function(k) {
    spread_coef(forms[[k]]$coef, sizes[k], n)
  })
  op <- term$op
  if (op == "neg") {
    coefs[[1]][, 3] <- -coefs[[1]][, 3]
    return(list(coef = coefs[[1]], rest = rest_call("-", forms[[1]]$rest)))
  }
  if (op == "-") coefs[[2]][, 3] <- -coefs[[2]][, 3]
  list(coef = rbind(coefs[[1]], coefs[[2]]),
       rest = rest_call(op, forms[[1]]$rest, forms[[2]]$rest))
}

# For a product of two operands: which one (k) reads v, the other (data),
# and the form of the one; or the reason there is none.
affine_factor <- function(term, v) {
  args <- term$args
  reads <- vapply(args, function(a) v %in% term_nodes(a), logical(1))
  if (term$op == "/" && reads[2]) {
    return(affine_not(term, sprintf("'%s' is in a denominator", v)))
  }
  if (all(reads)) {
    return(affine_not(term, sprintf("'%s' is multiplied by itself", v)))
  }
  k <- which(reads)
  other <- args[[3 - k]]
  if (length(term_nodes(other)) > 0) {
    return(affine_not(term, sprintf(
      "the coefficient '%s' reads node '%s', not data", term_text(other$expr),
      term_nodes(other)[1])))
  }
  form <- affine_of_term(args[[k]], v)
  if (!is.null(form$reason)) return(form)
  list(k = k, other = other, form = form)
}

# The operand's rest, multiplied as the term multiplies it.
factor_rest <- function(op, part) {
  rest <- part$form$rest
  if (is.null(rest)) return(NULL)
  if (part$k == 1) call(op, rest, part$other$expr)
  else call(op, part$other$expr, rest)
}

affine_scaled <- function(term, v) {
  part <- affine_factor(term, v)
  if (!is.null(part$reason)) return(part)
  op <- term$op
  n <- term_size(term)
  coef <- spread_coef(part$form$coef, term_size(term$args[[part$k]]), n)
  factor <- rep_len(as.double(part$other$value), n)
  if (op == "/") factor <- 1 / factor
  coef[, 3] <- coef[, 3] * factor[coef[, 1]]
  list(coef = coef, rest = factor_rest(op, part))
}

affine_index <- function(term, v) {
  args <- term$args
  if (moving_index(term)) {
    code <- Filter(function(a) identical(a$type, "node_codes"), args[-1])[[1]]
    return(affine_not(term, sprintf("the index '%s' is a node", code$name)))
  }
  form <- affine_of_term(args[[1]], v)
  if (!is.null(form$reason)) return(form)
  n <- term_size(term)
  pos <- index_positions(term)
  coef <- form$coef
  by_pos <- split(seq_len(nrow(coef)),
                  factor(coef[, 1], levels = seq_len(term_size(args[[1]]))))
  rows <- by_pos[pos]
  picked <- unlist(rows)
  out <- cbind(rep(seq_len(n), lengths(rows)), coef[picked, 2],
               coef[picked, 3])
  # The rest may be a single value standing for the whole target.
  rest <- if (is.null(form$rest)) NULL else {
    call("[", call("rep_len", form$rest, term_size(args[[1]])),
         as.integer(pos))
  }
  list(coef = out, rest = rest)
}

affine_product <- function(term, v) {
  part <- affine_factor(term, v)
  if (!is.null(part$reason)) return(part)
  args <- term$args
  k <- part$k
  A <- if (k == 1) args[[1]]$value else part$other$value
  r <- nrow(A)
  p <- ncol(A)
  cols <- term_size(term) / r
  coef <- part$form$coef
  if (k == 2) {
    # out[i, c] += A[i, j] * coef of the right's (j, c)
    j <- (coef[, 1] - 1L) %% p + 1L
    col <- (coef[, 1] - 1L) %/% p + 1L
    i <- rep(seq_len(r), nrow(coef))
    at <- rep(seq_len(nrow(coef)), each = r)
    out <- cbind(i + (col[at] - 1L) * r, coef[at, 2],
                 A[cbind(i, j[at])] * coef[at, 3])
  } else {
    B <- matrix(part$other$value, nrow = p)
    i <- (coef[, 1] - 1L) %% r + 1L
    j <- (coef[, 1] - 1L) %/% r + 1L
    col <- rep(seq_len(cols), nrow(coef))
    at <- rep(seq_len(nrow(coef)), each = cols)
    out <- cbind(i[at] + (col - 1L) * r, coef[at, 2],
                 coef[at, 3] * B[cbind(j[at], col)])
  }
  list(coef = out, rest = factor_rest("%*%", part))
}

affine_reduction <- function(term, v) {
  op <- term$op
  arg <- term$args[[1]]
  form <- affine_of_term(arg, v)
  if (!is.null(form$reason)) return(form)
  coef <- form$coef
  scale <- if (op == "mean") 1 / term_size(arg) else 1
  rest <- if (is.null(form$rest)) NULL else {
    # A single value stands for all the elements it is recycled over.
    call(op, call("rep_len", form$rest, term_size(arg)))
  }
  list(coef = cbind(1, coef[, 2], coef[, 3] * scale), rest = rest)
}

affine_combine <- function(term, v) {
  op <- term$op
  args <- term$args
  forms <- lapply(args, term_affine, v = v)
  for (f in forms) if (!is.null(f$reason)) return(f)
  rows <- if (op == "cbind") nrow(term$value) else 1L
  offset <- 0
  coefs <- list(empty_coef())
  rests <- list()
  for (k in seq_along(forms)) {
    arg_n <- term_size(args[[k]])
    coef <- forms[[k]]$coef
    if (op == "cbind" && arg_n == 1 && !is.matrix(args[[k]]$value)) {
      coef <- spread_coef(coef, 1, rows)
      arg_n <- rows
    }
    coef[, 1] <- coef[, 1] + offset
    coefs[[k + 1]] <- coef
    rest <- forms[[k]]$rest
    rests[[k]] <- if (is.null(rest)) call("numeric", arg_n) else
      call("rep_len", call("c", rest), arg_n)
    offset <- offset + arg_n
  }
  rest <- if (all(vapply(forms, function(f) is.null(f$rest), logical(1)))) {
    NULL
  } else {
    as.call(c(as.name("c"), rests))
  }
  list(coef = do.call(rbind, coefs), rest = rest)
}

empty_coef <- function() matrix(numeric(), 0, 3)

spread_coef <- function(coef, part_n, n) {
  s <- spread(coef[, 1], part_n, n)
  cbind(s$out, coef[s$index, 2], coef[s$index, 3])
}

rest_call <- function(op, a, b = NULL) {
  if (op == "-" && missing(b)) return(if (is.null(a)) NULL else call("-", a))
  if (is.null(a) && is.null(b)) return(NULL)
  if (is.null(b)) return(a)
  if (is.null(a)) return(if (op == "-") call("-", b) else b)
  call(op, a, b)
}

affine_result <- function(form) {
  if (!is.null(form$reason)) return(list(affine = FALSE, reason = form$reason))
  coef <- form$coef
  key <- paste(coef[, 1], coef[, 2])
  sums <- tapply(coef[, 3], factor(key, levels = unique(key)), sum)
  first <- !duplicated(key)
  output <- as.integer(coef[first, 1])
  element <- as.integer(coef[first, 2])
  order <- order(output, element)
  list(affine = TRUE, output = output[order], element = element[order],
       coef = as.double(sums)[order], rest = form$rest)
}
