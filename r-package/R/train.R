
tsp <- function(x, y, N = 0, k = 1, tieBreak = c("index", "secondary"), cv = 0, repeats = 1,
                seed = 1, permutations = 0, threads = NULL) {
    tieBreak <- match.arg(tieBreak)
    if (!is.numeric(k) || !(length(k) %in% 1:2) || anyNA(k) || any(k != round(k)) ||
        any(k < 1) || any(k > 1e6))
        stop("k must be a whole number of pairs, or a range such as c(1, 9)", call. = FALSE)
    if (length(k) == 1 && k %% 2 == 0)
        stop(sprintf("k = %d: k-TSP votes with an odd number of pairs", k), call. = FALSE)
    if (length(k) == 2 && k[1] > k[2])
        stop(sprintf("k = c(%d, %d): the range runs from the smaller to the larger", k[1], k[2]),
             call. = FALSE)
    if (length(k) == 2 && bitwOr(k[1], 1L) > k[2])
        stop(sprintf("k = c(%d, %d) holds no odd number of pairs", k[1], k[2]), call. = FALSE)
    train("tsp", x, y, N, k, tieBreak, cv, repeats, seed, permutations, threads,
          deparse1(substitute(x)), match.call())
}

tst <- function(x, y, N = 0, cv = 0, repeats = 1, seed = 1, permutations = 0, threads = NULL) {
    train("tst", x, y, N, 1, "index", cv, repeats, seed, permutations, threads,
          deparse1(substitute(x)), match.call())
}

train <- function(kind, x, y, N, k, tieBreak, cv, repeats, seed, permutations, threads,
                  input, call) {
    table <- velmoraTable(x)
    labelled <- velmoraLabels(y, table)
    samples <- ncol(table$values)
    if (!is.numeric(N) || length(N) != 1 || is.na(N) || N != round(N))
        stop("N must be one whole number (0 or less: no filtering)", call. = FALSE)
    N <- if (N < 1) 0L else if (N > .Machine$integer.max) .Machine$integer.max else as.integer(N)
    if (N > nrow(table$values))
        message(sprintf("velmora: N = %d is more than the %d genes of x; keeping all %d", N,
                        nrow(table$values), nrow(table$values)))
    cv <- wholeNumber(cv, "cv", 0, samples)
    if (cv == 1)
        stop(sprintf("cv must be 0 (none) or a number of folds from 2 to the %d samples",
                     samples), call. = FALSE)
    repeats <- wholeNumber(repeats, "repeats", 1, 1e7)
    if (repeats != 1 && cv == 0) stop("repeats needs cv", call. = FALSE)
    if (as.double(cv) * repeats > 1e7)
        stop(sprintf("cv = %d with repeats = %d learns %.0f folds, more than the maximum of 1e7",
                     cv, repeats, as.double(cv) * repeats), call. = FALSE)
    permutations <- wholeNumber(permutations, "permutations", 0, 1e7)
    settings <- list(triplet = kind == "tst", N = N, secondary = tieBreak == "secondary",
                     k_first = as.integer(k[1]), k_last = as.integer(k[length(k)]),
                     k_ranged = length(k) == 2, cv = cv, repeats = repeats,
                     seed = seedText(seed), permutations = permutations,
                     threads = threadCount(threads), classes = labelled$classes)
    out <- .velmora_train(table$values, labelled$labels, table$names, table$namesRead, input,
                          settings)
    if (!out$found) stop("No pairs found.  Try different input settings", call. = FALSE)
    fit <- fitOf(out$json, input)
    fit$call <- call
    # What plot() draws: the samples' own values of the genes the records use.
    rows <- sort(unique(as.vector(fit$records$index)))
    fit$data <- list(values = table$values[rows, , drop = FALSE], rows = rows,
                     labels = labelled$labels, panel_errors = out$panel_errors)
    fit
}

`%||%` <- function(a, b) if (is.null(a)) b else a

seedValue <- function(text) {
    v <- as.numeric(text)
    if (v <= 2^53) v else text
}

