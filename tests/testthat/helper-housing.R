# The housing data as JAGS's multinomial counts per covariate pattern.
housing_counts <- function() {
  h <- MASS::housing
  patterns <- h[h$Sat == "Low", c("Infl", "Type", "Cont")]
  counts <- t(sapply(seq_len(nrow(patterns)), function(i) {
    same <- h$Infl == patterns$Infl[i] & h$Type == patterns$Type[i] &
      h$Cont == patterns$Cont[i]
    h$Freq[same][order(h$Sat[same])]
  }))
  list(counts = counts,
       X = model.matrix(~ Infl + Type + Cont, patterns)[, -1])
}

# The housing ordered regression (MASS::housing, Sat ~ Infl + Type + Cont,
# counts Freq) in JAGS under flat priors: the 24 covariate patterns as
# multinomial counts, the cutpoints the sorted pair of vague normals. Draws
# of b[1..6] and cut[1..2], one chain.
housing_jags <- function(link, iterations, seed = 6) {
  pattern <- housing_counts()
  counts <- pattern$counts
  Xp <- pattern$X
  F <- if (link == "probit") "phi" else "ilogit"
  code <- gsub("F(", paste0(F, "("), fixed = TRUE, "model {
    for (i in 1:n) {
      mu[i] <- inprod(X[i, ], b)
      q[i, 1] <- F(cut[1] - mu[i])
      q[i, 2] <- F(cut[2] - mu[i]) - q[i, 1]
      q[i, 3] <- 1 - F(cut[2] - mu[i])
      y[i, 1:3] ~ dmulti(q[i, 1:3], total[i])
    }
    for (j in 1:p) { b[j] ~ dnorm(0, 1.0E-6) }
    for (k in 1:2) { c0[k] ~ dnorm(0, 1.0E-6) }
    cut[1:2] <- sort(c0)
  }")
  rjags::load.module("glm", quiet = TRUE)
  model <- rjags::jags.model(textConnection(code),
                             data = list(y = counts, total = rowSums(counts),
                                         X = Xp, n = nrow(Xp), p = ncol(Xp)),
                             inits = list(b = rep(0, ncol(Xp)),
                                          c0 = c(-0.3, 0.4),
                                          .RNG.name = "base::Mersenne-Twister",
                                          .RNG.seed = seed),
                             quiet = TRUE)
  update(model, 1000, progress.bar = "none")
  as.matrix(rjags::coda.samples(model, c("b", "cut"), iterations,
                                progress.bar = "none")[[1]])
}

# Each column's mean within 4 combined Monte Carlo standard errors of the
# reference's, and its sd within 10%.
expect_same_posterior <- function(ours, theirs, k = 4) {
  for (j in seq_len(ncol(ours))) {
    se <- sqrt(var(ours[, j]) / coda::effectiveSize(ours[, j]) +
                 var(theirs[, j]) / coda::effectiveSize(theirs[, j]))
    expect_lt(abs(mean(ours[, j]) - mean(theirs[, j])), k * se,
              label = colnames(theirs)[j])
    expect_lt(abs(sd(ours[, j]) / sd(theirs[, j]) - 1), 0.1,
              label = paste(colnames(theirs)[j], "sd"))
  }
}
