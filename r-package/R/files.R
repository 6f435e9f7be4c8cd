# The files of the command line: its model documents and its tables.

writeModel <- function(fit, file) {
    if (!inherits(fit, c("velmora_tsp", "velmora_tst")))
        stop("fit must be a classifier made by tsp(), tst() or readModel()", call. = FALSE)
    if (!is.character(file) || length(file) != 1 || is.na(file) || !nzchar(file))
        stop("file must be one file name", call. = FALSE)
    .velmora_write_model(fit$json, path.expand(file))
    invisible(file)
}

readModel <- function(file) {
    if (!is.character(file) || length(file) != 1 || is.na(file) || !nzchar(file))
        stop("file must be one file name", call. = FALSE)
    fitOf(.velmora_read_model(path.expand(file)), file)
}

readTable <- function(file, names = TRUE) {
    if (!is.character(file) || length(file) != 1 || is.na(file) || !nzchar(file))
        stop("file must be one file name", call. = FALSE)
    if (!is.logical(names) || length(names) != 1 || is.na(names))
        stop("names must be TRUE or FALSE", call. = FALSE)
    t <- .velmora_read_table(path.expand(file), names)
    list(x = t$x, y = t$labels)
}
