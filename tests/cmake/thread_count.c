// Preloaded into a test program: every thread started appends a line to $ORV_THREAD_LOG. It shows
// which test files start no thread at all, and so have nothing for ThreadSanitizer to race.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

int pthread_create(pthread_t* t, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
    static create_fn real;
    if (!real) real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
    const char* log = getenv("ORV_THREAD_LOG");
    if (log) {
        int fd = open(log, O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (fd >= 0) {
            (void)!write(fd, "thread\n", 7);
            close(fd);
        }
    }
    return real(t, attr, fn, arg);
}
