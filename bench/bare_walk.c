/* The least a walk of a tree can do on Linux, as the floor the benchmark
 * measures dirtot against: each directory opened from its parent's
 * descriptor, read with getdents64, and one statx for each entry that is not
 * a directory. Names that begin with a dot are left out, as dirtot leaves
 * them out. It prints the number of files and their bytes on one line, so
 * that the benchmark can check that it did the same work as dirtot.
 *
 *     bare_walk [-t THREADS] PATH
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { BUFFER = 32 * 1024 };
#define OPEN_FLAGS (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)

struct totals {
    uint64_t files;
    uint64_t bytes;
};

static void fail(const char *what, const char *name)
{
    fprintf(stderr, "bare_walk: %s %s: %s\n", what, name, strerror(errno));
    exit(1);
}

static void *allocate(size_t size)
{
    void *p = malloc(size);
    if (!p) {
        fputs("bare_walk: out of memory\n", stderr);
        exit(1);
    }
    return p;
}

/* Sizes one entry that is not known to be a directory; returns whether it is
 * one after all. The type is asked for only where getdents64 left it out, so
 * that the floor asks the kernel for nothing the job does not need. */
static int size_entry(int dir, const struct dirent64 *e, struct totals *t)
{
    unsigned mask = STATX_SIZE | (e->d_type == DT_UNKNOWN ? STATX_TYPE : 0);
    struct statx st;
    if (statx(dir, e->d_name, AT_SYMLINK_NOFOLLOW, mask, &st) != 0)
        fail("statx", e->d_name);
    if (e->d_type == DT_UNKNOWN && S_ISDIR(st.stx_mode))
        return 1;
    t->files++;
    t->bytes += st.stx_size;
    return 0;
}

/* One processor: depth first, recursing in the middle of a directory's
 * buffer, so each level keeps a buffer of its own (made once and reused). */
static char **buffers;
static size_t levels;

static void walk(int dir, size_t depth, struct totals *t)
{
    if (depth == levels) {
        buffers = realloc(buffers, (levels + 1) * sizeof *buffers);
        if (!buffers)
            fail("realloc", "");
        buffers[levels++] = allocate(BUFFER);
    }
    char *buffer = buffers[depth];
    for (;;) {
        ssize_t n = getdents64(dir, buffer, BUFFER);
        if (n < 0)
            fail("getdents64", "");
        if (n == 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const struct dirent64 *e = (const struct dirent64 *)(buffer + at);
            at += e->d_reclen;
            if (e->d_name[0] == '.')
                continue;
            if (e->d_type == DT_DIR || size_entry(dir, e, t)) {
                int sub = openat(dir, e->d_name, OPEN_FLAGS);
                if (sub < 0)
                    fail("openat", e->d_name);
                walk(sub, depth + 1, t);
            }
        }
    }
    close(dir);
}

/* Several threads share a stack of directories still to read, under one
 * mutex. Each is opened with openat from its parent's descriptor, as on one
 * processor, rather than by its full path, which would make the kernel look
 * up every component again and so raise the floor. The parent's descriptor
 * stays open until the last of its subdirectories has been opened, by
 * whichever thread took it; the stack is taken from the top, so the work
 * stays near the deepest directories and the descriptors held stay about as
 * many as the tree is deep, times the threads. */
struct parent {
    int fd;
    atomic_size_t waiting; /* subdirectories not yet opened */
};

