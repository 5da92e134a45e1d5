/* A small FUSE file system for the end-to-end tests: a view of a source
 * directory, read-only but in one mode, that behaves in one of the ways FUSE file systems in use
 * are allowed to, and the kernel passes through unchecked.
 *
 *   testfs MODE SOURCE MOUNTPOINT [MICROSECONDS]
 *
 * MODE is one of:
 *   lie     every listing gives each directory the inode number 4294967295;
 *           stat gives the real one.
 *   shift   stat gives a directory another inode number at every call.
 *   faults  entries fail by name: "eio-size*" cannot be stat'ed, a directory
 *           "eio-open*" cannot be opened, and the listing of a directory
 *           "eio-list*" fails after its first two names, each with EIO;
 *           a directory "eacces-list*" opens, and its listing is refused
 *           at once with EACCES, as file systems that check permission
 *           only when a directory is read do.
 *   delay   every request is answered after MICROSECONDS, as by a drive on a
 *           network share; 64 requests are served at once.
 *   writes  files can be made, written, renamed and removed; each write is
 *           answered after MICROSECONDS, so that a test can act while a
 *           file is being written.
 *
 * Nothing is cached in the kernel, so every call of the tool reaches it.
 * It runs in the foreground until the mount is taken away. */
#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <errno.h>
#include <fuse.h>
#include <limits.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum mode { LIE, SHIFT, FAULTS, DELAY, WRITES };

static enum mode mode;
static const char *source;
static atomic_ulong calls;
static useconds_t delay;

static void wait_as_a_drive(void) {
    if (mode == DELAY) usleep(delay);
}

/* The source path of a path in the mount; 0 when it does not fit. */
static int real_path(const char *path, char out[PATH_MAX]) {
    return snprintf(out, PATH_MAX, "%s%s", source, path) < PATH_MAX;
}

static const char *base_name(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash != NULL ? slash + 1 : path;
}

static int begins(const char *path, const char *prefix) {
    return strncmp(base_name(path), prefix, strlen(prefix)) == 0;
}

static void *fs_init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
    (void)conn;
    cfg->use_ino = 1;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    return NULL;
}

static int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
    (void)fi;
    char real[PATH_MAX];
    if (!real_path(path, real)) return -ENAMETOOLONG;
    wait_as_a_drive();
    if (mode == FAULTS && begins(path, "eio-size")) return -EIO;
    if (lstat(real, st) != 0) return -errno;
    if (mode == SHIFT && S_ISDIR(st->st_mode))
        st->st_ino += 1000000 * (1 + atomic_fetch_add(&calls, 1));
    return 0;
}

static int fs_opendir(const char *path, struct fuse_file_info *fi) {
    (void)fi;
    char real[PATH_MAX];
    if (!real_path(path, real)) return -ENAMETOOLONG;
    wait_as_a_drive();
    if (mode == FAULTS && begins(path, "eio-open")) return -EIO;
    DIR *d = opendir(real);
    if (d == NULL) return -errno;
    closedir(d);
    return 0;
}

/* Each call lists the source directory again from its start and gives the
 * names from `offset` on, each with the offset of the next, so that a listing
 * can fail part-way as a later call. */
static int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t offset,
                      struct fuse_file_info *fi, enum fuse_readdir_flags flags) {
    (void)fi;
    (void)flags;
    char real[PATH_MAX];
    if (!real_path(path, real)) return -ENAMETOOLONG;
    wait_as_a_drive();
    if (mode == FAULTS && begins(path, "eacces-list")) return -EACCES;
    const int fails = mode == FAULTS && begins(path, "eio-list");
    DIR *d = opendir(real);
    if (d == NULL) return -errno;
    off_t at = 0;
    int given = 0;
    const struct dirent *entry;
    while ((entry = readdir(d)) != NULL) {
        if (at++ < offset) continue;
        if (fails && at > 2 + 2) {
            /* Four names, "." and ".." among them, then the fault. */
            closedir(d);
            return given ? 0 : -EIO;
        }
        struct stat st;
        memset(&st, 0, sizeof st);
        st.st_ino = entry->d_ino;
        st.st_mode = (mode_t)DTTOIF(entry->d_type);
        if (mode == LIE && entry->d_type == DT_DIR) st.st_ino = 4294967295u;
        if (fill(buf, entry->d_name, &st, at, 0) != 0) break;
        given = 1;
    }
    closedir(d);
    return 0;
}

