/* Times one command the way the benchmark needs: measure TIMEOUT DIR CMD...
 * runs CMD in DIR with standard input, output and error on /dev/null, and
 * prints "SECONDS MAXRSS_KIB STATUS" (STATUS: the exit status, or minus the
 * signal that ended it; SECONDS is "timeout" when it ran past TIMEOUT
 * seconds and was killed). The clock spans fork to reaping.
 * Why a separate program: a child's peak memory as the kernel reports it
 * includes the memory of the process it was forked from, so the fork must
 * come from a small process, not from the Python runner. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t expired;

static void onAlarm(int sig) {
  (void)sig;
  expired = 1;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fputs("usage: measure TIMEOUT DIR COMMAND [ARG...]\n", stderr);
    return 2;
  }
  double timeout = atof(argv[1]);
  struct sigaction sa = {0};
  sa.sa_handler = onAlarm;  /* no SA_RESTART: wait4 must return on expiry */
  sigaction(SIGALRM, &sa, NULL);

  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return 2;
  }
  if (pid == 0) {
    setpgid(0, 0);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (chdir(argv[2]) != 0) _exit(126);
    execvp(argv[3], argv + 3);
    _exit(127);
  }
  struct itimerval it = {{0, 0}, {(time_t)timeout, (suseconds_t)((timeout - (time_t)timeout) * 1e6)}};
  setitimer(ITIMER_REAL, &it, NULL);
  int status = 0;
  struct rusage usage;
  pid_t got;
  while ((got = wait4(pid, &status, 0, &usage)) < 0 && errno == EINTR) {
    if (expired) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  if (got < 0) {
    perror("wait4");
    return 2;
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
  double seconds = (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
  if (expired && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
    printf("timeout %ld %d\n", usage.ru_maxrss, code);
  else
    printf("%.9f %ld %d\n", seconds, usage.ru_maxrss, code);
  return 0;
}
