# The R package's speed against a plain R top-scoring pair, in one R session.
#
# The baseline is the published TSP rule as a user of base R would write it,
# vectorised over genes: rank every sample, then for every pair of genes
# (i, j) the primary score |P(x_i < x_j | class 0) - P(x_i < x_j | class 1)|,
# the pair with the largest one chosen, ties broken by the larger secondary
# score |mean rank gap in class 0 - mean rank gap in class 1|. It is not any
# published package's code. velmora's tsp(tieBreak = "secondary") must find
# the same pair; both are timed on the bundled table and on slices of
# all_bt.tsv (the first G genes).
#
#   R CMD INSTALL -l LIB r-package
#   R_LIBS=LIB Rscript bench/r_tsp_baseline.R [--quick] [--table FILE] [--threads N]
#
# --quick leaves out the slices above 2,000 genes; --table names another
# table than ../shared/data/all_bt.tsv (seen from the checkout).

library(velmora)

args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
    at <- match(name, args)
    if (is.na(at)) default else args[at + 1]
}
quick <- "--quick" %in% args
threads <- as.integer(option("--threads", NA))
here <- local({
    file <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
    if (length(file) == 1) dirname(normalizePath(file)) else getwd()
})
checkout <- normalizePath(file.path(here, ".."))
bundled <- file.path(checkout, "examples", "all_bt_example.tsv")
shared <- option("--table", file.path(dirname(checkout), "shared", "data", "all_bt.tsv"))

# ------------------------------------------------------------ the baseline

plainTsp <- function(x, y) {
    ranks <- apply(x, 2, rank)  # ties share their average rank
    genes <- nrow(ranks)
    r0 <- t(ranks[, y == 0, drop = FALSE])  # samples x genes
    r1 <- t(ranks[, y == 1, drop = FALSE])
    # The mean rank gap of a pair is the difference of the genes' mean ranks.
    gap <- colMeans(r0) - colMeans(r1)
    best <- c(i = NA, j = NA)
    bestPrimary <- -1
    bestSecondary <- -Inf
    for (i in seq_len(genes - 1)) {
        j <- (i + 1):genes
        p0 <- colMeans(r0[, i] < r0[, j, drop = FALSE])
        p1 <- colMeans(r1[, i] < r1[, j, drop = FALSE])
        primary <- abs(p0 - p1)
        secondary <- abs(gap[i] - gap[j])
        top <- max(primary)
        if (top < bestPrimary) next
        tied <- which(primary == top)
        k <- tied[which.max(secondary[tied])]
        if (top > bestPrimary || secondary[k] > bestSecondary) {
            best <- c(i = i, j = j[k])
            bestPrimary <- top
            bestSecondary <- secondary[k]
        }
    }
    list(genes = unname(best), primary = bestPrimary, secondary = bestSecondary)
}

# ------------------------------------------------------------ timing

elapsed <- function(f) {
    gc()
    started <- Sys.time()
    value <- f()
    list(seconds = as.numeric(Sys.time() - started, units = "secs"), value = value)
}

# The best of `runs` runs, and of as many more as fit in a second.
best <- function(f, runs) {
    times <- numeric(0)
    started <- Sys.time()
    while (length(times) < runs ||
           (length(times) < 100 && as.numeric(Sys.time() - started, units = "secs") < 1))
        times <- c(times, elapsed(f)$seconds)
    min(times)
}

rows <- list()
measure <- function(label, x, y) {
    baseline <- elapsed(function() plainTsp(x, y))
    fit <- tsp(x, y, tieBreak = "secondary", threads = if (is.na(threads)) NULL else threads)
    found <- c(fit$pairs$index1[1], fit$pairs$index2[1])
    same <- setequal(found, baseline$value$genes)
    if (!same)
        stop(sprintf("%s: velmora's pair %d, %d is not the baseline's %d, %d", label, found[1],
                     found[2], baseline$value$genes[1], baseline$value$genes[2]))
    if (abs(fit$pairs$primary[1] - baseline$value$primary) > 1e-6 ||
        abs(fit$pairs$secondary[1] - baseline$value$secondary) > 1e-3 * baseline$value$secondary)
        stop(sprintf("%s: the scores differ: %.6f %.4f against %.6f %.4f", label,
                     fit$pairs$primary[1], fit$pairs$secondary[1], baseline$value$primary,
                     baseline$value$secondary))
    runs <- if (baseline$seconds < 5) 3 else 1
    plain <- min(baseline$seconds, if (runs > 1) best(function() plainTsp(x, y), runs - 1) else Inf)
    many <- best(function() tsp(x, y, tieBreak = "secondary",
                                threads = if (is.na(threads)) NULL else threads), 5)
    one <- best(function() tsp(x, y, tieBreak = "secondary", threads = 1), 5)
    rows[[length(rows) + 1]] <<- data.frame(
        table = label, genes = nrow(x), samples = ncol(x),
        pair = sprintf("%s / %s", fit$pairs$gene1[1], fit$pairs$gene2[1]),
        plain_r_s = plain, velmora_s = many, velmora_1thread_s = one,
        ratio = plain / many, ratio_1thread = plain / one, stringsAsFactors = FALSE)
    cat(sprintf(paste0("%-28s %6d genes: same pair (%s); plain R %.3f s, velmora %.4f s ",
                       "(%.0fx), on one thread %.4f s (%.0fx)\n"), label, nrow(x),
                rows[[length(rows)]]$pair, plain, many, plain / many, one, plain / one))
}

cat(sprintf("velmora %s (%s); %s; load average %s\n",
            as.character(utils::packageVersion("velmora")),
            velmora:::.velmora_backend(if (is.na(threads)) 0L else threads), R.version.string,
            tryCatch(paste(readLines("/proc/loadavg", n = 1), collapse = ""),
                     error = function(e) "unknown")))

t <- readTable(bundled)
measure("bundled table", t$x, t$y)
if (file.exists(shared)) {
    all <- readTable(shared)
    for (g in c(1000, 2000, 4000, 8000, nrow(all$x))) {
        if (quick && g > 2000) break
        g <- min(g, nrow(all$x))
        measure(sprintf("%s, first %d", basename(shared), g), all$x[seq_len(g), ], all$y)
    }
} else {
    cat("no", shared, "- only the bundled table is measured\n")
}
print(do.call(rbind, rows), digits = 4, row.names = FALSE)