/* Files are opened only where they can be written. */
static int fs_open(const char *path, struct fuse_file_info *fi) {
    char real[PATH_MAX];
    if (mode != WRITES) return -EACCES;
    if (!real_path(path, real)) return -ENAMETOOLONG;
    const int fd = open(real, fi->flags);
    if (fd < 0) return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int fs_create(const char *path, mode_t mode_bits, struct fuse_file_info *fi) {
    char real[PATH_MAX];
    if (!real_path(path, real)) return -ENAMETOOLONG;
    const int fd = open(real, fi->flags, mode_bits);
    if (fd < 0) return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int fs_write(const char *path, const char *buf, size_t size, off_t offset, struct fuse_file_info *fi) {
    (void)path;
    usleep(delay);
    const ssize_t n = pwrite((int)fi->fh, buf, size, offset);
    return n < 0 ? -errno : (int)n;
}

static int fs_truncate(const char *path, off_t size, struct fuse_file_info *fi) {
    char real[PATH_MAX];
    if (fi != NULL) return ftruncate((int)fi->fh, size) != 0 ? -errno : 0;
    if (!real_path(path, real)) return -ENAMETOOLONG;
    return truncate(real, size) != 0 ? -errno : 0;
}

static int fs_release(const char *path, struct fuse_file_info *fi) {
    (void)path;
    close((int)fi->fh);
    return 0;
}

static int fs_rename(const char *from, const char *to, unsigned int flags) {
    char real_from[PATH_MAX], real_to[PATH_MAX];
    if (flags != 0) return -EINVAL;
    if (!real_path(from, real_from) || !real_path(to, real_to)) return -ENAMETOOLONG;
    return rename(real_from, real_to) != 0 ? -errno : 0;
}

static int fs_unlink(const char *path) {
    char real[PATH_MAX];
    if (!real_path(path, real)) return -ENAMETOOLONG;
    return unlink(real) != 0 ? -errno : 0;
}

static const struct fuse_operations operations = {
    .init = fs_init,
    .getattr = fs_getattr,
    .opendir = fs_opendir,
    .readdir = fs_readdir,
    .open = fs_open,
    .create = fs_create,
    .write = fs_write,
    .truncate = fs_truncate,
    .release = fs_release,
    .rename = fs_rename,
    .unlink = fs_unlink,
};

int main(int argc, char *argv[]) {
    const int timed = argc > 1 && (strcmp(argv[1], "delay") == 0 || strcmp(argv[1], "writes") == 0);
    if (argc != (timed ? 5 : 4)) {
        fprintf(stderr, "usage: testfs lie|shift|faults SOURCE MOUNTPOINT\n"
                        "       testfs delay|writes SOURCE MOUNTPOINT MICROSECONDS\n");
        return 2;
    }
    if (strcmp(argv[1], "lie") == 0) {
        mode = LIE;
    } else if (strcmp(argv[1], "shift") == 0) {
        mode = SHIFT;
    } else if (strcmp(argv[1], "faults") == 0) {
        mode = FAULTS;
    } else if (strcmp(argv[1], "delay") == 0) {
        mode = DELAY;
        delay = (useconds_t)strtoul(argv[4], NULL, 10);
    } else if (strcmp(argv[1], "writes") == 0) {
        mode = WRITES;
        delay = (useconds_t)strtoul(argv[4], NULL, 10);
    } else {
        fprintf(stderr, "testfs: no mode %s\n", argv[1]);
        return 2;
    }
    static char resolved[PATH_MAX];
    if (realpath(argv[2], resolved) == NULL) {
        perror(argv[2]);
        return 2;
    }
    source = resolved;
    char *args[] = {argv[0], "-f", "-o", mode == WRITES ? "fsname=testfs,max_threads=64" : "ro,fsname=testfs,max_threads=64",
                    argv[3], NULL};
    return fuse_main(5, args, &operations, NULL);
}