struct pending {
    struct pending *next;
    struct parent *parent; /* NULL: the root, opened by its path */
    char name[];
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
static struct pending *stack;
static int busy;  /* threads reading a directory, which may push more */
static int idle;  /* threads waiting for the stack */

static void release(struct parent *p)
{
    if (p && atomic_fetch_sub(&p->waiting, 1) == 1) {
        close(p->fd);
        free(p);
    }
}

/* Reads one directory; returns its subdirectories, chained, and their count. */
static struct pending *read_shared(int dir, char *buffer, struct totals *t, size_t *count, struct pending **last)
{
    struct pending *head = NULL;
    struct parent *self = NULL;
    *count = 0;
    *last = NULL;
    for (;;) {
        ssize_t n = getdents64(dir, buffer, BUFFER);
        if (n < 0)
            fail("getdents64", "");
        if (n == 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const struct dirent64 *e = (const struct dirent64 *)(buffer + at);
            at += e->d_reclen;
            if (e->d_name[0] == '.')
                continue;
            if (e->d_type == DT_DIR || size_entry(dir, e, t)) {
                if (!self) {
                    self = allocate(sizeof *self);
                    self->fd = dir;
                }
                size_t len = strlen(e->d_name) + 1;
                struct pending *p = allocate(sizeof *p + len);
                memcpy(p->name, e->d_name, len);
                p->parent = self;
                p->next = head;
                head = p;
                if (!*last)
                    *last = p;
                ++*count;
            }
        }
    }
    if (self)
        atomic_init(&self->waiting, *count);
    else
        close(dir);
    return head;
}

static void *worker(void *arg)
{
    struct totals *t = arg;
    char *buffer = allocate(BUFFER);
    pthread_mutex_lock(&lock);
    for (;;) {
        while (!stack && busy > 0) {
            idle++;
            pthread_cond_wait(&wake, &lock);
            idle--;
        }
        if (!stack)
            break;
        struct pending *p = stack;
        stack = p->next;
        busy++;
        pthread_mutex_unlock(&lock);

        int dir = openat(p->parent ? p->parent->fd : AT_FDCWD, p->name, OPEN_FLAGS);
        if (dir < 0)
            fail("openat", p->name);
        release(p->parent);
        free(p);
        size_t count;
        struct pending *last;
        struct pending *found = read_shared(dir, buffer, t, &count, &last);

        pthread_mutex_lock(&lock);
        if (found) {
            last->next = stack;
            stack = found;
        }
        busy--;
        /* Wake the others when there is work for them, or when the walk is
         * over and they would otherwise wait for ever. */
        if (idle && (found || busy == 0))
            pthread_cond_broadcast(&wake);
    }
    pthread_mutex_unlock(&lock);
    free(buffer);
    return NULL;
}

int main(int argc, char **argv)
{
    long threads = 1;
    int opt;
    while ((opt = getopt(argc, argv, "t:")) != -1) {
        char *end;
        if (opt != 't' || (threads = strtol(optarg, &end, 10), *end || threads < 1 || threads > 1024)) {
            fputs("usage: bare_walk [-t THREADS] PATH\n", stderr);
            return 2;
        }
    }
    if (optind != argc - 1) {
        fputs("usage: bare_walk [-t THREADS] PATH\n", stderr);
        return 2;
    }
    const char *root = argv[optind];
    struct totals sum = {0, 0};

    if (threads == 1) {
        int dir = open(root, OPEN_FLAGS);
        if (dir < 0)
            fail("open", root);
        walk(dir, 0, &sum);
    } else {
        size_t len = strlen(root) + 1;
        stack = allocate(sizeof *stack + len);
        stack->next = NULL;
        stack->parent = NULL;
        memcpy(stack->name, root, len);
        pthread_t *ids = allocate(threads * sizeof *ids);
        struct totals *each = calloc(threads, sizeof *each);
        if (!each)
            fail("calloc", "");
        for (long i = 0; i < threads; i++) {
            errno = pthread_create(&ids[i], NULL, worker, &each[i]);
            if (errno)
                fail("pthread_create", "");
        }
        for (long i = 0; i < threads; i++) {
            pthread_join(ids[i], NULL);
            sum.files += each[i].files;
            sum.bytes += each[i].bytes;
        }
        free(each);
        free(ids);
    }
    printf("%llu files %llu bytes\n", (unsigned long long)sum.files, (unsigned long long)sum.bytes);
    return 0;
}
