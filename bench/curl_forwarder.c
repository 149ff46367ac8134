/* The least a libcurl client pays to answer a tool: read a line, POST it, write the answer. A C
 * program linked to libcurl as usual, so its start-up is the loader's work for libcurl and its
 * libraries plus one request. Usage: curl_forwarder <url> <token> */
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static size_t out(char* p, size_t size, size_t n, void* unused) {
  (void)unused;
  return fwrite(p, size, n, stdout) * size;
}

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* e = curl_easy_init();
  char auth[4096];
  snprintf(auth, sizeof auth, "Authorization: Bearer %s", argv[2]);
  struct curl_slist* headers = curl_slist_append(NULL, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json, text/event-stream");
  headers = curl_slist_append(headers, auth);
  /* Without it libcurl waits up to a second for "100 Continue" before a body over 1 MiB. */
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_URL, argv[1]);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, out);
  char* line = NULL;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&line, &cap, stdin)) > 0) {
    if (line[n - 1] == '\n') line[--n] = '\0';
    if (n == 0) continue;
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, line);
    if (curl_easy_perform(e) != CURLE_OK) return 1;
    fputc('\n', stdout);
    fflush(stdout);
  }
  free(line);
  curl_slist_free_all(headers);
  curl_easy_cleanup(e);
  return 0;
}
