/* A preload library for the tests that run vem (never linked into it): makes
 * the Nth call of a chosen C library function fail with a chosen error, or
 * hold the run there until the test lets it go, so that a row reaches the
 * fallback after a failed call, or acts between two steps of a run, on cue.
 *
 * It reads its rules from the environment of the process it is loaded into,
 * which only the tests set (tests/test_support.h, Seam):
 *   VEM_TEST_SEAM      rules separated by ';', each one of
 *                        fail FUNCTION N ERRNO   the Nth call returns -1 (mmap:
 *                                                MAP_FAILED) with errno ERRNO
 *                        hold FUNCTION N FIFO    the Nth call first opens FIFO
 *                                                for reading and waits for its
 *                                                end (the test closes it)
 *                      The rules arm one after the other: a rule's N counts
 *                      the calls made after the rule before it took effect.
 *                      N "*" makes a standing rule instead, outside that
 *                      order: every call of FUNCTION fails.
 *   VEM_TEST_SEAM_LOG  a file to which it appends "loaded", then "fired K"
 *                      as rule K takes effect (and "released K" after a
 *                      hold): the evidence that the test checks.
 * Calls that the C library makes internally are not seen, only the
 * program's own. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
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
  long nth;  /* 0: every call (a standing rule) */
  int fired;
  int error;
  char fifo[1024];
};

static struct Rule rules[kMaxRules];
static int ruleCount = 0;
static int armed = 0;    /* the rule now counting, of those in order */
static long counted = 0; /* its function's calls since it was armed */
static char logPath[1024];

static int (*realOpen)(const char*, int, ...);
static ssize_t (*realRead)(int, void *, size_t); /* also the hold's own wait */
static ssize_t (*realWrite)(int, const void *, size_t); /* also the log's */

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
    close(log);
  }
  errno = saved;
}

