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
    if (!info$deterministic) {
      shared <- Filter(function(k) identical(k$constructor, info$constructor),
                       tessel:::node_kinds)
      params <- unique(unlist(lapply(shared, function(k) names(k$params))))
      expect_setequal(setdiff(names(formals(ctor)), c("x", "observed")),
                      params)
      expect_true(all(names(info$params) %in% names(formals(ctor))),
                  info = kind)
      expect_false(is.na(info$support), info = kind)
    }
  }
})
