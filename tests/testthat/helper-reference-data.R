# Reference data sets live beside the project, in ../shared/data/ from its
# root, and are never copied into it: the path of one, or a skip when this
# machine does not have it.
reference_data <- function(file) {
  root <- testthat::test_path("..", "..")
  path <- file.path(root, "..", "shared", "data", file)
  if (!file.exists(path)) {
    testthat::skip(sprintf("reference data %s not found beside the project",
                           file))
  }
  path
}
