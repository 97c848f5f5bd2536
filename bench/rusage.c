/* Runs a command and writes its wall, user and system seconds and the peak
 * RSS (KiB) of its largest process, one line, to a file: what GNU time
 * reports, at microsecond resolution, since a one-filing run costs a few
 * milliseconds. A small C program because the peak RSS of a process counts
 * the image it was forked from: this one adds about 1 MB, an interpreter
 * would add ten.
 *
 * Usage: rusage OUT TIMEOUT_SECONDS CMD...
 * Exits with the command's status (128 + the signal that ended it), 124
 * when it ran out of time (its process group is then killed), 127 when it
 * could not be started. */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t child, expired;

static void expire(int sig) {
  (void)sig;
  expired = 1;
  kill(-child, SIGKILL);
}

static double seconds(struct timeval tv) {
  return tv.tv_sec + tv.tv_usec / 1e6;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: rusage OUT TIMEOUT_SECONDS CMD...\n");
    return 2;
  }
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t pid = fork();
  if (pid < 0) {
    perror("rusage: fork");
    return 127;
  }
  if (pid == 0) {
    setpgid(0, 0);
    execvp(argv[3], argv + 3);
    perror(argv[3]);
    _exit(127);
  }
  setpgid(pid, pid);
  child = pid;
  signal(SIGALRM, expire);
  alarm((unsigned)atoi(argv[2]));
  int status = 0;
  struct rusage ru;
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) {
      perror("rusage: wait4");
      return 127;
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  alarm(0);
  FILE* f = fopen(argv[1], "w");
  if (!f) {
    perror(argv[1]);
    return 127;
  }
  fprintf(f, "%.6f %.6f %.6f %ld\n",
          (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9,
          seconds(ru.ru_utime), seconds(ru.ru_stime), ru.ru_maxrss);
  fclose(f);
  if (expired) return 124;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
