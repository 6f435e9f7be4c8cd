# The forms of x and y: every form of the same table and labels gives the
# same classifier; what cannot be trained on is refused naming its place.

bundled <- function() readTable(bundledTable())

test_that("ExpressionSet and SummarizedExperiment inputs give the matrix's fit", {
    t <- bundled()
    classes <- factor(ifelse(t$y == 0, "B-cell", "T-cell"))
    samples <- sprintf("S%03d", seq_len(ncol(t$x)))
    x <- t$x
    colnames(x) <- samples
    sampleData <- data.frame(lineage = classes, row.names = samples)
    reference <- classifierOf(tsp(x, classes, N = 200, k = c(1, 5), cv = 4,
                                  permutations = 25))
    skip_if_not_installed("Biobase")
    eset <- Biobase::ExpressionSet(assayData = x,
                                   phenoData = Biobase::AnnotatedDataFrame(sampleData))
    expect_identical(classifierOf(tsp(eset, "lineage", N = 200, k = c(1, 5), cv = 4,
                                      permutations = 25)), reference)
    expect_identical(classifierOf(tsp(eset, classes, N = 200, k = c(1, 5), cv = 4,
                                      permutations = 25)), reference)
    skip_if_not_installed("SummarizedExperiment")
    se <- SummarizedExperiment::SummarizedExperiment(assays = list(exprs = x),
                                                     colData = sampleData)
    expect_identical(classifierOf(tsp(se, "lineage", N = 200, k = c(1, 5), cv = 4,
                                      permutations = 25)), reference)
    expect_identical(classifierOf(tst(se, "lineage", N = 30)),
                     classifierOf(tst(x, classes, N = 30)))
    # predict() takes them as new samples too.
    fit <- tsp(x, classes, N = 200, k = c(1, 5))
    expect_identical(predict(fit, se), predict(fit, x))
    expect_identical(predict(fit, eset, type = "vote"), predict(fit, x, type = "vote"))
})

test_that("every form of the labels and of a matrix gives the same fit", {
    t <- bundled()
    reference <- classifierOf(tsp(t$x, t$y, N = 100))
    same <- function(x, y) {
        fit <- classifierOf(tsp(x, y, N = 100))
        fit[c("classes", "samples")] <- reference[c("classes", "samples")]
        expect_identical(fit, reference)
    }
    same(t$x, as.integer(t$y))
    same(t$x, t$y == 1)
    same(t$x, factor(t$y, labels = c("B", "T")))
    same(t$x, c("B", "T")[t$y + 1])
    same(as.data.frame(t$x), t$y)
    # The first level is class 0, whatever its name.
    relevelled <- factor(ifelse(t$y == 0, "zeta", "alpha"), levels = c("zeta", "alpha"))
    fit <- tsp(t$x, relevelled, N = 100)
    same(t$x, relevelled)
    expect_identical(fit$classes, c("zeta", "alpha"))
    expect_identical(unname(fit$samples), c(95L, 33L))
    expect_identical(levels(predict(fit, t$x)), c("zeta", "alpha"))
    # Without row names genes go by number and are named as the command line
    # names them; the model finds them by number.
    unnamed <- t$x
    rownames(unnamed) <- NULL
    fit <- tsp(unnamed, t$y, N = 100)
    expect_false(fit$names_read)
    expect_identical(fit$pairs$index1, reference$pairs$index1)
    expect_identical(fit$pairs$gene1, sprintf("probe%d", reference$pairs$index1 + 1L))
    expect_error(predict(fit, unnamed[-1, ]), "399 genes, but the model was trained on 400")
})

test_that("threads do not change a result", {
    t <- bundled()
    one <- tsp(t$x, t$y, N = 150, k = c(1, 7), cv = 5, repeats = 2, permutations = 30,
               threads = 1)
    many <- tsp(t$x, t$y, N = 150, k = c(1, 7), cv = 5, repeats = 2, permutations = 30,
                threads = 6)
    expect_identical(classifierOf(one), classifierOf(many))
    expect_match(one$backend, "1 CPU thread")
})

