# Where the tests find the checkout's tables and the command line.
#
# VELMORA_SOURCE_DIR names the checkout (the CTest test sets it; otherwise
# the tests look upwards from their own folder). VELMORA_CLI names the
# velmora binary of a build: only the comparisons with the command line run
# it, and they are skipped when it is unset.

checkoutDir <- function() {
    dir <- Sys.getenv("VELMORA_SOURCE_DIR")
    if (nzchar(dir)) return(normalizePath(dir))
    here <- normalizePath(".")
    for (i in 1:6) {
        if (file.exists(file.path(here, "examples", "all_bt_example.tsv"))) return(here)
        here <- dirname(here)
    }
    NA_character_
}

bundledTable <- function() {
    installed <- system.file("extdata", "all_bt_example.tsv", package = "velmora")
    if (nzchar(installed)) return(installed)
    dir <- checkoutDir()
    if (is.na(dir)) testthat::skip("the bundled table is not found")
    file.path(dir, "examples", "all_bt_example.tsv")
}

# ../shared/data/all_bt.tsv beside the checkout, when it is there.
sharedTable <- function() {
    dir <- checkoutDir()
    path <- if (is.na(dir)) "" else file.path(dirname(dir), "shared", "data", "all_bt.tsv")
    if (!nzchar(path) || !file.exists(path))
        testthat::skip("../shared/data/all_bt.tsv is not beside the checkout")
    path
}

cliBinary <- function() {
    cli <- Sys.getenv("VELMORA_CLI")
    if (!nzchar(cli)) testthat::skip("VELMORA_CLI (the velmora binary) is not set")
    if (!file.exists(cli)) stop("VELMORA_CLI names no file: ", cli)
    cli
}

# Runs the command line; stops unless it exits with 0. Returns its standard
# output (or the -o file's lines when the arguments name one).
runCli <- function(args) {
    out <- tempfile()
    err <- tempfile()
    on.exit(unlink(c(out, err)))
    status <- system2(cliBinary(), shQuote(args), stdout = out, stderr = err)
    if (status != 0)
        stop("velmora ", paste(args, collapse = " "), " ended with status ", status, ": ",
             paste(readLines(err), collapse = "\n"))
    readLines(out)
}

# The report lines the command line prints from "*** Classifier:" on, as this
# fit holds them: the figures the R object must reproduce.
reportLines <- function(fit) {
    f <- function(v) sub("NaN", "nan", sprintf("%.4f", v))
    lines <- "*** Classifier:"
    if (inherits(fit, "velmora_tsp")) {
        best <- fit$pairs[1, ]
        lines <- c(lines, sprintf("Indexi: %d", best$index1), sprintf("Indexj: %d", best$index2),
                   sprintf("Primary: %s", f(best$primary)),
                   sprintf("Secondary: %s", f(best$secondary)),
                   sprintf("Name1: '%s'", best$gene1), sprintf("Name2: '%s'", best$gene2),
                   "", "*** Cross-validation:", sprintf("Error Rate: %s", f(fit$error)))
        k <- fit$k
        if (!is.null(k$range) || k$k != 1) {
            lines <- c(lines, "", "*** k-TSP classifier:")
            if (!is.null(k$range)) {
                lines <- c(lines, sprintf(
                    "Chosen from: K = %d to %d, odd, the largest vote statistic",
                    k$tried$k[1], k$tried$k[nrow(k$tried)]))
                lines <- c(lines, sprintf("Error Rate at K = %d: %s, vote statistic: %s",
                                          k$tried$k, f(k$tried$error), f(k$tried$statistic)))
            }
            lines <- c(lines, sprintf("Pairs used: %d", k$k))
            p <- fit$pairs[seq_len(k$k), ]
            lines <- c(lines, sprintf("Pair %d: %d %d '%s' '%s'", seq_len(k$k), p$index1,
                                      p$index2, p$gene1, p$gene2),
                       sprintf("Error Rate: %s", f(k$error)))
        }
    } else {
        g <- fit$genes
        probs <- function(p) paste0(paste(f(p), collapse = " "), " ")
        lines <- c(lines, sprintf("Index%s: %d", c("i", "j", "k"), g$index),
                   sprintf("Primary: %s", f(fit$score)),
                   paste0("Class1_probs: [ ", probs(fit$probabilities[1, ])),
                   paste0("Class2_probs: [ ", probs(fit$probabilities[2, ])),
                   sprintf("Name%d: '%s'", 1:3, g$gene))
    }
    cv <- fit$cv
    if (!is.null(cv)) {
        lines <- c(lines, "", "*** External cross-validation:", sprintf("Folds: %d", cv$folds),
                   sprintf("Repeats: %d", cv$repeats), sprintf("Seed: %s", format(cv$seed)),
                   sprintf("Error Rate: %s", f(cv$error)),
                   sprintf("Sensitivity: %s", f(cv$sensitivity)),
                   sprintf("Specificity: %s", f(cv$specificity)),
                   sprintf("Balanced accuracy: %s", f(cv$balanced_accuracy)),
                   sprintf("Undecided: %d", cv$undecided), sprintf("AUC: %s", f(cv$auc)))
        if (cv$repeats > 1)
            lines <- c(lines, sprintf("Error Rate over repeats: sd %s, min %s, max %s",
                                      f(cv$error_sd), f(cv$error_min), f(cv$error_max)))
        if (inherits(fit, "velmora_tsp") && !is.null(fit$k$range)) {
            chosen <- table(cv$fold_k[cv$fold_k > 0])
            lines <- c(lines, paste0("K chosen: ", paste(
                sprintf("K = %s in %d fold%s", names(chosen), chosen,
                        ifelse(chosen == 1, "", "s")), collapse = ", ")))
        }
    }
    p <- fit$permutation
    if (!is.null(p))
        lines <- c(lines, "", "*** Permutation test:",
                   sprintf("Permutations: %d", p$permutations),
                   sprintf("Seed: %s", format(p$seed)), sprintf("Observed: %s", f(p$observed)),
                   sprintf("P-value: %s", f(p$p_value)),
                   sprintf("Null median: %s", f(p$null_median)),
                   sprintf("Null 95th percentile: %s", f(p$null_95)))
    lines
}

# The report of a command-line run from "*** Classifier:" on.
reportTail <- function(report) {
    at <- match("*** Classifier:", report)
    if (is.na(at)) stop("no classifier in the report:\n", paste(report, collapse = "\n"))
    report[at:length(report)]
}

# What a classifier is, apart from where and how it was made.
classifierOf <- function(fit) {
    fit[setdiff(names(fit), c("call", "input", "json", "data", "backend"))]
}
