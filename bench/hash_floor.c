/* The floor of telling a copied tree by content: read every file named on
 * standard input (one a line) whole and take its XXH3-128 digest, as the
 * record's digests need, in one process. Prints nothing; exit 1 when a
 * file cannot be read. */
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(void) {
    static unsigned char piece[1 << 18];
    char path[4096];
    XXH3_state_t* state = XXH3_createState();
    unsigned long long sum = 0;
    while (fgets(path, sizeof path, stdin)) {
        path[strcspn(path, "\n")] = '\0';
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 1;
        XXH3_128bits_reset(state);
        for (ssize_t n; (n = read(fd, piece, sizeof piece)) > 0;) XXH3_128bits_update(state, piece, (size_t)n);
        close(fd);
        sum += XXH3_128bits_digest(state).low64;
    }
    XXH3_freeState(state);
    return sum == 42 ? 2 : 0; /* (the digests used, so that they are taken) */
}
