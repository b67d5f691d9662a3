// Preloaded into the agent by bench/footprint.py: counts calls into the
// allocator and, once a second, writes the counts and the heap in use
// (mallinfo2) to the file named by VQ_ALLOC_PROBE_OUT. The reporter allocates
// nothing, so it does not count itself.
#define _GNU_SOURCE
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);
extern void __libc_free(void*);

static atomic_ulong allocs, frees;

void* malloc(size_t n) {
  atomic_fetch_add_explicit(&allocs, 1, memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
  atomic_fetch_add_explicit(&allocs, 1, memory_order_relaxed);
  return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
  atomic_fetch_add_explicit(&allocs, 1, memory_order_relaxed);
  return __libc_realloc(p, n);
}
void* memalign(size_t al, size_t n) {
  atomic_fetch_add_explicit(&allocs, 1, memory_order_relaxed);
  return __libc_memalign(al, n);
}
void* aligned_alloc(size_t al, size_t n) { return memalign(al, n); }
int posix_memalign(void** out, size_t al, size_t n) {
  void* p = memalign(al, n);
  if (p == NULL) return 12;  // ENOMEM
  *out = p;
  return 0;
}
void free(void* p) {
  if (p != NULL) atomic_fetch_add_explicit(&frees, 1, memory_order_relaxed);
  __libc_free(p);
}

static void* reporter(void* arg) {
  const char* path = (const char*)arg;
  for (;;) {
    struct timespec one = {1, 0};
    nanosleep(&one, NULL);
    struct mallinfo2 mi = mallinfo2();
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[256];
    int len = snprintf(line, sizeof line, "%lld.%03ld %lu %lu %zu %zu %zu\n", (long long)now.tv_sec,
                       now.tv_nsec / 1000000, atomic_load(&allocs), atomic_load(&frees), mi.uordblks, mi.hblkhd,
                       mi.arena);
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ssize_t ignored = write(fd, line, (size_t)len);
      (void)ignored;
      close(fd);
    }
  }
  return NULL;
}

__attribute__((constructor)) static void start_probe(void) {
  const char* path = getenv("VQ_ALLOC_PROBE_OUT");
  if (path == NULL || *path == '\0') return;
  // Only the process it was started for; its children (uname, ip) run unprobed.
  unsetenv("LD_PRELOAD");
  pthread_t t;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  if (pthread_create(&t, &attr, reporter, (void*)path) == 0) pthread_detach(t);
  pthread_attr_destroy(&attr);
}
