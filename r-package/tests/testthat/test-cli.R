# tsp() and tst() against the command line on the same table: the report's
# figures as printed, and the whole classifier (every record, rule, vote and
# null score) as the command line's model file holds it, bit for bit.

# Each case: the command line's arguments after the algorithm word, and the
# same run in R.
cliCases <- list(
    list(name = "pairs, filtered, K from 1 to 9, 10 x 10 folds, 1000 permutations",
         table = "bundled", algorithm = "tsp",
         args = c("-N", "200", "--k", "1:9", "--cv", "10", "--repeats", "10",
                  "--permutations", "1000"),
         r = function(x, y) tsp(x, y, N = 200, k = c(1, 9), cv = 10, repeats = 10,
                                permutations = 1000)),
    list(name = "pairs, unfiltered, secondary tie-break, K = 5, seed 7",
         table = "bundled", algorithm = "tsp",
         args = c("--tie-break", "secondary", "--k", "5", "--cv", "4", "--seed", "7",
                  "--permutations", "100"),
         r = function(x, y) tsp(x, y, k = 5, tieBreak = "secondary", cv = 4, seed = 7,
                                permutations = 100)),
    list(name = "triplet, filtered, 5 folds, 200 permutations",
         table = "bundled", algorithm = "tst",
         args = c("-N", "50", "--cv", "5", "--permutations", "200"),
         r = function(x, y) tst(x, y, N = 50, cv = 5, permutations = 200)),
    list(name = "all_bt, pairs, unfiltered", table = "shared", algorithm = "tsp",
         args = character(0), r = function(x, y) tsp(x, y)),
    list(name = "all_bt, pairs, filtered, K from 1 to 9, 10 x 10 folds, 1000 permutations",
         table = "shared", algorithm = "tsp",
         args = c("-N", "200", "--k", "1:9", "--cv", "10", "--repeats", "10",
                  "--permutations", "1000"),
         r = function(x, y) tsp(x, y, N = 200, k = c(1, 9), cv = 10, repeats = 10,
                                permutations = 1000)),
    list(name = "all_bt, triplet, filtered, 3 folds, seed 3, 50 permutations",
         table = "shared", algorithm = "tst",
         args = c("-N", "100", "--cv", "3", "--seed", "3", "--permutations", "50"),
         r = function(x, y) tst(x, y, N = 100, cv = 3, seed = 3, permutations = 50))
)

tables <- new.env()
tableFor <- function(which) {
    path <- if (which == "bundled") bundledTable() else sharedTable()
    if (is.null(tables[[path]])) tables[[path]] <- c(readTable(path), path = path)
    tables[[path]]
}

for (case in cliCases) {
    test_that(paste("the command line's figures:", case$name), {
        t <- tableFor(case$table)
        cliBinary()
        model <- tempfile(fileext = ".json")
        on.exit(unlink(model))
        report <- runCli(c(t$path, case$algorithm, "-p", case$args, "--model", model))
        fit <- case$r(t$x, t$y)
        expect_equal(reportLines(fit), reportTail(report))
        expect_identical(classifierOf(fit), classifierOf(readModel(model)))
    })
}

test_that("predict() gives the command line's calls, its K and any K", {
    t <- tableFor("bundled")
    cliBinary()
    even <- seq(2, ncol(t$x), by = 2)
    odd <- seq(1, ncol(t$x), by = 2)
    train <- tempfile(fileext = ".tsv")
    test <- tempfile(fileext = ".tsv")
    model <- tempfile(fileext = ".json")
    on.exit(unlink(c(train, test, model)))
    writeTsv <- function(cols, file)
        utils::write.table(rbind(class = t$y[cols], t$x[, cols]), file, sep = "\t",
                           quote = FALSE, col.names = FALSE)
    writeTsv(even, train)
    writeTsv(odd, test)
    runCli(c(train, "tsp", "-p", "-N", "200", "--k", "1:9", "--model", model))
    fit <- readModel(model)
    testTable <- readTable(test)
    for (k in list(NULL, 1, 3, 9)) {
        calls <- runCli(c(test, "predict", "-p", "--model", model,
                          if (!is.null(k)) c("--k", k)))
        cli <- utils::read.delim(text = calls, colClasses = "character")
        predicted <- predict(fit, testTable$x, k = k)
        votes <- predict(fit, testTable$x, k = k, type = "vote")
        expect_identical(ifelse(is.na(predicted), "NA", as.character(predicted)), cli$predicted)
        expect_identical(sprintf("%.4f", votes), cli$mean_vote)
    }
    # The same classifier trained in R calls the same way.
    mine <- tsp(t$x[, even], t$y[even], N = 200, k = c(1, 9))
    expect_identical(predict(mine, testTable$x), predict(fit, testTable$x))
})

test_that("a model round-trips R -> command line -> R", {
    t <- tableFor("bundled")
    cliBinary()
    file <- tempfile(fileext = ".json")
    on.exit(unlink(file))
    fit <- tsp(t$x, t$y, N = 200, k = c(1, 9), cv = 5, permutations = 20)
    writeModel(fit, file)
    back <- readModel(file)
    expect_identical(classifierOf(back), classifierOf(fit))
    expect_identical(predict(back, t$x), predict(fit, t$x))
    calls <- utils::read.delim(text = runCli(c(t$path, "predict", "-p", "--model", file)),
                               colClasses = "character")
    votes <- predict(fit, t$x, type = "vote")
    expect_identical(sprintf("%.4f", votes), calls$mean_vote)
    expect_identical(as.character(predict(fit, t$x)), calls$predicted)
    # The class names ride along in the file, and the command line calls by them.
    named <- tsp(t$x, factor(ifelse(t$y == 0, "B", "T")), N = 200)
    writeModel(named, file)
    expect_identical(levels(predict(readModel(file), t$x)), c("B", "T"))
    calls <- utils::read.delim(text = runCli(c(t$path, "predict", "-p", "--model", file)),
                               colClasses = "character")
    expect_identical(calls$predicted, as.character(predict(named, t$x)))
})
