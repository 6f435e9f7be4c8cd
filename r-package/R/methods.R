# print(), predict() and plot() of the two classifiers.

f4 <- function(v) ifelse(is.na(v) & !is.nan(v), "NA", sprintf("%.4f", v))

className <- function(fit, learned) {
    if (is.na(learned) || learned == 0.5) "neither class" else fit$classes[learned + 1]
}

printTraining <- function(fit, what) {
    cat(sprintf("velmora %s classifier (velmora %s, %s)\n", what, fit$version, fit$backend))
    cat(sprintf("Trained on: %s, %d genes, %d samples: class 0 '%s' %d, class 1 '%s' %d\n",
                fit$input, fit$n_genes, sum(fit$samples), fit$classes[1], fit$samples[1],
                fit$classes[2], fit$samples[2]))
    if (is.null(fit$filter))
        cat("No filtering for differentially expressed genes\n")
    else
        cat(sprintf("Filtered for the top %d differentially expressed genes\n",
                    nrow(fit$filter$kept)))
}

printValidations <- function(fit) {
    cv <- fit$cv
    if (!is.null(cv)) {
        cat(sprintf("\nExternal cross-validation: %d folds, %d repeat%s, seed %s\n", cv$folds,
                    cv$repeats, if (cv$repeats == 1) "" else "s", format(cv$seed)))
        if (cv$repeats > 1)
            cat(sprintf("  Error rate %s (over repeats: sd %s, min %s, max %s)\n", f4(cv$error),
                        f4(cv$error_sd), f4(cv$error_min), f4(cv$error_max)))
        else
            cat(sprintf("  Error rate %s\n", f4(cv$error)))
        cat(sprintf(paste0("  Sensitivity %s, specificity %s, balanced accuracy %s ",
                           "(class 1 '%s' positive)\n"), f4(cv$sensitivity),
                    f4(cv$specificity), f4(cv$balanced_accuracy), fit$classes[2]))
        cat(sprintf("  AUC %s; undecided %d\n", f4(cv$auc), cv$undecided))
        if (!is.null(cv$fold_k) && !is.null(fit$k$range)) {
            chosen <- table(cv$fold_k[cv$fold_k > 0])
            cat("  K chosen:", if (length(chosen) == 0) "none (no fold found a pair)" else
                paste(sprintf("K = %s in %d fold%s", names(chosen), chosen,
                              ifelse(chosen == 1, "", "s")), collapse = ", "), "\n")
        }
    }
    p <- fit$permutation
    if (!is.null(p)) {
        cat(sprintf("\nPermutation test: %d permutations, seed %s\n", p$permutations,
                    format(p$seed)))
        cat(sprintf("  Observed %s, p-value %s\n", f4(p$observed), f4(p$p_value)))
        cat(sprintf("  Null median %s, null 95th percentile %s\n", f4(p$null_median),
                    f4(p$null_95)))
    }
}


print.velmora_tsp <- function(x, ...) {
    fit <- x
    printTraining(fit, "top-scoring pair")
    best <- fit$pairs[1, ]
    cat(sprintf("\nBest pair: '%s' (gene %d) and '%s' (gene %d)\n", best$gene1, best$index1,
                best$gene2, best$index2))
    cat(sprintf("  Primary %s, secondary %s\n", f4(best$primary), f4(best$secondary)))
    cat(sprintf("  '%s' < '%s' votes %s, '%s' > '%s' votes %s\n", best$gene1, best$gene2,
                className(fit, best$learned_class), best$gene1, best$gene2,
                className(fit, 1 - best$learned_class)))
    cat(sprintf("  Leave-one-out error rate %s (%d of %d decided samples misclassified)\n",
                f4(fit$error), fit$loo$misclassified, fit$loo$decided))
    cat(sprintf("\nThe %d gene-disjoint pairs, in report order:\n", nrow(fit$pairs)))
    pairs <- fit$pairs
    shown <- cbind(gene1 = pairs$gene1, gene2 = pairs$gene2, index1 = pairs$index1,
                   index2 = pairs$index2, primary = f4(pairs$primary),
                   secondary = f4(pairs$secondary), frac0 = f4(pairs$class0_fraction),
                   frac1 = f4(pairs$class1_fraction), learned = format(pairs$learned_class))
    rownames(shown) <- seq_len(nrow(shown))
    print(noquote(shown))
    cat("  (frac0, frac1: the share of each class with gene1 < gene2; learned: the class",
        "gene1 < gene2 votes)\n")
    k <- fit$k
    if (!is.null(k$range)) {
        cat(sprintf(paste0("\nk-TSP: K = %d, the largest vote statistic of the odd K from %d ",
                           "to %d\n"), k$k, k$range[1], k$range[2]))
        tried <- k$tried
        for (t in seq_len(nrow(tried)))
            cat(sprintf("  K = %d: leave-one-out error rate %s, vote statistic %s\n",
                        tried$k[t], f4(tried$error[t]), f4(tried$statistic[t])))
    } else {
        cat(sprintf("\nk-TSP: the first %d pair%s vote\n", k$k, if (k$k == 1) "" else "s"))
    }
    cat(sprintf("  Leave-one-out error rate at K = %d: %s\n", k$k, f4(k$error)))
    printValidations(fit)
    invisible(x)
}


