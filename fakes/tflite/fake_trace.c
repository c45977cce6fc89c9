/*
 * Appends the given line and a newline to the file named by FAKE_TFLITE_TRACE, opening and closing
 * it on each call; does nothing when that variable is unset or empty.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "fake_abi.h"

void fake_trace(const char* line) {
    const char* path = getenv("FAKE_TFLITE_TRACE");
    if (path == NULL || path[0] == '\0') return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    size_t n = strlen(line);
    ssize_t w = write(fd, line, n);
    w = write(fd, "\n", 1);
    (void)w;
    close(fd);
}
