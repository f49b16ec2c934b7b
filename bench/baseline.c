/* The physical baseline for the site run: the least work any tool that
 * expands the site must do. It lists every folder of the tree (as a walk
 * must), then, for each row of the manifest (an output path, then the input
 * paths of that page), reads every input byte and writes as many bytes to the
 * output. A row whose output is "-" names a file that is only read. Nothing is
 * parsed: the bytes are copied as they are, in one write per output file.
 * With --rename, each output is written to a temporary beside it and renamed
 * over it, the least a tool must do so that no reader sees half a file. */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char* buffer;
static size_t bufferCap;

static void fail(const char* what) {
  perror(what);
  exit(2);
}

static void reserve(size_t need) {
  if (need <= bufferCap) return;
  while (bufferCap < need) bufferCap = bufferCap ? bufferCap * 2 : 1 << 16;
  buffer = realloc(buffer, bufferCap);
  if (buffer == NULL) fail("realloc");
}

/* Appends the whole file at path to buffer[*len...]. */
static void readWhole(const char* path, size_t* len) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) fail(path);
  for (;;) {
    reserve(*len + 65536);
    ssize_t got = read(fd, buffer + *len, bufferCap - *len);
    if (got < 0) fail(path);
    if (got == 0) break;
    *len += (size_t)got;
  }
  close(fd);
}

/* Lists every folder below path; an explicit stack of paths keeps the
 * depth off the call stack. */
static unsigned long listTree(const char* root) {
  size_t cap = 64, top = 0;
  char** stack = malloc(cap * sizeof *stack);
  unsigned long entries = 0;
  stack[top++] = strdup(root);
  while (top > 0) {
    char* path = stack[--top];
    DIR* dir = opendir(path);
    if (dir != NULL) {
      struct dirent* e;
      while ((e = readdir(dir)) != NULL) {
        ++entries;
        if (e->d_type == DT_DIR && e->d_name[0] != '.') {
          if (top == cap) stack = realloc(stack, (cap *= 2) * sizeof *stack);
          size_t n = strlen(path) + strlen(e->d_name) + 2;
          char* child = malloc(n);
          snprintf(child, n, "%s/%s", path, e->d_name);
          stack[top++] = child;
        }
      }
      closedir(dir);
    }
    free(path);
  }
  free(stack);
  return entries;
}

/* The temporary of out: ".base-tmp" before its name, in its folder. */
static void temporaryOf(const char* out, char* temporary, size_t size) {
  const char* slash = strrchr(out, '/');
  size_t folder = slash == NULL ? 0 : (size_t)(slash - out) + 1;
  snprintf(temporary, size, "%.*s.base-tmp%s", (int)folder, out, out + folder);
}

int main(int argc, char** argv) {
  int renaming = argc == 3 && strcmp(argv[1], "--rename") == 0;
  if (argc != 2 + renaming) {
    fputs("usage: baseline [--rename] MANIFEST   (run in the site's root folder)\n", stderr);
    return 2;
  }
  const char* manifestPath = argv[1 + renaming];
  char temporary[8192];
  listTree(".");
  FILE* manifest = fopen(manifestPath, "r");
  if (manifest == NULL) fail(manifestPath);
  char* line = NULL;
  size_t lineCap = 0;
  ssize_t lineLen;
  while ((lineLen = getline(&line, &lineCap, manifest)) > 0) {
    if (line[lineLen - 1] == '\n') line[--lineLen] = '\0';
    char* rest = line;
    char* out = strsep(&rest, "\t");
    size_t len = 0;
    char* in;
    while ((in = strsep(&rest, "\t")) != NULL) readWhole(in, &len);
    if (strcmp(out, "-") == 0) continue;
    if (renaming) temporaryOf(out, temporary, sizeof temporary);
    const char* target = renaming ? temporary : out;
    int fd = open(target, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) fail(target);
    size_t done = 0;
    while (done < len) {
      ssize_t put = write(fd, buffer + done, len - done);
      if (put < 0) fail(out);
      done += (size_t)put;
    }
    close(fd);
    if (renaming && rename(temporary, out) != 0) fail(out);
  }
  free(line);
  fclose(manifest);
  return 0;
}
