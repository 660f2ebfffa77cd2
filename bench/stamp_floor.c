/* The least an incremental run must do to know that nothing changed: one
 * lstat of each source and each result, named one a line on standard
 * input. Prints how many were there. */
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

int main(void) {
    static char line[8192];
    long there = 0;
    while (fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\n")] = '\0';
        struct stat info;
        if (lstat(line, &info) == 0) there++;
    }
    printf("%ld\n", there);
    return 0;
}
