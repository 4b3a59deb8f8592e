/* The floor under tavrin's start-up: the least a terminal must do before its
 * AUTH reaches the gateway, in a statically linked C program. It reads
 * config.yaml from the working directory (url, port, tid, mid and token, one
 * `key: value` line each, the value optionally in double quotes; url an IPv4
 * address), connects over plain TCP, pauses 100 ms as tavrin does before its
 * first send, writes the AUTH message and waits for the gateway to close.
 * session_bench.py starts it exactly as it starts tavrin and times both in
 * the same runs. Exit status 0, or 1 with a line on standard error. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int fail(const char* what) {
  fprintf(stderr, "startup_floor: %s: %s\n", what, strerror(errno));
  return 1;
}

/* Copies the value of `key` in `config` into `out` (at most size - 1 bytes);
 * returns 0 when the key is missing. */
static int value(const char* config, const char* key, char* out, size_t size) {
  size_t key_size = strlen(key);
  for (const char* line = config; line != NULL && *line != '\0';) {
    const char* end = strchr(line, '\n');
    size_t line_size = end != NULL ? (size_t)(end - line) : strlen(line);
    if (line_size > key_size && strncmp(line, key, key_size) == 0 && line[key_size] == ':') {
      const char* v = line + key_size + 1;
      const char* v_end = line + line_size;
      while (v < v_end && *v == ' ') ++v;
      while (v_end > v && (v_end[-1] == ' ' || v_end[-1] == '\r')) --v_end;
      if (v_end - v >= 2 && *v == '"' && v_end[-1] == '"') {
        ++v;
        --v_end;
      }
      size_t n = (size_t)(v_end - v) < size - 1 ? (size_t)(v_end - v) : size - 1;
      memcpy(out, v, n);
      out[n] = '\0';
      return 1;
    }
    line = end != NULL ? end + 1 : NULL;
  }
  return 0;
}

int main(void) {
  char config[4096];
  FILE* file = fopen("config.yaml", "r");
  if (file == NULL) return fail("config.yaml");
  size_t size = fread(config, 1, sizeof config - 1, file);
  fclose(file);
  config[size] = '\0';

  char url[64], port[16], tid[64], mid[64], token[256];
  if (!value(config, "url", url, sizeof url) || !value(config, "port", port, sizeof port) ||
      !value(config, "tid", tid, sizeof tid) || !value(config, "mid", mid, sizeof mid) ||
      !value(config, "token", token, sizeof token)) {
    fprintf(stderr, "startup_floor: config.yaml lacks url, port, tid, mid or token\n");
    return 1;
  }

  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)atoi(port));
  if (inet_pton(AF_INET, url, &address.sin_addr) != 1) {
    fprintf(stderr, "startup_floor: url %s is not an IPv4 address\n", url);
    return 1;
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return fail("socket");
  if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return fail("connect");

  struct timespec pause = {0, 100 * 1000 * 1000};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }

  char auth[512];
  int n = snprintf(auth, sizeof auth, "{\"type\":\"AUTH\",\"tid\":\"%s\",\"mid\":\"%s\",\"token\":\"%s\"}",
                   tid, mid, token);
  for (int sent = 0; sent < n;) {
    ssize_t w = write(fd, auth + sent, (size_t)(n - sent));
    if (w < 0) return fail("write");
    sent += (int)w;
  }
  char sink[4096];
  for (;;) {
    ssize_t r = read(fd, sink, sizeof sink);
    if (r == 0) break;
    if (r < 0) return fail("read");
  }
  close(fd);
  return 0;
}
