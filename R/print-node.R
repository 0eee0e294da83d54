# Printing node objects as what they mean rather than as attributed vectors.

shape_label <- function(node) {
  d <- dim(node)
  if (length(d) == 2) return(sprintf("%d x %d matrix", d[1], d[2]))
  if (length(node) == 1 && is.null(d)) return("scalar")
  sprintf("vector of %d", length(node))
}

short_deparse <- function(expr, width = 60) {
  # a syntactic name deparses as itself (deparse() costs far more, and the
  # checks label every input of every node so, run after run)
  text <- if (is.symbol(expr)) as.character(expr)
  if (is.null(text) || !identical(make.names(text), text)) {
    text <- paste(deparse(expr, width.cutoff = 500L), collapse = " ")
  }
  if (nchar(text) > width) text <- paste0(substr(text, 1, width - 3), "...")
  text
}

#' @export
print.mcmc.object <- function(x, ...) {
  kind <- node_kind(x)
  label <- kind_label(kind)
  role <- if (is_deterministic(x)) {
    "computed"
  } else if (is_observed(x)) {
    "observed"
  } else {
    "free"
  }
  cat(sprintf("<%s node: %s, %s>\n", label, role, shape_label(x)))
  if (identical(kind_info(kind)$reads, "call")) {
    cat(sprintf("  computes: %s\n",
                short_deparse(attr(x, "call", exact = TRUE)[-1])))
  }
  if (identical(kind_info(kind)$reads, "expression")) {
    cat(sprintf("  computes: %s\n",
                short_deparse(attr(x, "formula", exact = TRUE))))
  }
  params <- kind_params(kind)
  if (length(params) > 0) {
    width <- max(nchar(params))
    for (name in params) {
      value <- attr(x, name, exact = TRUE)
      text <- if (identical(kind_info(kind)$params[[name]], "group")) {
        sprintf("%d rows in %d groups", length(value), length(unique(value)))
      } else {
        short_deparse(value)
      }
      cat(sprintf("  %-*s = %s\n", width, name, text))
    }
  }
  values <- as.numeric(x)
  shown <- format(utils::head(values, 6), digits = 4)
  more <- if (length(values) > 6) " ..." else ""
  cat(sprintf("  value: %s%s\n", paste(shown, collapse = " "), more))
  invisible(x)
}
