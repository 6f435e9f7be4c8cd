# The figures: one panel per voting pair, or the triplet's bars, on any
# graphics device; the samples of a fit, or new ones.

# Draws into a PNG file; counts the plots begun (panels) on the way.
drawn <- function(draw) {
    file <- tempfile(fileext = ".png")
    panels <- 0L
    setHook("plot.new", function() panels <<- panels + 1L)
    on.exit({
        setHook("plot.new", NULL, "replace")
        unlink(file)
    })
    grDevices::png(file, width = 900, height = 900)
    draw()
    grDevices::dev.off()
    list(panels = panels, bytes = file.size(file))
}

test_that("a pair figure has one panel per voting pair", {
    t <- readTable(bundledTable())
    fit <- tsp(t$x, t$y, N = 200, k = c(1, 9))
    expect_identical(fit$k$k, 7L)
    all <- drawn(function() plot(fit))
    expect_identical(all$panels, 7L)
    expect_gt(all$bytes, 10000)
    expect_identical(drawn(function() plot(fit, k = 1))$panels, 1L)
    # New samples, with or without their classes; a fit read from a file
    # holds none of its own.
    file <- tempfile(fileext = ".json")
    on.exit(unlink(file))
    writeModel(fit, file)
    back <- readModel(file)
    expect_error(drawn(function() plot(back)), "holds no sample values")
    expect_identical(drawn(function() plot(back, newx = t$x[, 1:20], newy = t$y[1:20]))$panels,
                     7L)
    expect_identical(drawn(function() plot(back, k = 3, newx = t$x))$panels, 3L)
    expect_error(drawn(function() plot(back, newx = t$x[-17, ])), "'1096_g_at' of the classifier")
})

test_that("a triplet figure draws the twelve probabilities", {
    t <- readTable(bundledTable())
    fit <- tst(t$x, t$y, N = 30)
    expect_identical(dim(fit$probabilities), c(2L, 6L))
    expect_equal(rowSums(fit$probabilities), c(`0` = 1, `1` = 1), tolerance = 1e-6)
    expect_identical(drawn(function() plot(fit))$panels, 1L)
})
