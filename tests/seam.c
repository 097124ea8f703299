/* A preload library for the tests that run vem (never linked into it): makes
 * a chosen call of a C library function fail with a chosen error, or hold
 * the run there until the test lets it go, so that a row reaches the
 * fallback after a failed call, or acts between two steps of a run, on cue.
 * A call is chosen by its arguments (the last component of the path it
 * names, or of the file its descriptor is open on; flags it has), as a shim
 * that targets one file: adding a call elsewhere moves no rule.
 *
 * It reads its rules from the environment of the process it is loaded into,
 * which only the tests set (tests/test_support.h, Seam):
 *   VEM_TEST_SEAM      rules separated by ';', each one of
 *                        fail FUNCTION N ERRNO [MATCH...]
 *                            the Nth matching call returns -1 (mmap:
 *                            MAP_FAILED) with errno ERRNO
 *                        hold FUNCTION N FIFO [MATCH...]
 *                            the Nth matching call first opens FIFO for
 *                            reading and waits for its end (the test closes
 *                            it)
 *                      where each MATCH is one of
 *                        leaf=NAME   a path argument, or the file the
 *                                    descriptor argument (or a path
 *                                    /proc/self/fd/N) is open on, has
 *                                    the last component NAME, a shell
 *                                    pattern (fsetxattr: or the attribute
 *                                    is NAME)
 *                        flags=MASK  the call's flags (open's, the *at
 *                                    calls', mmap's) have every bit of MASK
 *                      Without a MATCH every call matches. The rules arm
 *                      one after the other: a rule's N counts the matching
 *                      calls made after the rule before it took effect. N
 *                      "*" makes a standing rule instead, outside that
 *                      order: every matching call fails.
 *   VEM_TEST_SEAM_LOG  a file to which it appends "loaded", then "fired K"
 *                      as rule K takes effect (and "released K" after a
 *                      hold): the evidence that the test checks.
 *   VEM_TEST_SEAM_NOTIFY  a FIFO the test reads: "held K" is written to it
 *                      as rule K starts to hold, so that the test waits for
 *                      that and nothing else.
 * Calls that the C library makes internally are not seen, only the
 * program's own. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

enum { kMaxRules = 8 };

struct Rule {
  int hold; /* 0: fail */
  char function[32];
  long nth; /* 0: every call (a standing rule) */
  int fired;
  int error;
  char fifo[1024];
  char leaf[300]; /* empty: any file */
  long flags;     /* bits the call's flags must have */
};

/* What a call names: up to two paths, a descriptor, its flags. */
struct Call {
  const char *path;
  const char *otherPath;
  int fd;
  long flags;
};

static const struct Call kAnyCall = {NULL, NULL, -1, 0};

static struct Rule rules[kMaxRules];
static int ruleCount = 0;
static int armed = 0;    /* the rule now counting, of those in order */
static long counted = 0; /* its function's calls since it was armed */
static char logPath[1024];
static char notifyPath[1024];

static int (*realOpen)(const char *, int, ...);
static ssize_t (*realRead)(int, void *, size_t);        /* also the hold's own wait */
static ssize_t (*realWrite)(int, const void *, size_t); /* also the log's */
static int (*realClose)(int);                           /* the library's own descriptors */

static void *next(const char *name) { return dlsym(RTLD_NEXT, name); }