print.velmora_tst <- function(x, ...) {
    fit <- x
    printTraining(fit, "top-scoring triplet")
    g <- fit$genes
    cat(sprintf("\nBest triplet: %s\n", paste(sprintf("'%s' (gene %d)", g$gene, g$index),
                                              collapse = ", ")))
    cat(sprintf("  Score (primary) %s\n", f4(fit$score)))
    cat("  Ordering probabilities (i, j, k as above):\n")
    p <- fit$probabilities
    shown <- matrix(f4(p), nrow = 2, dimnames = dimnames(p))
    shown <- rbind(shown, votes = vapply(fit$ordering_votes, function(v) className(fit, v),
                                          character(1)))
    print(noquote(shown))
    printValidations(fit)
    invisible(x)
}

predictCalls <- function(object, newx, k, type) {
    type <- match.arg(type, c("class", "vote"))
    table <- velmoraTable(newx, "newx")
    records <- nrow(object$records$index)
    if (is.null(k)) {
        k <- 0L
    } else if (inherits(object, "velmora_tst")) {
        if (!identical(as.numeric(k), 1)) stop("a triplet classifier votes with k = 1 only",
                                               call. = FALSE)
    } else {
        k <- wholeNumber(k, "k", 1, records)
    }
    calls <- .velmora_predict(object$json, table$values, table$names, table$namesRead,
                              as.integer(k))
    sampleNames <- table$samples
    if (type == "vote") return(stats::setNames(calls$mean_vote, sampleNames))
    predicted <- factor(object$classes[calls$predicted + 1L], levels = object$classes)
    stats::setNames(predicted, sampleNames)
}


predict.velmora_tsp <- function(object, newx, k = NULL, type = c("class", "vote"), ...) {
    predictCalls(object, newx, k, type)
}


predict.velmora_tst <- function(object, newx, k = NULL, type = c("class", "vote"), ...) {
    predictCalls(object, newx, k, type)
}

# The colours and marks of the command line's figure: class 0 blue circles,
# class 1 orange triangles.
classFill <- c("#0072B2", "#E69F00")
classEdge <- c("#00446B", "#8A5F00")
classMark <- c(21, 24)

# The samples a plot draws: the fit's own, or newx labelled newy.
plotSamples <- function(fit, newx, newy) {
    if (is.null(newx)) {
        if (is.null(fit$data))
            stop(paste0("this classifier holds no sample values (it was read from a model ",
                        "file): give newx (and newy for the classes)"), call. = FALSE)
        values <- matrix(NA_real_, nrow = fit$n_genes, ncol = ncol(fit$data$values))
        values[fit$data$rows, ] <- fit$data$values
        return(list(values = values, labels = fit$data$labels, errors = fit$data$panel_errors))
    }
    table <- velmoraTable(newx, "newx")
    labels <- rep(NA_integer_, ncol(table$values))
    if (!is.null(newy)) {
        if (is.character(newy) || is.factor(newy)) {
            # Class names: those of the fit.
            named <- as.character(newy)
            if (length(named) != length(labels))
                stop(sprintf("newy has %d labels for the %d samples of newx", length(named),
                             length(labels)), call. = FALSE)
            labels <- match(named, fit$classes) - 1L
            unknown <- which(!is.na(named) & is.na(labels))
            if (length(unknown) > 0)
                stop(sprintf("newy: '%s' is not a class of the classifier (%s)",
                             named[unknown[1]], paste(fit$classes, collapse = ", ")),
                     call. = FALSE)
        } else {
            labels <- velmoraLabels(newy, table, "newy", partial = TRUE)$labels
        }
    }
    # The genes as predict() finds them: by name, or by number.
    values <- matrix(NA_real_, nrow = fit$n_genes, ncol = ncol(table$values))
    used <- sort(unique(as.vector(fit$records$index)))
    names <- if (inherits(fit, "velmora_tsp")) c(fit$pairs$gene1, fit$pairs$gene2) else
        fit$triplets[, c("gene1", "gene2", "gene3")]
    indices <- as.vector(fit$records$index)
    names <- as.vector(unlist(names))
    if (!fit$names_read && nrow(table$values) != fit$n_genes)
        stop(sprintf("newx has %d genes but the classifier finds its %d genes by number",
                     nrow(table$values), fit$n_genes), call. = FALSE)
    for (u in used) {
        row <- if (fit$names_read) match(names[match(u, indices)], table$names) else u
        if (is.na(row) || row > nrow(table$values))
            stop(sprintf("gene '%s' of the classifier is not in newx", names[match(u, indices)]),
                 call. = FALSE)
        values[u, ] <- table$values[row, ]
    }
    list(values = values, labels = labels, errors = NULL)
}


