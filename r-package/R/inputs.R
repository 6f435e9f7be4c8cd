# What tsp(), tst(), predict() and plot() accept as a table and as labels,
# brought to one form: a numeric matrix of genes x samples with the genes'
# names, and labels 0 and 1 with the names of the two classes.

# A table: list(values, names, namesRead, samples, sampleData).
velmoraTable <- function(x, what = "x") {
    sampleData <- NULL
    if (methods::is(x, "ExpressionSet")) {
        if (!requireNamespace("Biobase", quietly = TRUE))
            stop(what, " is an ExpressionSet, but the package Biobase is not installed",
                 call. = FALSE)
        sampleData <- Biobase::pData(x)
        x <- Biobase::exprs(x)
    } else if (methods::is(x, "SummarizedExperiment")) {
        if (!requireNamespace("SummarizedExperiment", quietly = TRUE))
            stop(what, " is a SummarizedExperiment, but the package SummarizedExperiment ",
                 "is not installed", call. = FALSE)
        if (length(SummarizedExperiment::assays(x)) == 0)
            stop(what, " is a SummarizedExperiment without an assay", call. = FALSE)
        sampleData <- as.data.frame(SummarizedExperiment::colData(x))
        x <- SummarizedExperiment::assay(x, 1)
    }
    if (is.data.frame(x)) {
        numeric <- vapply(x, is.numeric, logical(1))
        if (!all(numeric))
            stop(sprintf("%s: column '%s' of the data.frame is not numeric", what,
                         names(x)[!numeric][1]), call. = FALSE)
        automatic <- .row_names_info(x) < 0
        m <- as.matrix(x)
        if (automatic) rownames(m) <- NULL
        x <- m
    } else if (isS4(x)) {
        # A delayed or sparse assay, say.
        x <- as.matrix(x)
    }
    if (!is.matrix(x) || !(is.numeric(x) || (is.logical(x) && all(is.na(x)))))
        stop(what, " must be a numeric matrix (genes x samples), a data.frame, an ",
             "ExpressionSet or a SummarizedExperiment", call. = FALSE)
    if (nrow(x) < 1 || ncol(x) < 1)
        stop(sprintf("%s has %d genes and %d samples; it needs at least one of each", what,
                     nrow(x), ncol(x)), call. = FALSE)
    storage.mode(x) <- "double"
    geneNames <- rownames(x)
    namesRead <- !is.null(geneNames)
    if (!namesRead) geneNames <- sprintf("probe%d", seq_len(nrow(x)) + 1L)
    bad <- which(!is.finite(x))
    if (length(bad) > 0) {
        at <- bad[1] - 1
        gene <- at %% nrow(x) + 1
        sample <- at %/% nrow(x) + 1
        value <- x[bad[1]]
        stop(sprintf("%s: %s for gene %s in sample %s%s", what,
                     if (is.na(value) && !is.nan(value)) "NA" else format(value),
                     describeGene(geneNames, namesRead, gene),
                     describeSample(colnames(x), sample),
                     if (is.na(value)) "" else " (values must be finite)"), call. = FALSE)
    }
    list(values = x, names = geneNames, namesRead = namesRead, samples = colnames(x),
         sampleData = sampleData)
}

describeGene <- function(names, namesRead, g) {
    if (namesRead) sprintf("'%s' (row %d)", names[g], g) else sprintf("%d (row %d)", g, g)
}

describeSample <- function(names, s) {
    if (is.null(names)) sprintf("%d", s) else sprintf("'%s' (column %d)", names[s], s)
}

# Labels: list(labels = 0/1 integers, classes = the two class names).
# partial: labels of new samples, which may hold one class only, or NA for
# samples of unknown class.
velmoraLabels <- function(y, table, what = "y", partial = FALSE) {
    n <- ncol(table$values)
    if (is.character(y) && length(y) == 1 && n != 1) {
        sampleData <- table$sampleData
        if (is.null(sampleData))
            stop(sprintf(paste0("%s = '%s' names a column of the sample data, but x has ",
                                "none (a matrix or data.frame); give the labels themselves"),
                         what, y), call. = FALSE)
        if (!y %in% names(sampleData))
            stop(sprintf("%s: '%s' is not a column of the sample data (its columns: %s)", what,
                         y, paste(names(sampleData), collapse = ", ")), call. = FALSE)
        y <- sampleData[[y]]
    }
    if (length(y) != n)
        stop(sprintf("%s has %d labels for the %d samples of x", what, length(y), n),
             call. = FALSE)
    missing <- which(is.na(y))
    if (length(missing) > 0 && !partial)
        stop(sprintf("%s: sample %s has no label (NA)", what,
                     describeSample(table$samples, missing[1])), call. = FALSE)
    if (is.character(y) && !partial) y <- factor(y)
    if (is.factor(y)) {
        classes <- levels(y)
        if (length(classes) != 2)
            stop(sprintf(paste0("%s: a factor of %d levels; two classes are needed (the ",
                                "first level is class 0)"), what, length(classes)),
                 call. = FALSE)
        labels <- as.integer(y) - 1L
    } else if (is.logical(y)) {
        classes <- c("FALSE", "TRUE")
        labels <- as.integer(y)
    } else if (is.numeric(y)) {
        bad <- which(!is.na(y) & y != 0 & y != 1)
        if (length(bad) > 0)
            stop(sprintf("%s: labels must be 0 or 1, but sample %s has the label %s", what,
                         describeSample(table$samples, bad[1]), format(y[bad[1]])),
                 call. = FALSE)
        classes <- c("0", "1")
        labels <- as.integer(y)
    } else {
        stop(what, " must be 0/1 numbers, logical values, a factor of two levels or the ",
             "name of a column of the sample data", call. = FALSE)
    }
    counts <- tabulate(labels + 1L, 2)
    if (!partial) for (c in 1:2)
        if (counts[c] == 0)
            stop(sprintf("%s: no samples of class %d ('%s')", what, c - 1, classes[c]),
                 call. = FALSE)
    list(labels = labels, classes = classes)
}

# A count argument: one whole number from low to high.
wholeNumber <- function(value, name, low, high = .Machine$integer.max) {
    if (!is.numeric(value) || length(value) != 1 || is.na(value) || value != round(value) ||
        value < low || value > high)
        stop(sprintf("%s must be one whole number from %s to %s", name, format(low),
                     format(high, scientific = FALSE)), call. = FALSE)
    as.integer(value)
}

seedText <- function(seed) {
    if (is.character(seed) && length(seed) == 1 && grepl("^[0-9]+$", seed)) return(seed)
    if (!is.numeric(seed) || length(seed) != 1 || is.na(seed) || seed != round(seed) ||
        seed < 0 || seed > 2^53)
        stop("seed must be a whole number from 0 to 2^53 (or, larger, a string of digits ",
             "up to 2^64 - 1)", call. = FALSE)
    sprintf("%.0f", seed)
}

threadCount <- function(threads) {
    if (is.null(threads)) return(0L)
    wholeNumber(threads, "threads", 1, 4096)
}
