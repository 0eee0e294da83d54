# The R half's kind table and the library's agree on what each kind is.

test_that("every kind of the R table is one the library dispatches", {
  for (kind in names(tessel:::node_kinds)) {
    node <- raw_node(0, kind)
    res <- capture_native(raw_logp(node))
    # Built or refused by its own factory, never unknown to the dispatcher.
    expect_false(grepl("unknown distribution", res$message, fixed = TRUE),
                 info = kind)
  }
  res <- capture_native(raw_logp(raw_node(0, "expression")))
  expect_equal(res$message, "unknown distribution:expression")
})

test_that("each row names an exported constructor and its parameters", {
  ns <- asNamespace("tessel")
  for (kind in names(tessel:::node_kinds)) {
    info <- tessel:::node_kinds[[kind]]
    ctor <- get(info$constructor, envir = ns)
    expect_true(info$constructor %in% getNamespaceExports("tessel"),
                info = kind)
    # Stochastic constructors take exactly the parameters of the kinds they
    # build (normal_node builds the truncated kind too) after x.
    # a log-density term is built from a function, not from x and
    # parameters
    if (identical(info$constructor, "logdensity_node")) {
      expect_identical(names(formals(ctor)), c("fun", "..."))
      next
    }
    if (!info$deterministic) {
      shared <- Filter(function(k) identical(k$constructor, info$constructor),
                       tessel:::node_kinds)
      params <- unique(unlist(lapply(shared, function(k) names(k$params))))
      # options that are no parameter: an ordered node's link and weights
      options <- if (identical(info$constructor, "ordered_node")) {
        c("link", "weights")
      } else {
        character()
      }
      expect_setequal(setdiff(names(formals(ctor)),
                              c("x", "observed", options)),
                      params)
      expect_true(all(names(info$params) %in% names(formals(ctor))),
                  info = kind)
      expect_false(is.na(info$support), info = kind)
    }
  }
})

test_that("every kind row fills every column with a value it may take", {
  allowed <- list(
    scale = c("identity", "log", "logit", "none"),
    jitter = c("location", "log", "logit", "counts", "binary", "categories",
               "simplex", "precision", "none"),
    moves = c("continuous", "lattice", "two_point", "proposal", "none"),
    log_lik = c("element", "row", "none"))
  columns <- names(formals(tessel:::kind_row))
  for (kind in names(tessel:::node_kinds)) {
    info <- tessel:::node_kinds[[kind]]
    expect_setequal(names(info), columns)
    for (column in names(allowed)) {
      expect_true(info[[column]] %in% allowed[[column]],
                  info = paste(kind, column))
    }
    expect_true(isTRUE(info$element_form) || isFALSE(info$element_form),
                info = kind)
    # a stochastic kind says how it moves and what its data score
    expect_identical(info$moves == "none", info$deterministic, info = kind)
    expect_identical(info$log_lik == "none", info$deterministic, info = kind)
  }
  # kind_row() has no defaults for the sampler columns: a new row that
  # leaves one out is an error, not a silent default
  expect_error(tessel:::kind_row("x_node", "x", scale = "identity")$moves)
})