test_that("what cannot be trained on is refused, naming the place", {
    t <- bundled()
    x <- t$x[1:30, 1:20]
    y <- t$y[1:20]
    y[1:5] <- 1
    withNa <- x
    withNa[7, 12] <- NA
    colnamed <- withNa
    colnamed[7, 12] <- Inf
    colnames(colnamed) <- sprintf("s%d", 1:20)
    frame <- as.data.frame(x)
    frame$note <- "text"
    small <- tsp(x, y)
    # clang-format off
    cases <- list(
        list(function() tsp(withNa, y), "NA for gene '1045_s_at' \\(row 7\\) in sample 12"),
        list(function() tsp(colnamed, y),
             "Inf for gene '1045_s_at' \\(row 7\\) in sample 's12' \\(column 12\\)"),
        list(function() tsp(frame, y), "column 'note' of the data.frame is not numeric"),
        list(function() tsp(x, y[-1]), "y has 19 labels for the 20 samples"),
        list(function() tsp(x, replace(y, 3, 2)), "labels must be 0 or 1, but sample 3 has the label 2"),
        list(function() tsp(x, replace(y, 4, NA)), "sample 4 has no label"),
        list(function() tsp(x, rep(0, 20)), "no samples of class 1"),
        list(function() tsp(x, factor(y, levels = c(0, 1, 2))), "a factor of 3 levels"),
        list(function() tsp(x, "class"), "names a column of the sample data, but x has none"),
        list(function() tsp(letters, y), "must be a numeric matrix"),
        list(function() tsp(x, y, k = 2), "odd number of pairs"),
        list(function() tsp(x, y, k = c(4, 4)), "holds no odd number"),
        list(function() tsp(x, y, k = c(5, 3)), "from the smaller to the larger"),
        list(function() tsp(x, y, k = 11), "asks for more pairs than the 10 the search found"),
        list(function() tsp(x, y, cv = 1), "cv must be 0"),
        list(function() tsp(x, y, cv = 21), "cv must be one whole number from 0 to 20"),
        list(function() tsp(x, y, repeats = 3), "repeats needs cv"),
        list(function() tsp(x, y, seed = -1), "seed must be a whole number"),
        list(function() tsp(x, y, permutations = 1.5), "permutations must be one whole number"),
        list(function() tsp(x, y, threads = 0), "threads must be one whole number"),
        list(function() tsp(x[c(1, 1, 2:30), ], y), "'1005_at' names genes 1 and 2"),
        list(function() predict(small, x[-small$pairs$index2[1], ]),
             sprintf("gene '%s' of the model is not in 'newx'", small$pairs$gene2[1])),
        list(function() predict(tsp(x, y), x, k = 11), "k must be one whole number from 1 to 10"),
        list(function() predict(tst(x, y), x, k = 3), "votes with k = 1 only"),
        list(function() readModel("/nonexistent/m.json"), "cannot open model file ./nonexistent/m.json."),
        list(function() readTable("/nonexistent/t.tsv"), "File not found: /nonexistent/t.tsv")
    )
    # clang-format on
    for (case in cases) expect_error(case[[1]](), case[[2]], info = case[[2]])
})

test_that("an interrupt stops a long run at the next repetition", {
    skip_on_os("windows")
    t <- bundled()
    # About a minute of permutations; the interrupt comes after half a second.
    system(sprintf("(sleep 0.5; kill -INT %d) > /dev/null 2>&1 &", Sys.getpid()))
    started <- Sys.time()
    outcome <- tryCatch(tsp(t$x, t$y, N = 200, permutations = 1e6),
                        interrupt = function(e) "interrupted")
    elapsed <- as.numeric(Sys.time() - started, units = "secs")
    expect_identical(outcome, "interrupted")
    # It came during the permutations (the checks before them take milliseconds),
    # and ended them well before their end.
    expect_gt(elapsed, 0.45)
    expect_lt(elapsed, 10)
    # Nothing is left behind: the next run gives its usual figures.
    expect_equal(tsp(t$x, t$y, N = 200)$error, 2 / 128)
})

test_that("the files of the command line: tables and models", {
    t <- bundled()
    expect_identical(dim(t$x), c(400L, 128L))
    expect_identical(rownames(t$x)[17], "1096_g_at")
    expect_identical(as.vector(table(t$y)), c(95L, 33L))
    fit <- tst(t$x, t$y, N = 40, cv = 3)
    file <- tempfile(fileext = ".json")
    on.exit(unlink(file))
    expect_identical(writeModel(fit, file), file)
    back <- readModel(file)
    expect_s3_class(back, "velmora_tst")
    expect_identical(classifierOf(back), classifierOf(fit))
    expect_identical(predict(back, t$x, type = "vote"), predict(fit, t$x, type = "vote"))
    expect_error(writeModel(list(), file), "must be a classifier")
    broken <- fit
    broken$json <- sub("\"tst\"", "\"nonsense\"", broken$json)
    expect_error(writeModel(broken, file))
    # A failed write leaves the earlier file as it was.
    expect_identical(classifierOf(readModel(file)), classifierOf(fit))
})
