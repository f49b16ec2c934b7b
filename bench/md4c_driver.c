/* The md4c peer as a command: one Markdown file in, its HTML on standard
 * output, through the HTML renderer of Debian's libmd4c-html0, with default
 * flags or, after "--github", with its GitHub dialect (tables,
 * strikethrough, bare-URL and e-mail links, task lists). Output goes through
 * one large stdio buffer so that the renderer's many small pieces cost no
 * system call each. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <md4c-html.h>

static void emit(const MD_CHAR* text, MD_SIZE size, void* userdata) {
  fwrite(text, 1, size, (FILE*)userdata);
}

int main(int argc, char** argv) {
  unsigned flags = 0;
  if (argc == 3 && strcmp(argv[1], "--github") == 0) {
    flags = MD_DIALECT_GITHUB;
    ++argv;
    --argc;
  }
  if (argc != 2) {
    fputs("usage: md4c-html [--github] FILE\n", stderr);
    return 2;
  }
  FILE* in = fopen(argv[1], "rb");
  if (in == NULL) {
    perror(argv[1]);
    return 2;
  }
  size_t cap = 1 << 16, len = 0;
  char* text = malloc(cap);
  for (;;) {
    if (len == cap) text = realloc(text, cap *= 2);
    size_t got = fread(text + len, 1, cap - len, in);
    if (got == 0) break;
    len += got;
  }
  fclose(in);
  static char buffer[1 << 16];
  setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  int status = md_html(text, (MD_SIZE)len, emit, stdout, flags, 0);
  free(text);
  return status == 0 && fflush(stdout) == 0 ? 0 : 1;
}