static void note(const char *what, int rule) {
  if (logPath[0] == '\0' || realOpen == NULL) return;
  char line[64];
  int n = rule < 0 ? snprintf(line, sizeof line, "%s %d\n", what, (int)getpid())
                   : snprintf(line, sizeof line, "%s %d\n", what, rule);
  int saved = errno;
  int log = realOpen(logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (log >= 0) {
    if (realWrite == NULL || realWrite(log, line, (size_t)n) != n) {
      /* The test then finds no evidence and says so. */
    }
    realClose(log);
  }
  errno = saved;
}

__attribute__((constructor)) static void loadRules(void) {
  realOpen = (int (*)(const char *, int, ...))next("open");
  realRead = (ssize_t(*)(int, void *, size_t))next("read");
  realWrite = (ssize_t(*)(int, const void *, size_t))next("write");
  realClose = (int (*)(int))next("close");
  const char *log = getenv("VEM_TEST_SEAM_LOG");
  if (log != NULL) snprintf(logPath, sizeof logPath, "%s", log);
  const char *notify = getenv("VEM_TEST_SEAM_NOTIFY");
  if (notify != NULL) snprintf(notifyPath, sizeof notifyPath, "%s", notify);
  const char *text = getenv("VEM_TEST_SEAM");
  if (text == NULL) return;
  char copy[8192];
  snprintf(copy, sizeof copy, "%s", text);
  char *save = NULL;
  for (char *item = strtok_r(copy, ";", &save); item != NULL && ruleCount < kMaxRules;
       item = strtok_r(NULL, ";", &save)) {
    struct Rule *r = &rules[ruleCount];
    char kind[8], nth[24], last[1024];
    int used = 0;
    if (sscanf(item, " %7s %31s %23s %1023s%n", kind, r->function, nth, last, &used) != 4) continue;
    r->leaf[0] = '\0';
    r->flags = 0;
    char match[300];
    int more = 0;
    for (const char *at = item + used; sscanf(at, " %299s%n", match, &more) == 1; at += more) {
      if (strncmp(match, "leaf=", 5) == 0) snprintf(r->leaf, sizeof r->leaf, "%s", match + 5);
      if (strncmp(match, "flags=", 6) == 0) r->flags = strtol(match + 6, NULL, 0);
    }
    r->nth = strcmp(nth, "*") == 0 ? 0 : atol(nth);
    r->hold = strcmp(kind, "hold") == 0;
    if (r->hold) {
      snprintf(r->fifo, sizeof r->fifo, "%s", last);
    } else {
      r->error = atoi(last);
    }
    ++ruleCount;
  }
  note("loaded", -1);
}

static int sameLeaf(const char *path, const char *leaf) {
  if (path == NULL) return 0;
  const char *slash = strrchr(path, '/');
  return fnmatch(leaf, slash != NULL ? slash + 1 : path, 0) == 0;
}

/* Whether the call is one the rule picks. */
static int matches(const struct Rule *r, const char *function, const struct Call *call) {
  if (strcmp(r->function, function) != 0) return 0;
  if ((call->flags & r->flags) != r->flags) return 0;
  if (r->leaf[0] == '\0') return 1;
  if (sameLeaf(call->path, r->leaf) || sameLeaf(call->otherPath, r->leaf)) return 1;
  static ssize_t (*realReadlink)(const char *, char *, size_t);
  if (realReadlink == NULL)
    realReadlink = (ssize_t(*)(const char *, char *, size_t))next("readlink");
  char link[64], target[1024];
  if (call->path != NULL && strncmp(call->path, "/proc/self/fd/", 14) == 0) {
    /* A file reopened through its descriptor: the file it is. */
    snprintf(link, sizeof link, "%s", call->path);
  } else if (call->fd >= 0) {
    snprintf(link, sizeof link, "/proc/self/fd/%d", call->fd);
  } else {
    return 0;
  }
  int saved = errno;
  ssize_t n = realReadlink(link, target, sizeof target - 1);
  errno = saved;
  if (n <= 0) return 0;
  target[n] = '\0';
  /* A file no name leads to any more: "/folder/name (deleted)". */
  char *deleted = strstr(target, " (deleted)");
  if (deleted != NULL && deleted[10] == '\0') *deleted = '\0';
  return sameLeaf(target, r->leaf);
}

/* Tells the test that rule k holds the run now. */
static void notifyHeld(int k) {
  if (notifyPath[0] == '\0' || realOpen == NULL) return;
  int saved = errno;
  int f = realOpen(notifyPath, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (f >= 0) {
    char line[32];
    int n = snprintf(line, sizeof line, "held %d\n", k);
    if (realWrite == NULL || realWrite(f, line, (size_t)n) != n) {
      /* The test then waits until the run ends, and says so. */
    }
    realClose(f);
  }
  errno = saved;
}

/* Whether this call of function fails (errno set); a hold waits here first,
 * until the test closes its end of the FIFO. */
static int seamCall(const char *function, const struct Call *call) {
  for (int k = 0; k < ruleCount; ++k) {
    struct Rule *r = &rules[k];
    if (r->nth != 0 || r->hold || !matches(r, function, call)) continue;
    if (!r->fired) note("fired", k);
    r->fired = 1;
    errno = r->error;
    return 1;
  }
  while (armed < ruleCount && rules[armed].nth == 0) ++armed;
  if (armed >= ruleCount || !matches(&rules[armed], function, call)) return 0;
  if (++counted < rules[armed].nth) return 0;
  const int k = armed++;
  counted = 0;
  const struct Rule *r = &rules[k];
  note("fired", k);
  if (!r->hold) {
    errno = r->error;
    return 1;
  }
  int saved = errno;
  notifyHeld(k);
  int fifo = realOpen(r->fifo, O_RDONLY | O_CLOEXEC);
  if (fifo >= 0) {
    char byte;
    while (realRead(fifo, &byte, 1) < 0 && errno == EINTR) {
    }
    realClose(fifo);
  }
  note("released", k);
  errno = saved;
  return 0;
}

static int seam(const char *function) { return seamCall(function, &kAnyCall); }

static int seamPath(const char *function, const char *path, const char *otherPath, long flags) {
  const struct Call call = {path, otherPath, -1, flags};
  return seamCall(function, &call);
}

static int seamFd(const char *function, int fd, long flags) {
  const struct Call call = {NULL, NULL, fd, flags};
  return seamCall(function, &call);
}

#define REAL(type, name, ...)       \
  static type (*real)(__VA_ARGS__); \
  if (real == NULL) real = (type(*)(__VA_ARGS__))next(name)

static int openCall(const char *function, const char *path, int flags, va_list more) {
  const int creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  mode_t mode = creates ? va_arg(more, mode_t) : 0;
  if (realOpen == NULL) realOpen = (int (*)(const char *, int, ...))next("open");
  if (seamPath(function, path, NULL, flags)) return -1;
  return realOpen(path, flags, mode);
}

int open(const char *path, int flags, ...) {
  va_list more;
  va_start(more, flags);
  int r = openCall("open", path, flags, more);
  va_end(more);
  return r;
}

int open64(const char *path, int flags, ...) {
  va_list more;
  va_start(more, flags);
  int r = openCall("open", path, flags, more);
  va_end(more);
  return r;
}

/* What _FORTIFY_SOURCE makes of an open whose flags are not constant. */
int __open_2(const char *path, int flags) { return open(path, flags); }
int __open64_2(const char *path, int flags) { return open(path, flags); }

static int openatCall(int dir, const char *path, int flags, va_list more) {
  const int creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  mode_t mode = creates ? va_arg(more, mode_t) : 0;
  REAL(int, "openat", int, const char *, int, ...);
  if (seamPath("openat", path, NULL, flags)) return -1;
  return real(dir, path, flags, mode);
}

int openat(int dir, const char *path, int flags, ...) {
  va_list more;
  va_start(more, flags);
  int r = openatCall(dir, path, flags, more);
  va_end(more);
  return r;
}

int openat64(int dir, const char *path, int flags, ...) {
  va_list more;
  va_start(more, flags);
  int r = openatCall(dir, path, flags, more);
  va_end(more);
  return r;
}

int __openat_2(int dir, const char *path, int flags) { return openat(dir, path, flags); }
int __openat64_2(int dir, const char *path, int flags) { return openat(dir, path, flags); }

int linkat(int fromDir, const char *from, int toDir, const char *to, int flags) {
  REAL(int, "linkat", int, const char *, int, const char *, int);
  return seamPath("linkat", from, to, flags) ? -1 : real(fromDir, from, toDir, to, flags);
}

int renameat(int fromDir, const char *from, int toDir, const char *to) {
  REAL(int, "renameat", int, const char *, int, const char *);
  return seamPath("renameat", from, to, 0) ? -1 : real(fromDir, from, toDir, to);
}

int unlinkat(int dir, const char *path, int flags) {
  REAL(int, "unlinkat", int, const char *, int);
  return seamPath("unlinkat", path, NULL, flags) ? -1 : real(dir, path, flags);
}

int fstat(int fd, struct stat *st) {
  REAL(int, "fstat", int, struct stat *);
  return seamFd("fstat", fd, 0) ? -1 : real(fd, st);
}

int fstat64(int fd, struct stat64 *st) {
  REAL(int, "fstat64", int, struct stat64 *);
  return seamFd("fstat", fd, 0) ? -1 : real(fd, st);
}

int fstatat(int dir, const char *path, struct stat *st, int flags) {
  REAL(int, "fstatat", int, const char *, struct stat *, int);
  return seamPath("fstatat", path, NULL, flags) ? -1 : real(dir, path, st, flags);
}

int fstatat64(int dir, const char *path, struct stat64 *st, int flags) {
  REAL(int, "fstatat64", int, const char *, struct stat64 *, int);
  return seamPath("fstatat", path, NULL, flags) ? -1 : real(dir, path, st, flags);
}

int stat(const char *path, struct stat *st) {
  REAL(int, "stat", const char *, struct stat *);
  return seamPath("stat", path, NULL, 0) ? -1 : real(path, st);
}

int lstat(const char *path, struct stat *st) {
  REAL(int, "lstat", const char *, struct stat *);
  return seamPath("lstat", path, NULL, 0) ? -1 : real(path, st);
}

ssize_t readlink(const char *path, char *buffer, size_t size) {
  REAL(ssize_t, "readlink", const char *, char *, size_t);
  return seamPath("readlink", path, NULL, 0) ? -1 : real(path, buffer, size);
}

off_t lseek(int fd, off_t offset, int whence) {
  REAL(off_t, "lseek", int, off_t, int);
  return seamFd("lseek", fd, 0) ? -1 : real(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence) {
  REAL(off64_t, "lseek64", int, off64_t, int);
  return seamFd("lseek", fd, 0) ? -1 : real(fd, offset, whence);
}

ssize_t read(int fd, void *buffer, size_t size) {
  if (realRead == NULL) realRead = (ssize_t(*)(int, void *, size_t))next("read");
  return seamFd("read", fd, 0) ? -1 : realRead(fd, buffer, size);
}

ssize_t write(int fd, const void *buffer, size_t size) {
  if (realWrite == NULL) realWrite = (ssize_t(*)(int, const void *, size_t))next("write");
  return seamFd("write", fd, 0) ? -1 : realWrite(fd, buffer, size);
}

ssize_t pread(int fd, void *buffer, size_t size, off_t offset) {
  REAL(ssize_t, "pread", int, void *, size_t, off_t);
  return seamFd("pread", fd, 0) ? -1 : real(fd, buffer, size, offset);
}

ssize_t pread64(int fd, void *buffer, size_t size, off64_t offset) {
  REAL(ssize_t, "pread64", int, void *, size_t, off64_t);
  return seamFd("pread", fd, 0) ? -1 : real(fd, buffer, size, offset);
}

void *mmap(void *at, size_t size, int protection, int flags, int fd, off_t offset) {
  REAL(void *, "mmap", void *, size_t, int, int, int, off_t);
  return seamFd("mmap", fd, flags) ? MAP_FAILED : real(at, size, protection, flags, fd, offset);
}

void *mmap64(void *at, size_t size, int protection, int flags, int fd, off64_t offset) {
  REAL(void *, "mmap64", void *, size_t, int, int, int, off64_t);
  return seamFd("mmap", fd, flags) ? MAP_FAILED : real(at, size, protection, flags, fd, offset);
}

int munmap(void *at, size_t size) {
  REAL(int, "munmap", void *, size_t);
  return seam("munmap") ? -1 : real(at, size);
}

int flock(int fd, int operation) {
  REAL(int, "flock", int, int);
  return seamFd("flock", fd, operation) ? -1 : real(fd, operation);
}

/* The descriptor is closed all the same, as NFS closes it when it reports
 * a failed write-back. */
int close(int fd) {
  if (realClose == NULL) realClose = (int (*)(int))next("close");
  if (!seamFd("close", fd, 0)) return realClose(fd);
  const int saved = errno;
  realClose(fd);
  errno = saved;
  return -1;
}

int ftruncate(int fd, off_t size) {
  REAL(int, "ftruncate", int, off_t);
  return seamFd("ftruncate", fd, 0) ? -1 : real(fd, size);
}

int fallocate(int fd, int mode, off_t offset, off_t size) {
  REAL(int, "fallocate", int, int, off_t, off_t);
  return seamFd("fallocate", fd, mode) ? -1 : real(fd, mode, offset, size);
}

int fchmod(int fd, mode_t mode) {
  REAL(int, "fchmod", int, mode_t);
  return seamFd("fchmod", fd, 0) ? -1 : real(fd, mode);
}

/* "faccessat2": only the calls that pass flags, which the C library makes
 * with the faccessat2 system call, as a sandbox's filter written before that
 * call refuses it (EPERM, ENOSYS). */
int faccessat(int dir, const char *path, int mode, int flags) {
  REAL(int, "faccessat", int, const char *, int, int);
  if (flags != 0 && seamPath("faccessat2", path, NULL, flags)) return -1;
  return seamPath("faccessat", path, NULL, flags) ? -1 : real(dir, path, mode, flags);
}

/* "fsetxattr+create": only the calls that ask to create an attribute the
 * file already has, which this kernel allows for ACLs (it ignores the flag
 * there) but file systems that pass it on, and security labels, refuse. */
int fsetxattr(int fd, const char *name, const void *value, size_t size, int flags) {
  REAL(int, "fsetxattr", int, const char *, const void *, size_t, int);
  const struct Call call = {name, NULL, fd, flags};
  if ((flags & XATTR_CREATE) != 0 && fgetxattr(fd, name, NULL, 0) >= 0 &&
      seamCall("fsetxattr+create", &call))
    return -1;
  return seamCall("fsetxattr", &call) ? -1 : real(fd, name, value, size, flags);
}

int getrusage(__rusage_who_t who, struct rusage *usage) {
  REAL(int, "getrusage", __rusage_who_t, struct rusage *);
  return seam("getrusage") ? -1 : real(who, usage);
}

ssize_t copy_file_range(int from, off64_t *fromAt, int to, off64_t *toAt, size_t size,
                        unsigned flags) {
  REAL(ssize_t, "copy_file_range", int, off64_t *, int, off64_t *, size_t, unsigned);
  return seamFd("copy_file_range", to, 0) ? -1 : real(from, fromAt, to, toAt, size, flags);
}
