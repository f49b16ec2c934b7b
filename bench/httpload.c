/* A load generator for the preview server's benchmark: CLIENTS threads, each
 * with its own connection to 127.0.0.1:PORT, asking for PATH over and over
 * for SECONDS, and reading every answer whole by its Content-Length. A
 * connection is kept while the server keeps it (HTTP/1.1 keep-alive) and
 * opened again when the server closes it (as Python's http.server does after
 * every answer), so each server is measured as a browser would use it.
 *
 *   httpload PORT PATH CLIENTS SECONDS
 *
 * prints "REQUESTS BYTES ERRORS": answers with status 200 read whole, their
 * body bytes, and answers that were anything else. Loopback only. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int port;
static const char* path;
static double seconds;

struct counts {
  long requests, bytes, errors;
};

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static int connectLoopback(void) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

/* One answer read whole: 1 when it was a 200, 0 otherwise, -1 when the
 * connection failed; *keep says whether the server keeps the connection. */
static int readAnswer(int fd, char* buffer, size_t size, long* body, int* keep) {
  size_t have = 0;
  char* end = NULL;
  while (!end) {
    if (have == size) return -1;
    ssize_t n = recv(fd, buffer + have, size - have, 0);
    if (n <= 0) return -1;
    have += (size_t)n;
    end = memmem(buffer, have, "\r\n\r\n", 4);
  }
  size_t head = (size_t)(end - buffer) + 4;
  int status = have > 12 ? atoi(buffer + 9) : 0;
  long length = 0;
  *keep = strncmp(buffer, "HTTP/1.1", 8) == 0;
  for (char* line = strstr(buffer, "\r\n"); line && line < end; line = strstr(line + 2, "\r\n")) {
    if (strncasecmp(line + 2, "Content-Length:", 15) == 0) length = atol(line + 17);
    if (strncasecmp(line + 2, "Connection: close", 17) == 0) *keep = 0;
  }
  long left = length - (long)(have - head);
  while (left > 0) {
    ssize_t n = recv(fd, buffer, size < (size_t)left ? size : (size_t)left, 0);
    if (n <= 0) return -1;
    left -= n;
  }
  *body = length;
  return status == 200;
}

static void* client(void* arg) {
  struct counts* c = arg;
  char request[512];
  int n = snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", path);
  size_t size = 1 << 20;
  char* buffer = malloc(size);
  double end = now() + seconds;
  int fd = -1;
  while (now() < end) {
    if (fd < 0 && (fd = connectLoopback()) < 0) {
      c->errors++;
      continue;
    }
    long body = 0;
    int keep = 0;
    int ok = send(fd, request, (size_t)n, MSG_NOSIGNAL) == n ? readAnswer(fd, buffer, size, &body, &keep) : -1;
    if (ok == 1) {
      c->requests++;
      c->bytes += body;
    } else {
      c->errors++;
    }
    if (ok < 0 || !keep) {
      close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) close(fd);
  free(buffer);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: httpload PORT PATH CLIENTS SECONDS\n");
    return 2;
  }
  port = atoi(argv[1]);
  path = argv[2];
  int clients = atoi(argv[3]);
  seconds = atof(argv[4]);
  pthread_t* threads = calloc((size_t)clients, sizeof *threads);
  struct counts* counts = calloc((size_t)clients, sizeof *counts);
  for (int i = 0; i < clients; i++) pthread_create(&threads[i], NULL, client, &counts[i]);
  struct counts total = {0, 0, 0};
  for (int i = 0; i < clients; i++) {
    pthread_join(threads[i], NULL);
    total.requests += counts[i].requests;
    total.bytes += counts[i].bytes;
    total.errors += counts[i].errors;
  }
  printf("%ld %ld %ld\n", total.requests, total.bytes, total.errors);
  return 0;
}
