// libcurl, loaded on the first call of it. It brings some thirty libraries of its own, and
// loading them was nearly all of the start-up of every run, also of the many runs (`as`, `status`,
// `stop`, the tools' helpers) that never make a request. The functions below stand in for the
// library's: each loads it once and calls the real one.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

// The three variadic functions take an enum before their "...", as libcurl declares them; clang
// warns of va_start after a parameter that promotes, which on this ABI reads the same.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wvarargs"
#endif

namespace {

#define BRANNOX_CURL_FUNCTIONS(F) \
  F(curl_global_init)             \
  F(curl_global_cleanup)          \
  F(curl_version)                 \
  F(curl_version_info)            \
  F(curl_free)                    \
  F(curl_slist_append)            \
  F(curl_slist_free_all)          \
  F(curl_easy_init)               \
  F(curl_easy_duphandle)          \
  F(curl_easy_cleanup)            \
  F(curl_easy_reset)              \
  F(curl_easy_setopt)             \
  F(curl_easy_getinfo)            \
  F(curl_easy_perform)            \
  F(curl_easy_pause)              \
  F(curl_easy_recv)               \
  F(curl_easy_send)               \
  F(curl_easy_escape)             \
  F(curl_easy_unescape)           \
  F(curl_easy_strerror)           \
  F(curl_multi_init)              \
  F(curl_multi_cleanup)           \
  F(curl_multi_add_handle)        \
  F(curl_multi_remove_handle)     \
  F(curl_multi_perform)           \
  F(curl_multi_socket_action)     \
  F(curl_multi_poll)              \
  F(curl_multi_wait)              \
  F(curl_multi_wakeup)            \
  F(curl_multi_timeout)           \
  F(curl_multi_info_read)         \
  F(curl_multi_setopt)            \
  F(curl_multi_strerror)          \
  F(curl_url)                     \
  F(curl_url_dup)                 \
  F(curl_url_cleanup)             \
  F(curl_url_get)                 \
  F(curl_url_set)                 \
  F(curl_url_strerror)

struct Api {
#define BRANNOX_MEMBER(name) decltype(&::name) name = nullptr;
  BRANNOX_CURL_FUNCTIONS(BRANNOX_MEMBER)
#undef BRANNOX_MEMBER
};

// The library's functions, or none when it cannot be loaded whole: then every call fails as the
// library's own would without memory (a null handle, an error code).
const Api* api() {
  static const Api* loaded = []() -> const Api* {
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
    static Api a;
    bool whole = true;
#define BRANNOX_RESOLVE(name)                                        \
  a.name = reinterpret_cast<decltype(&::name)>(::dlsym(lib, #name)); \
  whole = whole && a.name != nullptr;
    BRANNOX_CURL_FUNCTIONS(BRANNOX_RESOLVE)
#undef BRANNOX_RESOLVE
    return whole ? &a : nullptr;
  }();
  return loaded;
}

constexpr const char* kMissing = "libcurl (libcurl.so.4) could not be loaded";

// The one argument after an option, read as the type its number says (as libcurl reads it).
template <typename Set, typename Handle, typename Option>
auto forwardOption(Set set, Handle h, Option option, va_list ap) {
  const long o = static_cast<long>(option);
  if (o < CURLOPTTYPE_OBJECTPOINT) return set(h, option, va_arg(ap, long));
  if (o < CURLOPTTYPE_FUNCTIONPOINT) return set(h, option, va_arg(ap, void*));
  if (o < CURLOPTTYPE_OFF_T) return set(h, option, va_arg(ap, void (*)()));
  if (o < CURLOPTTYPE_BLOB) return set(h, option, va_arg(ap, curl_off_t));
  return set(h, option, va_arg(ap, void*));
}

}  // namespace

CURLcode curl_global_init(long flags) {
  const Api* a = api();
  return a ? a->curl_global_init(flags) : CURLE_FAILED_INIT;
}
void curl_global_cleanup(void) {
  if (const Api* a = api()) a->curl_global_cleanup();
}
char* curl_version(void) {
  const Api* a = api();
  return a ? a->curl_version() : const_cast<char*>(kMissing);
}
curl_version_info_data* curl_version_info(CURLversion v) {
  const Api* a = api();
  return a ? a->curl_version_info(v) : nullptr;
}
void curl_free(void* p) {
  if (const Api* a = api()) a->curl_free(p);
}
struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
  const Api* a = api();
  return a ? a->curl_slist_append(list, data) : nullptr;
}
void curl_slist_free_all(struct curl_slist* list) {
  if (const Api* a = api()) a->curl_slist_free_all(list);
}

CURL* curl_easy_init(void) {
  const Api* a = api();
  return a ? a->curl_easy_init() : nullptr;
}
CURL* curl_easy_duphandle(CURL* h) {
  const Api* a = api();
  return a ? a->curl_easy_duphandle(h) : nullptr;
}
void curl_easy_cleanup(CURL* h) {
  if (const Api* a = api()) a->curl_easy_cleanup(h);
}
void curl_easy_reset(CURL* h) {
  if (const Api* a = api()) a->curl_easy_reset(h);
}
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  const Api* a = api();
  if (!a) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc = forwardOption(a->curl_easy_setopt, h, option, ap);
  va_end(ap);
  return rc;
}
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  const Api* a = api();
  if (!a) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  // Every item is answered through a pointer.
  CURLcode rc = a->curl_easy_getinfo(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}