plot.velmora_tsp <- function(x, k = NULL, newx = NULL, newy = NULL, ...) {
    fit <- x
    k <- if (is.null(k)) fit$k$k else wholeNumber(k, "k", 1, nrow(fit$pairs))
    samples <- plotSamples(fit, newx, newy)
    cols <- ceiling(sqrt(k))
    rows <- ceiling(k / cols)
    if (k > 1) {
        old <- graphics::par(mfrow = c(rows, cols), mar = c(4, 4, 3, 1))
        on.exit(graphics::par(old))
    }
    for (p in seq_len(k)) {
        pair <- fit$pairs[p, ]
        xv <- samples$values[pair$index1, ]
        yv <- samples$values[pair$index2, ]
        cls <- samples$labels
        lim <- range(c(xv, yv))
        error <- if (!is.null(samples$errors) && p <= length(samples$errors))
            sprintf(" \u00B7 Error rate %s", f4(samples$errors[p])) else ""
        title <- sprintf("%sPrimary %s \u00B7 Secondary %s%s",
                         if (k > 1) sprintf("Pair %d \u00B7 ", p) else "", f4(pair$primary),
                         f4(pair$secondary), error)
        graphics::plot(xv, yv, type = "n", xlim = lim, ylim = lim, asp = 1,
                       xlab = pair$gene1, ylab = pair$gene2, main = title,
                       cex.main = if (k > 1) 0.8 else 1, ...)
        graphics::abline(0, 1, col = "grey40", lty = 2)
        # Above y = x gene1 is below gene2: that side votes the learned class.
        usr <- graphics::par("usr")
        graphics::text(usr[1], usr[4], sprintf("  %s < %s: votes %s", pair$gene1, pair$gene2,
                                                className(fit, pair$learned_class)),
                       adj = c(0, 1.5), cex = 0.75, col = "grey25")
        graphics::text(usr[2], usr[3], sprintf("%s > %s: votes %s  ", pair$gene1, pair$gene2,
                                                className(fit, 1 - pair$learned_class)),
                       adj = c(1, -0.8), cex = 0.75, col = "grey25")
        for (c in 0:1) {
            on <- !is.na(cls) & cls == c
            graphics::points(xv[on], yv[on], pch = classMark[c + 1], bg = classFill[c + 1],
                             col = classEdge[c + 1])
        }
        unknown <- is.na(cls)
        if (any(unknown)) graphics::points(xv[unknown], yv[unknown], pch = 4, col = "grey50")
        counts <- tabulate(cls[!is.na(cls)] + 1L, 2)
        graphics::legend("topright", inset = c(0, 0.08),
                         legend = sprintf("%s (n = %d)", fit$classes, counts),
                         pch = classMark, pt.bg = classFill, col = classEdge, bty = "n",
                         cex = 0.8)
    }
    invisible(x)
}


plot.velmora_tst <- function(x, ...) {
    fit <- x
    p <- fit$probabilities
    colnames(p) <- orderingNames(fit$genes$gene, sep = " \u2264 ")
    old <- graphics::par(mar = c(7, 4, 3, 1))
    on.exit(graphics::par(old))
    graphics::barplot(p, beside = TRUE, col = classFill, border = classEdge, ylim = c(0, 1),
                      las = 2, cex.names = 0.7, ylab = "Probability",
                      main = sprintf("Triplet score %s", f4(fit$score)), ...)
    graphics::legend("topright", legend = sprintf("%s (n = %d)", fit$classes, fit$samples),
                     fill = classFill, border = classEdge, bty = "n")
    invisible(x)
}