# The R object of a classifier, from its model document alone: a fit made
# here and one read from a model file are the same object (the latter without
# the sample values plot() draws).
fitOf <- function(json, origin) {
    m <- .velmora_model_list(json, origin)
    classes <- m[["class_names"]] %||% c("0", "1")
    rec <- m$records
    common <- list(
        classes = classes,
        samples = stats::setNames(as.integer(c(m$class0_samples, m$class1_samples)), classes),
        n_genes = as.integer(m$file_genes),
        names_read = m$names_read,
        filter = if (is.null(m[["filter"]])) NULL else
            list(N = as.integer(m$filter$requested),
                 kept = data.frame(gene = m$filter$name, index = m$filter$index,
                                   stringsAsFactors = FALSE)),
        cv = cvOf(m[["external"]]),
        permutation = permutationOf(m[["permutation"]]),
        input = m$input_file,
        backend = m$backend,
        version = m$velmora_version,
        records = list(index = rec$index),
        json = json)
    if (m$kind == "tsp") {
        pairs <- data.frame(gene1 = rec$name[, 1], gene2 = rec$name[, 2],
                            index1 = rec$index[, 1], index2 = rec$index[, 2],
                            primary = rec$primary, secondary = rec$secondary,
                            class0_fraction = rec$class0_fraction,
                            class1_fraction = rec$class1_fraction,
                            learned_class = rec$learned_class, stringsAsFactors = FALSE)
        loo <- m[["loo"]] %||% list(error = NaN, decided = 0, misclassified = 0)
        loo[c("decided", "misclassified")] <- lapply(loo[c("decided", "misclassified")],
                                                     as.integer)
        voting <- m[["voting"]]
        k <- if (is.null(voting)) {
            list(k = as.integer(m$voting_records), error = if (m$voting_records == 1) loo$error else NA_real_,
                 range = NULL, tried = NULL)
        } else {
            list(k = as.integer(voting$k), error = voting$error,
                 range = if (voting$ranged) as.integer(c(voting$first, voting$last)) else NULL,
                 tried = if (voting$ranged)
                     data.frame(k = voting$tried, error = voting$errors,
                                statistic = voting$statistics) else NULL)
        }
        fit <- c(list(pairs = pairs, error = loo$error, loo = loo, k = k), common)
        class(fit) <- "velmora_tsp"
    } else {
        genes <- data.frame(gene = rec$name[1, ], index = rec$index[1, ],
                            stringsAsFactors = FALSE)
        orderings <- orderingNames(c("i", "j", "k"))
        probabilities <- rbind(rec$probs0[1, ], rec$probs1[1, ])
        dimnames(probabilities) <- list(classes, orderings)
        votes <- stats::setNames(rec$ordering_votes[1, ], orderings)
        triplets <- data.frame(gene1 = rec$name[, 1], gene2 = rec$name[, 2],
                               gene3 = rec$name[, 3], index1 = rec$index[, 1],
                               index2 = rec$index[, 2], index3 = rec$index[, 3],
                               score = rec$primary, stringsAsFactors = FALSE)
        fit <- c(list(genes = genes, score = rec$primary[1], probabilities = probabilities,
                      ordering_votes = votes, triplets = triplets), common)
        class(fit) <- "velmora_tst"
    }
    fit
}

# The six orderings of genes (a, b, c), in the order of the probabilities.
orderingNames <- function(g, sep = " <= ") {
    o <- list(c(1, 2, 3), c(1, 3, 2), c(2, 1, 3), c(2, 3, 1), c(3, 1, 2), c(3, 2, 1))
    vapply(o, function(p) paste(g[p], collapse = sep), character(1))
}

cvOf <- function(e) {
    if (is.null(e)) return(NULL)
    list(folds = as.integer(e$folds), repeats = as.integer(e$repeats), seed = seedValue(e$seed), error = e$error,
         error_sd = e$error_sd, error_min = e$error_min, error_max = e$error_max,
         sensitivity = e$sensitivity, specificity = e$specificity,
         balanced_accuracy = e$balanced_accuracy, auc = e$auc, decided = as.integer(e$decided),
         misclassified = as.integer(e$misclassified), undecided = as.integer(e$undecided),
         votes = e$votes,
         calls = e$calls, fold_k = if (length(e$fold_k) > 0) e$fold_k else NULL)
}

permutationOf <- function(p) {
    if (is.null(p)) return(NULL)
    list(permutations = as.integer(p$permutations), seed = seedValue(p$seed), observed = p$observed,
         p_value = p$p_value, null_median = p$null_median, null_95 = p$null_95,
         at_least = as.integer(p$at_least), null = p$null)
}