CURLcode curl_easy_perform(CURL* h) {
  const Api* a = api();
  return a ? a->curl_easy_perform(h) : CURLE_FAILED_INIT;
}
CURLcode curl_easy_pause(CURL* h, int bitmask) {
  const Api* a = api();
  return a ? a->curl_easy_pause(h, bitmask) : CURLE_FAILED_INIT;
}
CURLcode curl_easy_recv(CURL* h, void* buffer, size_t buflen, size_t* n) {
  const Api* a = api();
  return a ? a->curl_easy_recv(h, buffer, buflen, n) : CURLE_FAILED_INIT;
}
CURLcode curl_easy_send(CURL* h, const void* buffer, size_t buflen, size_t* n) {
  const Api* a = api();
  return a ? a->curl_easy_send(h, buffer, buflen, n) : CURLE_FAILED_INIT;
}
char* curl_easy_escape(CURL* h, const char* s, int length) {
  const Api* a = api();
  return a ? a->curl_easy_escape(h, s, length) : nullptr;
}
char* curl_easy_unescape(CURL* h, const char* s, int length, int* outlength) {
  const Api* a = api();
  return a ? a->curl_easy_unescape(h, s, length, outlength) : nullptr;
}
const char* curl_easy_strerror(CURLcode code) {
  const Api* a = api();
  return a ? a->curl_easy_strerror(code) : kMissing;
}

CURLM* curl_multi_init(void) {
  const Api* a = api();
  return a ? a->curl_multi_init() : nullptr;
}
CURLMcode curl_multi_cleanup(CURLM* m) {
  const Api* a = api();
  return a ? a->curl_multi_cleanup(m) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  const Api* a = api();
  return a ? a->curl_multi_add_handle(m, h) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  const Api* a = api();
  return a ? a->curl_multi_remove_handle(m, h) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_perform(CURLM* m, int* running) {
  const Api* a = api();
  return a ? a->curl_multi_perform(m, running) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_socket_action(CURLM* m, curl_socket_t s, int ev_bitmask, int* running) {
  const Api* a = api();
  return a ? a->curl_multi_socket_action(m, s, ev_bitmask, running) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_poll(CURLM* m, struct curl_waitfd extra[], unsigned int n, int timeout_ms, int* ret) {
  const Api* a = api();
  return a ? a->curl_multi_poll(m, extra, n, timeout_ms, ret) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_wait(CURLM* m, struct curl_waitfd extra[], unsigned int n, int timeout_ms, int* ret) {
  const Api* a = api();
  return a ? a->curl_multi_wait(m, extra, n, timeout_ms, ret) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_wakeup(CURLM* m) {
  const Api* a = api();
  return a ? a->curl_multi_wakeup(m) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_timeout(CURLM* m, long* ms) {
  const Api* a = api();
  return a ? a->curl_multi_timeout(m, ms) : CURLM_INTERNAL_ERROR;
}
CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
  const Api* a = api();
  return a ? a->curl_multi_info_read(m, left) : nullptr;
}
CURLMcode curl_multi_setopt(CURLM* m, CURLMoption option, ...) {
  const Api* a = api();
  if (!a) return CURLM_INTERNAL_ERROR;
  va_list ap;
  va_start(ap, option);
  CURLMcode rc = forwardOption(a->curl_multi_setopt, m, option, ap);
  va_end(ap);
  return rc;
}
const char* curl_multi_strerror(CURLMcode code) {
  const Api* a = api();
  return a ? a->curl_multi_strerror(code) : kMissing;
}

CURLU* curl_url(void) {
  const Api* a = api();
  return a ? a->curl_url() : nullptr;
}
CURLU* curl_url_dup(CURLU* u) {
  const Api* a = api();
  return a ? a->curl_url_dup(u) : nullptr;
}
void curl_url_cleanup(CURLU* u) {
  if (const Api* a = api()) a->curl_url_cleanup(u);
}
CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
  const Api* a = api();
  return a ? a->curl_url_get(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}
CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
  const Api* a = api();
  return a ? a->curl_url_set(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}
const char* curl_url_strerror(CURLUcode code) {
  const Api* a = api();
  return a ? a->curl_url_strerror(code) : kMissing;
}