__attribute__((constructor)) static void loadRules(void) {
  realOpen = (int (*)(const char *, int, ...))next("open");
  realRead = (ssize_t (*)(int, void *, size_t))next("read");
  realWrite = (ssize_t (*)(int, const void *, size_t))next("write");
  const char *log = getenv("VEM_TEST_SEAM_LOG");
  if (log != NULL) snprintf(logPath, sizeof logPath, "%s", log);
  const char *text = getenv("VEM_TEST_SEAM");
  if (text == NULL) return;
  char copy[8192];
  snprintf(copy, sizeof copy, "%s", text);
  char *save = NULL;
  for (char *item = strtok_r(copy, ";", &save); item != NULL && ruleCount < kMaxRules;
       item = strtok_r(NULL, ";", &save)) {
    struct Rule *r = &rules[ruleCount];
    char kind[8], nth[24], last[1024];
    if (sscanf(item, " %7s %31s %23s %1023s", kind, r->function, nth, last) != 4) continue;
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

/* Whether this call of function fails (errno set); a hold waits here first,
 * until the test closes its end of the FIFO. */
static int seam(const char *function) {
  for (int k = 0; k < ruleCount; ++k) {
    struct Rule *r = &rules[k];
    if (r->nth != 0 || r->hold || strcmp(r->function, function) != 0) continue;
    if (!r->fired) note("fired", k);
    r->fired = 1;
    errno = r->error;
    return 1;
  }
  while (armed < ruleCount && rules[armed].nth == 0) ++armed;
  if (armed >= ruleCount || strcmp(rules[armed].function, function) != 0) return 0;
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
  int fifo = realOpen(r->fifo, O_RDONLY | O_CLOEXEC);
  if (fifo >= 0) {
    char byte;
    while (realRead(fifo, &byte, 1) < 0 && errno == EINTR) {
    }
    close(fifo);
  }
  note("released", k);
  errno = saved;
  return 0;
}

#define REAL(type, name, ...) \
  static type (*real)(__VA_ARGS__); \
  if (real == NULL) real = (type (*)(__VA_ARGS__))next(name)

static int openCall(const char *function, const char *path, int flags, va_list more) {
  const int creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  mode_t mode = creates ? va_arg(more, mode_t) : 0;
  if (realOpen == NULL) realOpen = (int (*)(const char *, int, ...))next("open");
  if (seam(function)) return -1;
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

static int openatCall(int dir, const char *path, int flags, va_list more) {
  const int creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  mode_t mode = creates ? va_arg(more, mode_t) : 0;
  REAL(int, "openat", int, const char *, int, ...);
  if (seam("openat")) return -1;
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

int linkat(int fromDir, const char *from, int toDir, const char *to, int flags) {
  REAL(int, "linkat", int, const char *, int, const char *, int);
  return seam("linkat") ? -1 : real(fromDir, from, toDir, to, flags);
}

int renameat(int fromDir, const char *from, int toDir, const char *to) {
  REAL(int, "renameat", int, const char *, int, const char *);
  return seam("renameat") ? -1 : real(fromDir, from, toDir, to);
}

int unlinkat(int dir, const char *path, int flags) {
  REAL(int, "unlinkat", int, const char *, int);
  return seam("unlinkat") ? -1 : real(dir, path, flags);
}

int fstat(int fd, struct stat *st) {
  REAL(int, "fstat", int, struct stat *);
  return seam("fstat") ? -1 : real(fd, st);
}

int fstat64(int fd, struct stat64 *st) {
  REAL(int, "fstat64", int, struct stat64 *);
  return seam("fstat") ? -1 : real(fd, st);
}

int fstatat(int dir, const char *path, struct stat *st, int flags) {
  REAL(int, "fstatat", int, const char *, struct stat *, int);
  return seam("fstatat") ? -1 : real(dir, path, st, flags);
}

int fstatat64(int dir, const char *path, struct stat64 *st, int flags) {
  REAL(int, "fstatat64", int, const char *, struct stat64 *, int);
  return seam("fstatat") ? -1 : real(dir, path, st, flags);
}

int stat(const char *path, struct stat *st) {
  REAL(int, "stat", const char *, struct stat *);
  return seam("stat") ? -1 : real(path, st);
}

int lstat(const char *path, struct stat *st) {
  REAL(int, "lstat", const char *, struct stat *);
  return seam("lstat") ? -1 : real(path, st);
}

ssize_t readlink(const char *path, char *buffer, size_t size) {
  REAL(ssize_t, "readlink", const char *, char *, size_t);
  return seam("readlink") ? -1 : real(path, buffer, size);
}

off_t lseek(int fd, off_t offset, int whence) {
  REAL(off_t, "lseek", int, off_t, int);
  return seam("lseek") ? -1 : real(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence) {
  REAL(off64_t, "lseek64", int, off64_t, int);
  return seam("lseek") ? -1 : real(fd, offset, whence);
}

ssize_t read(int fd, void *buffer, size_t size) {
  if (realRead == NULL) realRead = (ssize_t (*)(int, void *, size_t))next("read");
  return seam("read") ? -1 : realRead(fd, buffer, size);
}

ssize_t write(int fd, const void *buffer, size_t size) {
  if (realWrite == NULL) realWrite = (ssize_t (*)(int, const void *, size_t))next("write");
  return seam("write") ? -1 : realWrite(fd, buffer, size);
}

ssize_t pread(int fd, void *buffer, size_t size, off_t offset) {
  REAL(ssize_t, "pread", int, void *, size_t, off_t);
  return seam("pread") ? -1 : real(fd, buffer, size, offset);
}

ssize_t pread64(int fd, void *buffer, size_t size, off64_t offset) {
  REAL(ssize_t, "pread64", int, void *, size_t, off64_t);
  return seam("pread") ? -1 : real(fd, buffer, size, offset);
}

void *mmap(void *at, size_t size, int protection, int flags, int fd, off_t offset) {
  REAL(void *, "mmap", void *, size_t, int, int, int, off_t);
  return seam("mmap") ? MAP_FAILED : real(at, size, protection, flags, fd, offset);
}

void *mmap64(void *at, size_t size, int protection, int flags, int fd, off64_t offset) {
  REAL(void *, "mmap64", void *, size_t, int, int, int, off64_t);
  return seam("mmap") ? MAP_FAILED : real(at, size, protection, flags, fd, offset);
}

int munmap(void *at, size_t size) {
  REAL(int, "munmap", void *, size_t);
  return seam("munmap") ? -1 : real(at, size);
}

int flock(int fd, int operation) {
  REAL(int, "flock", int, int);
  return seam("flock") ? -1 : real(fd, operation);
}

int ftruncate(int fd, off_t size) {
  REAL(int, "ftruncate", int, off_t);
  return seam("ftruncate") ? -1 : real(fd, size);
}

int fallocate(int fd, int mode, off_t offset, off_t size) {
  REAL(int, "fallocate", int, int, off_t, off_t);
  return seam("fallocate") ? -1 : real(fd, mode, offset, size);
}

int fchmod(int fd, mode_t mode) {
  REAL(int, "fchmod", int, mode_t);
  return seam("fchmod") ? -1 : real(fd, mode);
}

/* "faccessat2": only the calls that pass flags, which the C library makes
 * with the faccessat2 system call, as a sandbox's filter written before that
 * call refuses it (EPERM, ENOSYS). */
int faccessat(int dir, const char *path, int mode, int flags) {
  REAL(int, "faccessat", int, const char *, int, int);
  if (flags != 0 && seam("faccessat2")) return -1;
  return seam("faccessat") ? -1 : real(dir, path, mode, flags);
}

/* "fsetxattr+create": only the calls that ask to create an attribute the
 * file already has, which this kernel allows for ACLs (it ignores the flag
 * there) but file systems that pass it on, and security labels, refuse. */
int fsetxattr(int fd, const char *name, const void *value, size_t size, int flags) {
  REAL(int, "fsetxattr", int, const char *, const void *, size_t, int);
  if ((flags & XATTR_CREATE) != 0 && fgetxattr(fd, name, NULL, 0) >= 0 && seam("fsetxattr+create"))
    return -1;
  return seam("fsetxattr") ? -1 : real(fd, name, value, size, flags);
}

int getrusage(__rusage_who_t who, struct rusage *usage) {
  REAL(int, "getrusage", __rusage_who_t, struct rusage *);
  return seam("getrusage") ? -1 : real(who, usage);
}

ssize_t copy_file_range(int from, off64_t *fromAt, int to, off64_t *toAt, size_t size,
                        unsigned flags) {
  REAL(ssize_t, "copy_file_range", int, off64_t *, int, off64_t *, size_t, unsigned);
  return seam("copy_file_range") ? -1 : real(from, fromAt, to, toAt, size, flags);
}
