/* The least a durable batch must do, in one process: read every picture
 * and mask whole, write the same number of bytes into as many new files in
 * one folder, then one syncfs of the file system and one fsync of the
 * folder. bench/batch.sh measures the tool against it.
 *
 *   durable_floor OUT_DIR BYTES_PER_RESULT < list
 *
 * The list holds a picture's path and its mask's path, tab-separated, one
 * pair a line. Built with -DUNNAMED, each file is made unnamed (O_TMPFILE)
 * and named once written (linkat), as a result that is never seen half
 * written must be. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char buffer[1 << 20];

static int readWhole(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    }
    close(fd);
    return n < 0 ? -1 : 0;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: durable_floor OUT_DIR BYTES_PER_RESULT < list\n");
        return 2;
    }
    const long long bytes = atoll(argv[2]);
    const int folder = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        perror(argv[1]);
        return 1;
    }
    memset(buffer, 0x5a, sizeof buffer);
    char line[8192];
    long count = 0;
    while (fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\n")] = '\0';
        char* tab = strchr(line, '\t');
        if (tab) *tab = '\0';
        if (readWhole(line) != 0 || (tab && readWhole(tab + 1) != 0)) {
            perror(line);
            return 1;
        }
        char name[64];
        snprintf(name, sizeof name, "p%ld.qiv", count++);
#ifdef UNNAMED
        const int fd = openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
#else
        const int fd = openat(folder, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
#endif
        if (fd < 0) {
            perror(name);
            return 1;
        }
        for (long long left = bytes; left > 0;) {
            const ssize_t n = write(fd, buffer, left < (long long)sizeof buffer ? (size_t)left : sizeof buffer);
            if (n <= 0) {
                perror(name);
                return 1;
            }
            left -= n;
        }
#ifdef UNNAMED
        char self[64];
        snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        if (linkat(AT_FDCWD, self, folder, name, AT_SYMLINK_FOLLOW) != 0) {
            perror(name);
            return 1;
        }
#endif
        close(fd);
    }
    if (syncfs(folder) != 0 || fsync(folder) != 0) {
        perror("sync");
        return 1;
    }
    close(folder);
    return 0;
}
